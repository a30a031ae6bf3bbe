// The searching side of discovery over UDP. A search goes to every destination of PARLIX_SEARCH
// (names are looked up off the network thread, each address searched as soon as it is known;
// `lan` is every interface's broadcast address and Parlix's multicast group), a handful of times
// on a schedule, and reports each session found once. Sessions on this machine are reported
// first: answers are held for kLocalHold after the first, and while this machine's own
// addresses searched have said nothing yet (up to kLocalHoldLimit), unless a local one is among
// them, loopback has said that nothing listens there, or no destination is this machine's.
// A session answered by one address family waits for its other family's answer, as RFC 8305's
// resolution delay does (kOtherFamilyHold), while a destination of that family is silent: the
// join then has both to try. Every address a session answers from is kept, in order.
// What each destination saw (an answer, an ICMP error, nothing) is kept for the report a search
// that found nothing makes.
// Start, Stop and the network side run on the network thread; Next and Report on the program's.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/net/datagram.h"
#include "session/net/name_lookup.h"
#include "session/settings/settings.h"
#include "session/wire/wire.h"

namespace parlix::session {

// When a destination is searched again, counted from its first search; later ones follow
// every kSearchRepeat.
inline constexpr std::chrono::milliseconds kSearchSchedule[] = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(250), std::chrono::milliseconds(750),
    std::chrono::milliseconds(1750), std::chrono::milliseconds(3250)};
inline constexpr std::chrono::milliseconds kSearchRepeat{1500};
// How long other answers wait after the first, for a session on this machine to come first.
inline constexpr std::chrono::milliseconds kLocalHold{40};
// A busy machine may be slow to answer on loopback, where nobody listening shows at once (ICMP
// port unreachable): answers wait for loopback's word up to this long after the first.
inline constexpr std::chrono::milliseconds kLocalHoldLimit{250};
// How long a session found by one family waits for an answer from the other.
inline constexpr std::chrono::milliseconds kOtherFamilyHold{50};
// Sessions one search reports at most: answers beyond are ignored, so that a network full of
// forged answers cannot grow a searcher without bound.
inline constexpr std::size_t kMaxSessionsPerSearch = 256;
// Addresses kept for one session; more answers from further addresses are ignored.
inline constexpr std::size_t kMaxAddressesPerSession = 8;

// How long answers wait, each as the constant of that name says; a test may lengthen one to see
// whether it applies.
struct SearchHolds {
    std::chrono::milliseconds local = kLocalHold;
    std::chrono::milliseconds localLimit = kLocalHoldLimit;
    std::chrono::milliseconds otherFamily = kOtherFamilyHold;
};

struct DiscoveredSession {
    wire::SessionAnswer answer;  // name views into `name`
    std::string name;
    // Where to join, in the order they answered: each the address and port a search reached.
    std::vector<asio::ip::tcp::endpoint> endpoints;
    bool local = false;  // first answered from one of this machine's addresses
    std::chrono::steady_clock::time_point answeredAt;  // its first answer
};

class SessionSearcher : public std::enable_shared_from_this<SessionSearcher> {
  public:
    using Clock = std::chrono::steady_clock;
    SessionSearcher(asio::io_context& io, GUID application, std::vector<SearchTarget> targets,
                    std::uint16_t defaultPort, SearchHolds holds = {});
    void Start();
    void Stop();
    // The next session found before `deadline`, or nothing.
    std::optional<DiscoveredSession> Next(Clock::time_point deadline);
    // One line per destination ("10.0.0.5:29170 (lan, broadcast on eth0): no answer") and per
    // name that could not be looked up.
    std::vector<std::string> Report();
    // One line per session whose answer did not have the fingerprint its entry pinned.
    std::vector<std::string> Mismatches();
    // Every address `instance` answered from so far, also after Next handed it over.
    std::vector<asio::ip::tcp::endpoint> Endpoints(const GUID& instance);

  private:
    struct Destination {
        asio::ip::udp::endpoint to;
        std::string label;  // what the user wrote, when not the address itself
        bool unicast = true;
        Clock::time_point first;
        std::size_t sent = 0;
        std::optional<Fingerprint> pin;  // the entry's "#fingerprint"
        std::string seen = "no answer";
        int weight = 0;  // a later finding replaces `seen` only when it says more
    };
    struct Lookup {
        std::string name;
        std::uint16_t port;
        std::optional<Fingerprint> pin;
        std::shared_ptr<NameLookup> lookup;
        int pending = 2;  // families not yet answered
        std::vector<std::string> errors;
        bool found = false;
    };
    void AddDestination(const asio::ip::udp::endpoint& to, std::string label, bool unicast,
                        std::optional<Fingerprint> pin);
    void OnLookup(std::size_t index, const NameLookup::Result& result);
    void SendDue();
    void Wait(asio::ip::udp::socket& socket, std::array<std::uint8_t, 1500>& buffer);
    void OnDatagram(const datagram::Received& received, std::span<const std::uint8_t> bytes);
    void Note(const asio::ip::udp::endpoint& to, std::string seen, int weight);
    Clock::time_point NextSend(const Destination& d) const;

    asio::io_context& io_;
    GUID application_;
    std::vector<SearchTarget> targets_;
    std::uint16_t defaultPort_;
    SearchHolds holds_;
    std::uint32_t nonce_;
    asio::ip::udp::socket socket4_;
    asio::ip::udp::socket socket6_;
    std::array<std::uint8_t, 1500> buffer4_{}, buffer6_{};
    asio::steady_timer timer_;
    std::vector<asio::ip::address> localAddresses_;
    bool stopped_ = false;

    std::mutex mutex_;  // guards what the program thread reads: below
    std::condition_variable ready_;
    std::deque<DiscoveredSession> found_;
    std::optional<Clock::time_point> firstAnswer_;
    // Each session answered, as its first answer described it, with every address since.
    struct Known {
        GUID instance;
        Fingerprint fingerprint;
        std::vector<asio::ip::tcp::endpoint> endpoints;
        bool listed;  // false: its answer failed a pin, and it is not reported at all
    };
    std::vector<Known> known_;
    // Adds `at` to `instance`'s addresses (also to its entry in found_, if not handed over yet).
    void AddEndpoint(Known& known, const asio::ip::tcp::endpoint& at);
    // A destination of the family other than `v6`'s has been searched and has said nothing.
    bool OtherFamilySilent(bool v6) const;
    bool LoopbackSilent() const;  // a loopback destination searched has said nothing yet
    // Every loopback destination searched said nobody listens there, or could not be sent to
    // (no IPv6): no session of this machine will answer that way, and no answer needs holding
    // back for one.
    bool NobodyOnLoopback() const;
    // Some destination is this machine or its networks (a broadcast comes back to it).
    bool MayReachThisMachine() const;
    std::vector<Destination> destinations_;
    std::vector<Lookup> lookups_;
    std::vector<std::string> notes_;  // about targets that gave no destination
    std::vector<std::string> mismatches_;
};

}  // namespace parlix::session
