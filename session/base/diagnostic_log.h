// One-line reports for whoever runs a participant, on standard error. The network thread must
// never wait on standard error (a host whose supervisor read nothing once froze on it), nor write
// to it: a report is queued, bounded, for a writer thread of the log's own, which writes the lines
// in the order they came. A line that finds the queue full is left out and counted, and the count
// is said where the lines went missing. At exit what is queued is written before the writer ends
// (unless standard error takes nothing for kStuckLimit).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace parlix::session {

// Lines waiting for standard error; a line holds at most kMaxLineBytes.
inline constexpr std::size_t kReportQueueLines = 256;
inline constexpr std::size_t kMaxLineBytes = 4000;
// How long a program-thread report waits for its line to be written.
inline constexpr std::chrono::milliseconds kReportFlushWait{1000};
// How long a closing log waits on a descriptor that takes nothing before it gives up the rest.
inline constexpr std::chrono::milliseconds kStuckLimit{2000};

class DiagnosticLog {
  public:
    // Writes to `fd` (not owned), keeping at most `capacity` lines unwritten.
    DiagnosticLog(int fd, std::size_t capacity);
    ~DiagnosticLog();  // Close()
    DiagnosticLog(const DiagnosticLog&) = delete;
    DiagnosticLog& operator=(const DiagnosticLog&) = delete;

    // The process's log on standard error, started on first use and closed at exit.
    static DiagnosticLog& Standard();

    // Never waits: queues `line` (cut to kMaxLineBytes) and a line end; false when it was left
    // out (the queue full, or the log closed).
    bool Report(std::string_view line);
    // The same for a report of several lines (split at '\n'), queued and written as one: each
    // line is cut to kMaxLineBytes, but none is left out, however many there are.
    bool ReportLines(std::string_view lines);
    // Waits until every line reported before the call has been written or given up, but no
    // longer than `within`; whether it was. After one flush has run out of time, flushes do not
    // wait again until the descriptor takes a line.
    bool Flush(std::chrono::milliseconds within);
    // Writes what is queued and ends the writer; later reports are left out.
    void Close();

  private:
    struct Line {
        std::string text;          // with its line end
        std::size_t leftOutAfter;  // lines that found the queue full right after this one
    };
    bool Queue(std::string text);
    void Write();
    bool WriteWhole(std::string_view text);

    const int fd_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable written_;
    std::deque<Line> lines_;  // the front one stays until its text is written
    std::uint64_t accepted_ = 0;
    std::uint64_t finished_ = 0;
    bool closing_ = false;
    bool stalled_ = false;  // a flush ran out of time and nothing has been written since
    std::thread writer_;
};

// Reports to the standard log without waiting (what the network thread uses).
bool ReportWithoutWaiting(std::string_view line);
// The same for a report of several lines, written whole (DiagnosticLog::ReportLines).
bool ReportLinesWithoutWaiting(std::string_view lines);

// Program thread: reports to the standard log and waits (up to kReportFlushWait) until the line
// and everything before it are written, so that the line is out when the call that made it
// returns.
void ReportAndFlush(std::string_view line);

// Program thread: waits (up to kReportFlushWait) until the standard log has written what was
// reported before the call.
void FlushReports();

}  // namespace parlix::session
