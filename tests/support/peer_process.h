// The parlix-session-peer helper (it hosts or joins a session through the real service and obeys
// command lines on its standard input) in a process of its own, possibly inside a network
// namespace. Once it is ready, a thread of its own collects its output lines with their arrival
// times, so that a test can send it commands, signal it, and ask what it said and when: in the
// order it said it (NextLine), or anywhere (WaitForLine, Count). Call it from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/session_interface.h"
#include "tests/support/child_process.h"

namespace parlix::test {

// The helper program this build made, or another build's named in PARLIX_SESSION_PEER (to
// measure an earlier version alike).
std::string PeerProgram();

class PeerProcess {
  public:
    using Clock = std::chrono::steady_clock;
    struct Line {
        Clock::time_point at;
        std::string text;
    };

    // Runs `parlix-session-peer ROLE NAME` (role "host" or "join"), under `prefix` when given
    // (`ip netns exec NS`), with `environment` over this process's own (PARLIX_SEARCH and
    // PARLIX_PORT say where a joiner searches), in a process group of its own so that a test
    // may stop it; waits for its "ready" line (its search and its join, over a lossy link too).
    PeerProcess(const std::string& role, const std::string& name,
                const std::map<std::string, std::string>& environment = {},
                const std::vector<std::string>& prefix = {});
    // Asks it to quit (waking it first, should it be stopped), and kills it if it does not.
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Whether it said "ready"; its player and the root group it is in then.
    bool Ready() const { return player_ != 0; }
    DPID Player() const { return player_; }
    DPID Root() const { return root_; }
    pid_t Pid() const { return process_->Pid(); }
    void Command(const std::string& line);
    void Signal(int signal);

    // Every line since "ready", so far.
    std::vector<Line> Lines();
    // When the first line equal to `text` arrived (waiting up to `wait` for it).
    std::optional<Clock::time_point> WaitForLine(const std::string& text,
                                                 std::chrono::milliseconds wait);
    // How many lines so far are equal to `text`.
    int Count(const std::string& text);
    // The next line since "ready" that no call of these two has taken yet, within `wait`.
    std::optional<std::string> NextLine(std::chrono::milliseconds wait);
    // Takes lines until one starts with `prefix`, within `wait`; that line.
    std::optional<std::string> NextLineStartingWith(const std::string& prefix,
                                                    std::chrono::milliseconds wait);

    // Its exit code (128 + signal when a signal ended it), once it has ended within `wait` and
    // every line it wrote has been collected.
    std::optional<int> Wait(std::chrono::milliseconds wait);
    // For a failure message: whether it still runs (or how it ended, with what it wrote to
    // standard error), and its last lines.
    std::string Describe();

  private:
    // The reader's loop: collects lines until the process ends (then the rest of its output) or
    // until it is asked to stop.
    void Collect(std::stop_token stop);

    std::unique_ptr<ChildProcess> process_;
    DPID player_ = 0;
    DPID root_ = 0;
    std::mutex mutex_;  // the process's end state, and everything below
    std::condition_variable changed_;
    std::vector<Line> lines_;
    std::size_t taken_ = 0;        // lines_ before this have been taken by NextLine
    std::optional<int> exitCode_;  // once the reader has seen the end
    std::string ended_;            // how the process ended, once the reader saw it end
    std::jthread reader_;
};

}  // namespace parlix::test
