// Monotonic time in nanoseconds. The clock is shared by every process on the machine, so a send
// time written into a line by one process can be compared with a receive time read in another.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace bench {

using Nanos = std::int64_t;

inline Nanos NowNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

inline constexpr Nanos kMillisecond = 1'000'000;
inline constexpr Nanos kSecond = 1'000'000'000;

inline double ToMillis(Nanos n) {
    return static_cast<double>(n) / 1e6;
}

}  // namespace bench
