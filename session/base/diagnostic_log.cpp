#include "session/base/diagnostic_log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace parlix::session {
namespace {

// How often a writer waiting on its descriptor looks whether the log is closing.
constexpr int kPollSliceMs = 100;

std::string LeftOutNote(std::size_t count) {
    return "parlix: " + std::to_string(count) +
           " diagnostic lines left out (standard error was not keeping up)\n";
}

}  // namespace

DiagnosticLog::DiagnosticLog(int fd, std::size_t capacity)
    : fd_(fd), capacity_(std::max<std::size_t>(capacity, 1)), writer_([this] { Write(); }) {}

DiagnosticLog::~DiagnosticLog() {
    Close();
}

DiagnosticLog& DiagnosticLog::Standard() {
    // Never destroyed: a network thread still running at exit may report after the statics are
    // gone. It is closed at exit instead, which writes what is queued.
    static DiagnosticLog* const log = [] {
        auto* made = new DiagnosticLog(STDERR_FILENO, kReportQueueLines);
        std::atexit([] { Standard().Close(); });
        return made;
    }();
    return *log;
}

bool DiagnosticLog::Report(std::string_view line) {
    std::string text(line.substr(0, kMaxLineBytes));
    text += '\n';
    return Queue(std::move(text));
}

bool DiagnosticLog::ReportLines(std::string_view lines) {
    std::string text;
    text.reserve(lines.size() + 1);
    while (true) {
        std::size_t end = lines.find('\n');
        text += lines.substr(0, std::min(end, kMaxLineBytes));
        text += '\n';
        if (end == std::string_view::npos) {
            break;
        }
        lines.remove_prefix(end + 1);
    }
    return Queue(std::move(text));
}

bool DiagnosticLog::Queue(std::string text) {
    std::lock_guard lock(mutex_);
    if (closing_) {
        return false;
    }
    if (lines_.size() >= capacity_) {
        ++lines_.back().leftOutAfter;
        return false;
    }
    lines_.push_back(Line{std::move(text), 0});
    ++accepted_;
    queued_.notify_one();
    return true;
}

bool DiagnosticLog::Flush(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = accepted_;
    if (finished_ >= ticket) {
        return true;
    }
    if (stalled_) {
        return false;
    }
    if (written_.wait_for(lock, within, [&] { return finished_ >= ticket; })) {
        return true;
    }
    stalled_ = true;
    return false;
}

void DiagnosticLog::Close() {
    {
        std::lock_guard lock(mutex_);
        if (closing_) {
            return;
        }
        closing_ = true;
    }
    queued_.notify_all();
    writer_.join();
}

void DiagnosticLog::Write() {
    bool givenUp = false;  // closing, and the descriptor took nothing for kStuckLimit
    std::unique_lock lock(mutex_);
    while (true) {
        queued_.wait(lock, [&] { return closing_ || !lines_.empty(); });
        if (lines_.empty()) {
            return;
        }
        // The line stays queued while it is written, so that it counts against the capacity.
        std::string text = std::move(lines_.front().text);
        lock.unlock();
        bool written = !givenUp && WriteWhole(text);
        lock.lock();
        givenUp = givenUp || (!written && closing_);
        const std::size_t leftOut = lines_.front().leftOutAfter;
        lines_.pop_front();
        if (leftOut > 0 && !givenUp) {
            lock.unlock();
            written = WriteWhole(LeftOutNote(leftOut)) && written;
            lock.lock();
        }
        if (written) {
            stalled_ = false;
        }
        ++finished_;
        written_.notify_all();
    }
}

bool DiagnosticLog::WriteWhole(std::string_view text) {
    auto lastProgress = std::chrono::steady_clock::now();
    while (!text.empty()) {
        pollfd out{fd_, POLLOUT, 0};
        const int ready = poll(&out, 1, kPollSliceMs);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready <= 0) {
            std::lock_guard lock(mutex_);
            if (closing_ && std::chrono::steady_clock::now() - lastProgress >= kStuckLimit) {
                return false;
            }
            continue;
        }
        // Nobody reads any more (a write would raise SIGPIPE) or there is no descriptor.
        if ((out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return false;
        }
        // A line is shorter than a pipe's atomic size: one write, so that other writers' output
        // does not land inside it.
        const ssize_t n = write(fd_, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
        lastProgress = std::chrono::steady_clock::now();
    }
    return true;
}

bool ReportWithoutWaiting(std::string_view line) {
    return DiagnosticLog::Standard().Report(line);
}

bool ReportLinesWithoutWaiting(std::string_view lines) {
    return DiagnosticLog::Standard().ReportLines(lines);
}

void ReportAndFlush(std::string_view line) {
    DiagnosticLog& log = DiagnosticLog::Standard();
    log.Report(line);
    log.Flush(kReportFlushWait);
}

void FlushReports() {
    DiagnosticLog::Standard().Flush(kReportFlushWait);
}

}  // namespace parlix::session
