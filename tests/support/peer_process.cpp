/*
 * Runs the peer program as a child and turns its output into a record that a test can wait on. The
 * constructor reads up to the "ready" or "failed" line itself, then hands reading to a thread
 * running Collect. That thread appends time-stamped lines to lines_ under mutex_ and signals
 * changed_; the waiting methods look only at this shared record, not at the child. The exit code
 * is stored after the last line, so once it is set no more lines will come.
 */
#include "tests/support/peer_process.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "session/link/client_link.h"

namespace parlix::test {

using namespace std::chrono_literals;

std::string PeerProgram() {
    if (const char* other = std::getenv("PARLIX_SESSION_PEER"); other && *other) {
        return other;
    }
    return PARLIX_SESSION_PEER_PATH;
}

PeerProcess::PeerProcess(const std::string& role, const std::string& name,
                         const std::map<std::string, std::string>& environment,
                         const std::vector<std::string>& prefix) {
    // The prefix becomes the program that is started: {"a", "b"} runs a with the arguments b, peer
    // path, role and name. With no prefix the peer itself is the program.
    std::vector<std::string> command = prefix;
    command.insert(command.end(), {PeerProgram(), role, name});
    std::string program = command.front();
    command.erase(command.begin());
    process_ = std::make_unique<ChildProcess>(program, command, environment, true);
    // Its search (up to 5 s) and its join over a lossy link (up to the join time-out).
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(5s + session::kJoinTimeout + 5s);
    // The wait starts afresh for each line. Lines read here do not enter lines_, and without a
    // "ready" line player_ and root_ keep their initial values.
    for (auto line = process_->ReadLine(wait); line; line = process_->ReadLine(wait)) {
        std::istringstream in(*line);
        std::string word;
        in >> word;
        if (word == "ready") {
            in >> player_ >> root_;
            break;
        }
        if (word == "failed") {
            break;
        }
    }
    // Started last, so that the constructor and the thread never read from the child at the same
    // time.
    reader_ = std::jthread([this](std::stop_token stop) { Collect(stop); });
}

PeerProcess::~PeerProcess() {
    reader_ = {};  // stopped and joined: the process is this thread's alone from here on
    if (!process_->Wait(0ms)) {
        // A stopped child could not read "quit", so it is continued first.
        process_->Signal(SIGCONT);
        process_->WriteLine("quit");
        if (!process_->Wait(2s)) {
            process_->Signal(SIGKILL);
        }
    }
    process_->Wait(3s);
}

void PeerProcess::Collect(std::stop_token stop) {
    while (!stop.stop_requested()) {
        const auto asked = Clock::now();
        if (auto line = process_->ReadLine(100ms)) {
            std::lock_guard lock(mutex_);
            lines_.push_back({Clock::now(), *line});
            changed_.notify_all();
            continue;
        }
        std::optional<int> code;
        {
            // Under the lock, so that Signal never signals an id already reaped.
            std::lock_guard lock(mutex_);
            code = process_->Wait(0ms);
        }
        if (!code) {
            // An empty result well before the 100 ms are up means there is nothing left to wait
            // for; without the sleep this loop would spin until the child exits.
            if (Clock::now() - asked < 50ms) {  // its output has ended before the process did
                std::this_thread::sleep_for(10ms);
            }
            continue;
        }
        // It has ended: everything it wrote is in the pipe by now.
        while (auto line = process_->ReadLine(0ms)) {
            std::lock_guard lock(mutex_);
            lines_.push_back({Clock::now(), *line});
        }
        std::lock_guard lock(mutex_);
        // Set only after the drain above, because waiters take an exit code to mean that lines_ is
        // complete.
        exitCode_ = code;
        ended_ = "ended with " + std::to_string(*code) + ", standard error [" +
                 process_->ErrorOutput() + "]";
        changed_.notify_all();
        return;
    }
}

void PeerProcess::Command(const std::string& line) {
    process_->WriteLine(line);
}

void PeerProcess::Signal(int signal) {
    std::lock_guard lock(mutex_);
    process_->Signal(signal);
}

std::vector<PeerProcess::Line> PeerProcess::Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

// Searches from the first recorded line, so a line that came before the call is found too, and
// nothing is consumed. checked survives between wake-ups, so no line is compared twice, and it
// stops on the match, whose time is returned.
std::optional<PeerProcess::Clock::time_point> PeerProcess::WaitForLine(
    const std::string& text, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    std::size_t checked = 0;
    auto found = [&] {
        for (; checked < lines_.size(); ++checked) {
            if (lines_[checked].text == text) {
                return true;
            }
        }
        return false;
    };
    changed_.wait_for(lock, wait, [&] { return found() || exitCode_.has_value(); });
    if (checked < lines_.size()) {
        return lines_[checked].at;
    }
    return std::nullopt;
}

int PeerProcess::Count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.text == text; }));
}

std::optional<std::string> PeerProcess::NextLine(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // taken_ is the reading position shared by successive calls; lines left over when the child
    // ends are still handed out one by one.
    changed_.wait_for(lock, wait, [&] { return taken_ < lines_.size() || exitCode_.has_value(); });
    if (taken_ < lines_.size()) {
        return lines_[taken_++].text;
    }
    return std::nullopt;
}

std::optional<std::string> PeerProcess::NextLineStartingWith(const std::string& prefix,
                                                             std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Lines without the prefix are consumed and dropped. Clamped to 0, a spent wait still lets
        // NextLine return lines already recorded.
        auto line = NextLine(std::max(left, std::chrono::milliseconds(0)));
        if (!line) {
            return std::nullopt;
        }
        if (line->starts_with(prefix)) {
            return line;
        }
    }
}

std::optional<int> PeerProcess::Wait(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return exitCode_.has_value(); });
    return exitCode_;
}

std::string PeerProcess::Describe() {
    std::lock_guard lock(mutex_);
    std::string out = ended_.empty() ? "still running" : ended_;
    out += "; last lines:";
    // The size is tested first because the subtraction is unsigned: 8 lines start at index 3,
    // while 2 lines start at 0 instead of wrapping round.
    for (std::size_t i = lines_.size() > 5 ? lines_.size() - 5 : 0; i < lines_.size(); ++i) {
        out += " [" + lines_[i].text + "]";
    }
    return out;
}

}  // namespace parlix::test
