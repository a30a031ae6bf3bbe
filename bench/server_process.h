// A system under test started by the generator: one child process, optionally with its standard
// output piped back, ended by its own PID (never by name). One thread only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

class ServerProcess {
  public:
    // Starts argv[0] with the given arguments and the generator's environment; throws on failure.
    ServerProcess(const std::vector<std::string>& argv, bool pipeOutput);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // The read end of its standard output (-1 without a pipe); the caller takes it over.
    int TakeOutput();
    bool Running();
    // SIGTERM, then SIGKILL after a grace period; reaps the child.
    void Stop();

  private:
    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
};

}  // namespace bench
