// The session's host in a process of its own (parlix-session-peer), so that its memory, its
// descriptors and its processor time can be read from /proc while tests attack it, and so that a
// crash shows as a dead process. It hosts on a port of its own on 127.0.0.1 (or inside a network
// namespace) and reports the events its own queue receives.
// One thread per object.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/robustness/support_names.h"
#include "tests/support/child_process.h"

namespace parlix::robust {

// `environment` with the per-source pacing lifted (connections, joins, requests, chat lines,
// fan-out), for tests whose participants all come from 127.0.0.1 and that are about something
// else; the hostile-participants family tests the pacing itself.
inline std::map<std::string, std::string> WithoutSourcePacing(
    std::map<std::string, std::string> environment = {}) {
    for (const char* name :
         {"PARLIX_CONNECTION_RATE", "PARLIX_JOIN_RATE", "PARLIX_REQUEST_RATE", "PARLIX_CHAT_RATE",
          "PARLIX_FANOUT_BUDGET", "PARLIX_INPUT_RATE", "PARLIX_CONNECTION_RATE_PER_48"}) {
        environment.try_emplace(name, "0");
    }
    return environment;
}

struct HostOptions {
    // A command the host runs under (`ip netns exec NS`, `prlimit --nofile=N`).
    std::vector<std::string> prefix;
    std::string bind = "127.0.0.1";
    // Learn the instance GUID by a search from this process (not across namespaces).
    bool discover = true;
    // With `discover`, the search to make instead of one from 127.0.0.1 (say, from a socket
    // inside the host's namespace).
    std::function<std::optional<Answer>(std::uint16_t port)> search;
};

class HostProcess {
  public:
    // Starts `parlix-session-peer host Admin` on `port` with the settings in `environment`
    // (over the loopback defaults); waits for it to be ready and learns its instance GUID and
    // its certificate's fingerprint.
    explicit HostProcess(std::uint16_t port, std::map<std::string, std::string> environment = {},
                         HostOptions options = {});
    ~HostProcess();

    bool Ready() const { return ready_; }
    std::uint16_t Port() const { return port_; }
    const GUID& Instance() const { return instance_; }
    // As its discovery answer gave it (nothing without `discover`).
    const std::optional<session::Fingerprint>& Fingerprint() const { return fingerprint_; }
    DPID Player() const { return player_; }
    DPID Root() const { return root_; }
    pid_t Pid() const { return process_->Pid(); }
    bool Alive();

    // Resident memory in KiB, open descriptors, and processor time in ms (user + system).
    long RssKb() const;
    long Fds() const;
    long CpuMs() const;

    // Sends a command line ("say TEXT", "all TEXT", "rename NAME").
    void Command(const std::string& line);
    // The event lines the host printed within `wait` (or until `until` is seen).
    std::vector<std::string> Events(std::chrono::milliseconds wait, const std::string& until = {});
    // Reads and forgets the event lines printed so far, without waiting: a test that makes the
    // host print thousands of them keeps its output pipe from filling (which would stall the
    // host's own participant); how many there were.
    std::size_t Drain();
    test::ChildProcess& Process() { return *process_; }

  private:
    std::uint16_t port_;
    std::unique_ptr<test::ChildProcess> process_;
    bool ready_ = false;
    GUID instance_{};
    std::optional<session::Fingerprint> fingerprint_;
    DPID player_ = 0;
    DPID root_ = 0;
};

// Joins `p` from `source` with a player named `name`, in the host's root channel; the player's
// id, or 0. The host's certificate must be the one its discovery answer named.
DPID EnterRoot(WirePeer& p, HostProcess& host, const std::string& source, std::string_view name);

// The players and names in the host's table, as the snapshot of a newcomer from `source` shows
// them (it creates no player and leaves in order, which nobody is told of).
std::map<DPID, std::string> NamesAtTheHost(HostProcess& host, const std::string& source);

// A frame from the host as the host's own program prints the change ("name 5 Zoë", "chat 3 hi",
// "create player 7 Newbie", ...), or "frame type N" for the others.
std::string Describe(const Received& frame);

// Everything that `watcher` (a participant whose player `watcherPlayer` is in the root group)
// and the host's own queue heard until `marker`, each line "watcher: ..." or "host: ..." (see
// Describe). Call it once the host has handled what is under test (a reply to the actor came
// back): the host's line to every player then reaches the watcher after whatever that caused,
// and the watcher's own line the host's queue after it. Heartbeats are left out; an empty list
// means nobody heard anything. A lost marker is a test failure.
std::vector<std::string> HeardUntilMarker(HostProcess& host, WirePeer& watcher, DPID watcherPlayer,
                                          const std::string& marker);

}  // namespace parlix::robust
