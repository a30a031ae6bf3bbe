// What the host remembers about each source of connections: how many it has open, whether the
// host banned it, and the pacers that hold its joins, requests, chat lines and the bytes its
// actions make the host send to others. An IPv4 address is a source; so is an IPv6 /64 (one
// home's or one machine's network hands out any number of addresses within it). The pacers belong
// to the source, so a new connection starts with what the last one left, never afresh.
// Also the host's reports about sources, held to a rate that standard error can live with.
// Network thread only.
#pragma once

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <string_view>

#include "session/pacer.h"
#include "session/settings.h"

namespace parlix::session {

// What a report is about; each kind is reported at most once per source per kReportInterval.
enum class SourceReport {
    Connections,
    Full,
    Busy,
    Handshakes,
    Version,
    JoinRate,
    Budget,
    Banned,
    Dropped,
    Count
};

inline constexpr std::chrono::seconds kReportInterval{60};
// Reports of all sources together within a kReportInterval, past which they are left out.
inline constexpr unsigned kReportsPerInterval = 30;

class SourceBook {
  public:
    struct Source {
        explicit Source(const Settings& s);
        unsigned connections = 0;
        bool banned = false;
        Pacer joins;
        Pacer requests;
        Pacer chats;
        Pacer fanOut;  // bytes
        std::array<Pacer::Clock::time_point, static_cast<std::size_t>(SourceReport::Count)>
            reported{};
        bool Idle() const;  // nothing open, nothing owed: can be forgotten
    };
    enum class Admission { Admitted, AtLimit, Banned };

    explicit SourceBook(const Settings& settings);

    // The source that a peer's address belongs to (an IPv4-mapped IPv6 address is its IPv4).
    static asio::ip::address SourceOf(const asio::ip::address& address);

    // Counts a new connection from `source`; counts nothing unless Admitted.
    Admission Open(const asio::ip::address& source);
    // Gives back what Open counted for `source`.
    void Close(const asio::ip::address& source);
    // A source with an open connection (stable until its last one closes).
    Source& At(const asio::ip::address& source);
    void Ban(const asio::ip::address& source);
    unsigned Connections(const asio::ip::address& source) const;
    std::size_t Remembered() const { return sources_.size(); }

    // Writes "parlix: LINE" to standard error unless this source had a report of this kind
    // within kReportInterval or the reports of every source have used up the interval's share.
    void Report(const asio::ip::address& source, SourceReport kind, std::string_view line);

  private:
    void Prune();

    Settings settings_;
    std::map<asio::ip::address, Source> sources_;
    std::size_t pruneAt_ = 1024;
    Pacer reports_;
    unsigned leftOut_ = 0;
};

}  // namespace parlix::session
