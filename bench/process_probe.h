// Reads another process's (or this one's) CPU time and peak resident memory from the kernel, so
// that the system under test is measured from outside, whatever it is written in. Safe from any
// thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "bench/clock.h"

namespace bench {

// User plus system CPU time of every thread of the process, in nanoseconds.
std::optional<Nanos> ProcessCpuNanos(pid_t pid);
Nanos OwnCpuNanos();
// The calling thread's CPU time.
Nanos ThreadCpuNanos();

// Peak resident set (VmHWM) in KiB.
std::optional<std::uint64_t> PeakRssKib(pid_t pid);
// Resident set now (VmRSS) in KiB.
std::optional<std::uint64_t> RssKib(pid_t pid);

}  // namespace bench
