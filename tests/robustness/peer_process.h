// A participant in a process of its own (parlix-session-peer join), possibly inside a network
// namespace, whose event lines are collected with their arrival times on a thread of its own,
// so that a test can send it commands, signal it, and ask what it saw and when.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/child_process.h"
#include "tests/robustness/wire_peer.h"

namespace parlix::robust {

class PeerProcess {
  public:
    struct Line {
        Clock::time_point at;
        std::string text;
    };

    // Joins the session found through `environment` (PARLIX_SEARCH, PARLIX_PORT) as `name`.
    PeerProcess(const std::string& name, const std::map<std::string, std::string>& environment,
                const std::vector<std::string>& prefix = {});
    ~PeerProcess();

    bool Ready() const { return player_ != 0; }
    DPID Player() const { return player_; }
    DPID Root() const { return root_; }
    pid_t Pid() const { return process_->Pid(); }
    void Command(const std::string& line);
    void Signal(int signal);

    std::vector<Line> Lines();
    // When the first line equal to `text` arrived (waiting up to `wait` for it).
    std::optional<Clock::time_point> WaitForLine(const std::string& text,
                                                 std::chrono::milliseconds wait);
    int Count(const std::string& text);
    // For a failure message: whether it still runs (or how it ended, with what it wrote to
    // standard error), and its last lines.
    std::string Describe();

  private:
    std::unique_ptr<testing::ChildProcess> process_;
    DPID player_ = 0;
    DPID root_ = 0;
    std::mutex mutex_;
    std::vector<Line> lines_;
    std::string ended_;  // how the process ended, once the reader saw it end
    std::jthread reader_;
};

}  // namespace parlix::robust
