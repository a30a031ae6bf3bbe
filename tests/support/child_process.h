// A child process for the tests: started with pipes on its standard input, output and error,
// read line by line with bounded waits, and ended by its id. The destructor kills and reaps a
// child that is still running, so a failing test leaves no process behind. One thread per object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace parlix::test {

class ChildProcess {
  public:
    // Starts program with the given arguments; environment holds variables to set or override
    // on top of the test's own environment. Throws std::runtime_error when it cannot start.
    // A child that a test stops (SIGSTOP) needs `ownProcessGroup`: the kernel sends SIGHUP and
    // SIGCONT to a group that becomes orphaned while a member is stopped, and the test runner's
    // group, shared with everything it starts, may become orphaned at any time. A group of its
    // own stays joined to this process until this process ends.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment = {},
                 bool ownProcessGroup = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // Writes text and a line end to the child's standard input; false when the child no longer
    // reads it.
    bool WriteLine(const std::string& text);
    void CloseInput();

    // The next line of standard output, without its line end; empty when none completes within
    // the wait or the output has ended.
    std::optional<std::string> ReadLine(std::chrono::milliseconds wait);

    // Everything written to standard error so far (collected while reading and waiting).
    const std::string& ErrorOutput();

    void Signal(int signal);

    // The exit code, or 128 + signal for a child ended by a signal; empty when it has not ended
    // within the wait.
    std::optional<int> Wait(std::chrono::milliseconds wait);

  private:
    void CollectErrorOutput();

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    std::string outputPending_;
    bool outputEnded_ = false;
    std::string errorOutput_;
    std::optional<int> exitCode_;
};

}  // namespace parlix::test
