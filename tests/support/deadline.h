// What is left of a bounded wait, as poll(2) takes it.
#pragma once

#include <chrono>

namespace parlix::test {

// Whole milliseconds until `deadline`; 0 once it has passed.
inline int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace parlix::test
