// One parlix-cli process (a host or a joiner, possibly inside a namespace of the test's own) that
// a test makes chat: it says numbered lines ("NAME#SEQ") when told, and keeps every JSON event
// it prints with the time it was read, so that a test can check afterwards who heard what, when,
// and how often. It runs in a process group of its own, so that a test may stop it (SIGSTOP) and
// continue it. Reading never waits unless asked to: a test drives many of these from one loop.
// One thread per object.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/cli_participant.h"
#include "tests/support/child_process.h"

namespace parlix::robust {

using parlix::testing::EventMatch;
using parlix::testing::Json;

class CliChatter {
  public:
    using Clock = std::chrono::steady_clock;
    struct Heard {
        Clock::time_point at;
        Json event;
    };
    struct Said {
        Clock::time_point at;
        std::string text;
    };

    // Starts `prefix... parlix-cli ARGUMENTS` with `environment` over the test's own.
    CliChatter(std::string name, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment,
               const std::vector<std::string>& prefix);

    const std::string& Name() const { return name_; }

    // Says the next numbered line; whether its input took it.
    bool SayNext();
    const std::vector<Said>& Lines() const { return said_; }
    // The text of line `seq` of the chatter named `name`, and the reverse: which chatter and
    // which number a chat text is (nothing for a text of no chatter's).
    static std::string LineText(const std::string& name, std::size_t seq);
    static std::optional<std::pair<std::string, std::size_t>> ParseLine(const std::string& text);

    // Reads whatever it has printed so far, without waiting.
    void Drain();
    // The first event that matches, among those read and those printed within `wait`.
    std::optional<Heard> WaitFor(const EventMatch& match, std::chrono::milliseconds wait);
    // The first event that matches among those read so far (from index `from` on).
    std::optional<Heard> Find(const EventMatch& match, std::size_t from = 0) const;
    const std::vector<Heard>& Events() const { return heard_; }

    void Stop();
    void Continue();
    bool Stopped() const { return stopped_; }

    // Ends its input (its `quit`) and waits for it to end; its exit code, or nothing.
    std::optional<int> Quit(std::chrono::milliseconds wait);
    // What it has written to standard error so far.
    const std::string& ErrorOutput() { return process_.ErrorOutput(); }
    pid_t Pid() const { return process_.Pid(); }

  private:
    void Keep(const std::string& line);

    std::string name_;
    test::ChildProcess process_;
    std::vector<Said> said_;
    std::vector<Heard> heard_;
    bool stopped_ = false;
};

}  // namespace parlix::robust
