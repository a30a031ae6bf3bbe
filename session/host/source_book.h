// What the host remembers about each source of connections: how many it has open, whether the
// host banned it, and the pacers that hold its new connections (before any TLS work), joins,
// requests, chat lines and the bytes its actions (and its joiners' snapshots) make the host send.
// An IPv4 address is a source; so is an IPv6 /64 (one home's or one machine's network hands out any
// number of addresses within it). The pacers belong to the source, so a new connection starts with
// what the last one left, never afresh. Above an IPv6 source outside the host's own networks, its
// /48 (one site's allocation) is counted too, with larger allowances of its own: a connection
// needs room in both, and a pacer of each holds it, so that a site rotating through its 65 536
// /64s gains only the /48's share.
// Also the host's reports about sources, held to a rate that standard error can live with.
// Its input pacer holds what the source sends at all (TLS records and frames).
// Network thread only.
#pragma once

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string_view>

#include "session/base/pacer.h"
#include "session/settings/settings.h"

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
    ConnectionRate,
    Input,
    KeyUpdates,
    Held,     // a link lost, its place kept
    Resumes,  // a resume refused, or a place no longer kept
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
        Pacer connects;
        Pacer joins;
        Pacer requests;
        Pacer chats;
        Pacer fanOut;  // bytes
        Pacer input;   // TLS records (by weight) and frames, from the first byte on
        std::array<Pacer::Clock::time_point, static_cast<std::size_t>(SourceReport::Count)>
            reported{};
        bool Idle() const;  // nothing open, nothing owed: can be forgotten
    };
    // An IPv6 /48 above its sources: what its connections and players hold, and its pacers.
    struct Aggregate {
        explicit Aggregate(const Settings& s);
        unsigned connections = 0;
        unsigned players = 0;  // places its connections' players take
        bool banned = false;
        Pacer connects;
        Pacer joins;
        Pacer fanOut;  // bytes
        std::array<Pacer::Clock::time_point, static_cast<std::size_t>(SourceReport::Count)>
            reported{};
        bool Idle() const;
    };
    // TooFast: over the source's connection rate, which every other outcome takes from;
    // AggregateTooFast: over its /48's (when counted), which the outcomes after it take from.
    enum class Admission { Admitted, AtLimit, AggregateAtLimit, Banned, TooFast, AggregateTooFast };

    explicit SourceBook(const Settings& settings);

    // The source that a peer's address belongs to (an IPv4-mapped IPv6 address is its IPv4).
    static asio::ip::address SourceOf(const asio::ip::address& address);
    // The /48 that holds an IPv6 source; nothing for IPv4.
    static std::optional<asio::ip::address_v6> AggregateOf(const asio::ip::address& source);

    // Paces and counts a new connection from `source`, and from its /48 when `counted` (an IPv6
    // source outside the host's own networks); counts nothing unless Admitted. A banned /48
    // refuses whether counted or not.
    Admission Open(const asio::ip::address& source, bool counted = false);
    // Gives back what Open counted for `source` (with the same `counted`).
    void Close(const asio::ip::address& source, bool counted = false);
    // A source with an open connection (stable until its last one closes).
    Source& At(const asio::ip::address& source);
    // The /48 of an IPv6 source with an open counted connection (stable as long).
    Aggregate& AggregateAt(const asio::ip::address& source);
    void Ban(const asio::ip::address& source);
    // Bans the /48 of an IPv6 source.
    void BanAggregate(const asio::ip::address& source);
    unsigned Connections(const asio::ip::address& source) const;
    unsigned AggregateConnections(const asio::ip::address& source) const;
    std::size_t Remembered() const { return sources_.size() + aggregates_.size(); }

    // Writes "parlix: LINE" to standard error unless this source had a report of this kind
    // within kReportInterval or the reports of every source have used up the interval's share.
    void Report(const asio::ip::address& source, SourceReport kind, std::string_view line);
    // The same, held once per /48 of `source`: about what its /48 as a whole did.
    void ReportAggregate(const asio::ip::address& source, SourceReport kind, std::string_view line);

  private:
    void Prune();
    void Write(Pacer::Clock::time_point& last, std::string_view line);

    Settings settings_;
    std::map<asio::ip::address, Source> sources_;
    std::map<asio::ip::address_v6, Aggregate> aggregates_;
    std::size_t pruneAt_ = 1024;
    Pacer reports_;
    unsigned leftOut_ = 0;
};

}  // namespace parlix::session
