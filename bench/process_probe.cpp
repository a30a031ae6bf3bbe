/*
 * Reads CPU clocks through the POSIX clock calls and memory figures from /proc, giving nullopt
 * when another process cannot be read.
 */
#include "bench/process_probe.h"

#include <time.h>

#include <fstream>
#include <string>
#include <string_view>

namespace bench {

std::optional<Nanos> ProcessCpuNanos(pid_t pid) {
    clockid_t clock{};
    if (clock_getcpuclockid(pid, &clock) != 0) {
        return std::nullopt;
    }
    timespec ts{};
    // The process may end between the two calls, so this one is checked as well.
    if (clock_gettime(clock, &ts) != 0) {
        return std::nullopt;
    }
    return static_cast<Nanos>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

Nanos OwnCpuNanos() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<Nanos>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

Nanos ThreadCpuNanos() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<Nanos>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

namespace {

// One "Key: value kB" line of /proc/PID/status.
std::optional<std::uint64_t> StatusKib(pid_t pid, std::string_view wanted) {
    // If the process is gone the stream fails to open, the loop never runs and the result is
    // nullopt.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == wanted) {
            std::uint64_t kib = 0;
            status >> kib;
            return kib;
        }
        // Drops the rest of the line, so that the next read starts at a key.
        std::string rest;
        std::getline(status, rest);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> PeakRssKib(pid_t pid) {
    return StatusKib(pid, "VmHWM:");
}

std::optional<std::uint64_t> RssKib(pid_t pid) {
    return StatusKib(pid, "VmRSS:");
}

}  // namespace bench
