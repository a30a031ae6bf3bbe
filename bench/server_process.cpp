/*
 * Runs one child process and owns it until it is reaped. The constructor forks and executes the
 * program with its input and output on pipes or on /dev/null; Running and Stop both reap, and set
 * the PID to -1 so that a number the kernel may reuse is not signalled.
 */
#include "bench/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "bench/clock.h"

namespace bench {

ServerProcess::ServerProcess(const std::vector<std::string>& argv, bool pipeOutput) {
    // A host that reads commands ends at the end of its input: it gets a pipe that stays open
    // until Stop.
    int pipeFds[2] = {-1, -1};
    int inputFds[2] = {-1, -1};
    // Close-on-exec drops the child's inherited pipe ends; the dup2 copies lose the flag and
    // survive. Otherwise the child would hold its own input's write end and never see it end.
    if (pipeOutput && (pipe2(pipeFds, O_CLOEXEC) != 0 || pipe2(inputFds, O_CLOEXEC) != 0)) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid_ == 0) {
        // The benchmark ends its servers itself; they must not outlive it if it dies.
        setpgid(0, 0);
        if (pipeOutput) {
            dup2(pipeFds[1], STDOUT_FILENO);
            dup2(inputFds[0], STDIN_FILENO);
        } else {
            dup2(open("/dev/null", O_WRONLY | O_CLOEXEC), STDOUT_FILENO);
            dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), STDIN_FILENO);
        }
        execvp(args[0], args.data());
        // Reached only when exec fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    if (pipeOutput) {
        // With the parent's copy of the write end closed, the output can end when the child does.
        close(pipeFds[1]);
        close(inputFds[0]);
        output_ = pipeFds[0];
        input_ = inputFds[1];
    }
}

ServerProcess::~ServerProcess() {
    Stop();
    if (output_ >= 0) {
        close(output_);
    }
}

int ServerProcess::TakeOutput() {
    const int fd = output_;
    output_ = -1;
    return fd;
}

bool ServerProcess::Running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ServerProcess::Stop() {
    // Closing the input first lets a host that reads commands finish by itself before any signal.
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
    if (!Running()) {
        return;
    }
    kill(pid_, SIGTERM);
    const Nanos deadline = NowNanos() + 3 * kSecond;
    while (NowNanos() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace bench
