/*
 * Runs a peer program as a child process and keeps a timed record of the lines it prints. The
 * constructor reads the output itself until the peer reports ready, then hands reading over to a
 * thread. From then on that thread appends to the record while the query methods read it, all
 * under one mutex. Commands and signals go straight to the child.
 */
#include "tests/robustness/peer_process.h"

#include <signal.h>

#include <sstream>

#include "session/client_link.h"
#include "tests/robustness/host_process.h"

namespace parlix::robust {

PeerProcess::PeerProcess(const std::string& name,
                         const std::map<std::string, std::string>& environment,
                         const std::vector<std::string>& prefix) {
    // With a prefix of ip netns exec NAME, the program run is ip, and the peer's own path becomes
    // one of its arguments.
    std::vector<std::string> command = prefix;
    command.insert(command.end(), {PeerProgram(), "join", name});
    std::string program = command.front();
    command.erase(command.begin());
    // Its own process group: the liveness tests stop it (see ChildProcess).
    process_ = std::make_unique<testing::ChildProcess>(program, command, environment, true);
    // Its search (up to 5 s) and its join over a lossy link (up to the join time-out).
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(5s + session::kJoinTimeout + 5s);
    // The wait starts anew for each line, and lines before "ready" are not kept.
    for (auto line = process_->ReadLine(wait); line; line = process_->ReadLine(wait)) {
        std::istringstream in(*line);
        std::string word;
        in >> word;
        if (word == "ready") {
            in >> player_ >> root_;
            break;
        }
        if (word == "failed") {
            return;
        }
    }
    if (!player_) {
        return;
    }
    reader_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            auto line = process_->ReadLine(100ms);
            if (!line) {
                // No line may just mean 100 ms of silence, so only an exit code ends the reader.
                if (auto code = process_->Wait(0ms)) {
                    std::lock_guard lock(mutex_);
                    ended_ = "ended with " + std::to_string(*code) + ", standard error [" +
                             process_->ErrorOutput() + "]";
                    return;
                }
                continue;
            }
            std::lock_guard lock(mutex_);
            lines_.push_back({Clock::now(), *line});
        }
    });
}

PeerProcess::~PeerProcess() {
    // Assigning an empty jthread requests stop and joins, so the reader is done with process_
    // before the shutdown below.
    reader_ = {};
    if (!process_->Wait(0ms)) {
        // A peer stopped by a test could not read "quit" until continued.
        process_->Signal(SIGCONT);
        process_->WriteLine("quit");
        if (!process_->Wait(2s)) {
            process_->Signal(SIGKILL);
        }
    }
    process_->Wait(3s);
}

void PeerProcess::Command(const std::string& line) {
    process_->WriteLine(line);
}

std::string PeerProcess::Describe() {
    std::lock_guard lock(mutex_);
    std::string out = ended_.empty() ? "still running" : ended_;
    out += "; last lines:";
    // Of 8 lines this starts at index 3; the size test keeps the unsigned subtraction from
    // wrapping.
    for (std::size_t i = lines_.size() > 5 ? lines_.size() - 5 : 0; i < lines_.size(); ++i) {
        out += " [" + lines_[i].text + "]";
    }
    return out;
}

void PeerProcess::Signal(int signal) {
    process_->Signal(signal);
}

std::vector<PeerProcess::Line> PeerProcess::Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::optional<Clock::time_point> PeerProcess::WaitForLine(const std::string& text,
                                                          std::chrono::milliseconds wait) {
    auto deadline = Clock::now() + wait;
    while (true) {
        {
            // Scanning precedes the deadline check, so earlier lines count and a zero wait still
            // looks once. The lock ends before the sleep, letting the reader append.
            std::lock_guard lock(mutex_);
            for (auto& l : lines_) {
                if (l.text == text) {
                    return l.at;
                }
            }
        }
        if (Clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
}

int PeerProcess::Count(const std::string& text) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& l : lines_) {
        n += l.text == text;
    }
    return n;
}

}  // namespace parlix::robust
