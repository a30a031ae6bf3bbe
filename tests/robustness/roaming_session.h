// A chat session on a LAN of the test's own, for the family whose links drop, roam and sleep: a
// switch, the host's machine and one machine per participant, each dual stack (10.77.0.0/24,
// fd00::/64), a `parlix-cli host` and `parlix-cli join` processes that all chat on a schedule the
// test drives (each a line every interval, from one loop that also reads everyone's output). The
// test breaks a link meanwhile (moves an address, drops packets, stops a process) and afterwards
// asks who heard what: each line once and in order, nobody seen leaving or joining. Namespaces
// are named "pt-..." and deleted with the object. One thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/robustness/cli_chatter.h"
#include "tests/robustness/lan.h"

namespace parlix::robust {

// What the receivers heard of the senders' lines.
struct Tally {
    long said = 0;        // lines said, by everyone
    long delivered = 0;   // lines heard by a receiver that was to hear them, each counted once
    long duplicates = 0;  // lines heard more than once by one receiver
    // What went wrong, one line each ("P2 heard Admin#17 after Admin#18"), for a failure message.
    std::vector<std::string> faults;
};

class RoamingSession {
  public:
    using Clock = std::chrono::steady_clock;
    using Settings = std::map<std::string, std::string>;

    struct Options {
        int participants = 3;
        Settings host{};                          // the host's settings over the defaults
        std::map<int, std::string> search{};      // PARLIX_SEARCH of participant i; else the LAN's
        std::chrono::milliseconds interval{500};  // between two lines of one chatter
    };

    explicit RoamingSession(Options options);
    ~RoamingSession();
    RoamingSession(const RoamingSession&) = delete;
    RoamingSession& operator=(const RoamingSession&) = delete;

    // Builds the LAN, starts the host, then the participants one by one, and waits until every
    // one of them has joined and everyone has seen everyone; false with Error() when not.
    bool Start();
    const std::string& Error() const { return error_; }

    Lan& Net() { return lan_; }
    // Machine 0 is the host's ("host"), machine i the participant i's ("p1", ...).
    static std::string Machine(int i);
    static std::string Ipv4(int i) { return "10.77.0." + std::to_string(i + 1); }
    static std::string Ipv6(int i) { return "fd00::" + std::to_string(i + 1); }
    static constexpr std::uint16_t kPort = 29170;

    CliChatter& Host() { return *chatters_.front(); }
    CliChatter& Participant(int i) { return *chatters_.at(static_cast<std::size_t>(i)); }
    int Participants() const { return options_.participants; }

    // Everyone who is not stopped says a line every interval, and everyone's output is read,
    // for `span` or until `done` holds (checked every few milliseconds); whether `done` held
    // (true without one).
    bool Chat(std::chrono::milliseconds span, const std::function<bool()>& done = {});
    // Nobody speaks any more: waits, reading, until every chatter not in `gone` has heard the
    // last line of every other chatter not in `gone`; whether that happened within `wait`.
    bool AwaitLastLines(std::chrono::milliseconds wait, const std::set<std::string>& gone = {});
    // Each receiver's lines from each sender (neither in `gone`), against what it said.
    Tally Check(const std::set<std::string>& gone = {}) const;
    // The events since Start that show a participant leaving or joining, the session lost or a
    // command refused, at the chatter named `who` ("P2: player_destroyed {...}").
    std::vector<std::string> Disturbances(const std::string& who) const;
    // The first event named `name` that chatter `who` printed since Start, if any.
    std::optional<CliChatter::Heard> Since(const std::string& who, const std::string& name) const;
    // Lines said by anyone within [from, to).
    long SaidBetween(Clock::time_point from, Clock::time_point to) const;
    // For a failure message: each chatter's standard error.
    std::string ErrorOutputs();

    CliChatter& ByName(const std::string& name);
    const CliChatter& ByName(const std::string& name) const;

  private:
    bool Fail(const std::string& why);
    Settings Environment(int i) const;
    void DrainAll();

    Options options_;
    Lan lan_;
    std::vector<std::unique_ptr<CliChatter>> chatters_;  // the host's first
    std::map<std::string, std::size_t> baseline_;        // events each had at the end of Start
    std::vector<Clock::time_point> nextLine_;
    std::string error_;
};

}  // namespace parlix::robust
