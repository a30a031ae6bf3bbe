/*
 * Spawns a program with its three standard streams on pipes and keeps the parent's ends, the pid
 * and the exit code as the object's state. Reads gather bytes in a buffer and hand them out as
 * lines, while both reading and waiting also drain standard error on the side. The exit code
 * doubles as the mark that the child has been reaped, and the pid must not be signalled or waited
 * for after that.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/deadline.h"

extern char** environ;

namespace parlix::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    int read = -1;
    int write = -1;
};

// Close-on-exec keeps the parent's ends out of the child, and these pipes out of other programs
// the tests start. A stray copy of a write end would keep the reader from ever seeing the end of
// the stream.
Pipe MakePipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    return {ends[0], ends[1]};
}

void CloseIfOpen(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment,
                           bool ownProcessGroup) {
    std::map<std::string, std::string> variables;
    // Cuts at the first '=', so "A=b=c" becomes name A with value "b=c"; an entry without '=' is
    // dropped. Going through a map leaves one value per name when the overrides are laid on top.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : environment) {
        variables[name] = value;
    }
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : variables) {
        environmentTexts.push_back(name + "=" + value);
    }
    // The pointers are taken once environmentTexts is complete: another push_back could move the
    // strings and leave them dangling. argv below is built in the same order for the same reason.
    std::vector<char*> envp;
    for (std::string& text : environmentTexts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> argumentTexts{program};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argumentTexts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    Pipe in = MakePipe();
    Pipe out = MakePipe();
    Pipe err = MakePipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0, 1 and 2 do not carry the close-on-exec flag, so they survive the exec
    // while the original descriptors close.
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownProcessGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id is the child's own pid.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    const int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here too: while this process held out.write or err.write,
    // the child's exit would not show as end of output.
    close(in.read);
    close(out.write);
    close(err.write);
    input_ = in.write;
    output_ = out.read;
    error_ = err.read;
    // posix_spawn returns its error number instead of setting errno. The destructor does not run
    // for a constructor that throws, so the pipes are closed by hand.
    if (spawned != 0) {
        pid_ = -1;
        CloseIfOpen(input_);
        CloseIfOpen(output_);
        CloseIfOpen(error_);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
    // CollectErrorOutput reads until nothing is left, which would block on a quiet child without
    // this flag. output_ stays blocking, as ReadLine reads it after poll has reported it.
    fcntl(error_, F_SETFL, fcntl(error_, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
    // No exit code yet means the child has not been reaped, so the pid is still its own. SIGKILL
    // cannot be ignored, and the blocking waitpid then clears the zombie.
    if (pid_ > 0 && !exitCode_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    CloseIfOpen(input_);
    CloseIfOpen(output_);
    CloseIfOpen(error_);
}

bool ChildProcess::WriteLine(const std::string& text) {
    if (input_ < 0) {
        return false;
    }
    // A test must not die of SIGPIPE when the child has ended: the write then fails.
    static const bool ignoringSigpipe = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignoringSigpipe;
    const std::string line = text + "\n";
    std::size_t written = 0;
    // A pipe may take just part of the line, so the rest is sent from where the last write
    // stopped.
    while (written < line.size()) {
        const ssize_t count = write(input_, line.data() + written, line.size() - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

void ChildProcess::CloseInput() {
    CloseIfOpen(input_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (true) {
        // Lines already buffered come first, without touching the pipe: one read may bring several
        // lines, and later calls hand out the rest even with a wait of 0.
        const auto end = outputPending_.find('\n');
        if (end != std::string::npos) {
            std::string line = outputPending_.substr(0, end);
            outputPending_.erase(0, end + 1);
            return line;
        }
        if (outputEnded_) {
            return std::nullopt;
        }
        // Standard error is watched as well, so that a child filling that pipe does not block
        // before it writes the awaited line. Once it has ended, error_ is -1, which poll skips.
        pollfd watched[2] = {{output_, POLLIN, 0}, {error_, POLLIN, 0}};
        const int ready = poll(watched, 2, MillisecondsLeft(deadline));
        if (ready < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if ((watched[1].revents & (POLLIN | POLLHUP)) != 0) {
            CollectErrorOutput();
        }
        // A hang-up may arrive with bytes still in the pipe, so it is read like data; the end is
        // noted when read returns 0.
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char chunk[65536];
            const ssize_t count = read(output_, chunk, sizeof chunk);
            if (count > 0) {
                outputPending_.append(chunk, static_cast<std::size_t>(count));
                continue;
            }
            if (count == 0) {
                outputEnded_ = true;
                continue;
            }
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
    }
}

void ChildProcess::CollectErrorOutput() {
    if (error_ < 0) {
        return;
    }
    char chunk[4096];
    while (true) {
        const ssize_t count = read(error_, chunk, sizeof chunk);
        if (count > 0) {
            errorOutput_.append(chunk, static_cast<std::size_t>(count));
            continue;
        }
        if (count == 0) {
            CloseIfOpen(error_);
        }
        return;  // drained for now (EAGAIN) or ended
    }
}

const std::string& ChildProcess::ErrorOutput() {
    CollectErrorOutput();
    return errorOutput_;
}

void ChildProcess::Signal(int signal) {
    // After the child is reaped the system may give its pid to another process, which a late
    // signal would hit.
    if (pid_ > 0 && !exitCode_) {
        kill(pid_, signal);
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds wait) {
    if (exitCode_) {
        return exitCode_;
    }
    const auto deadline = Clock::now() + wait;
    while (true) {
        int status = 0;
        // WNOHANG makes this a poll, repeated every 5 ms below, so a wait of 0 asks exactly once.
        // Without WUNTRACED a stopped child does not count as ended.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A child that returns 3 gives 3; one ended by SIGKILL (9) gives 128 + 9 = 137.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            CollectErrorOutput();
            return exitCode_;
        }
        if (done < 0 && errno != EINTR) {
            return std::nullopt;
        }
        // Keeps a child that writes much to standard error from blocking before it can exit.
        // Standard output is not read here, so a caller expecting a lot of it must call ReadLine.
        CollectErrorOutput();
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace parlix::test
