// Chat latency as the others see it while a test loads the host: pairs of participants in the
// root channel, where one says a timestamped line every `interval` (slower than the default chat
// rate, as a person talks) and the other records how long each of its partner's lines took.
// Both ends live in this process, so one clock measures both.
// Start and Stop from the test's thread; the pairs run on threads of their own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/robustness/support_names.h"

namespace parlix::robust {

class LatencyProbe {
  public:
    LatencyProbe() = default;
    // Stops the pairs' threads before the samples they write go away (a test may end early).
    ~LatencyProbe() { Stop(); }
    LatencyProbe(const LatencyProbe&) = delete;
    LatencyProbe& operator=(const LatencyProbe&) = delete;

    // False when a probe participant could not join.
    bool Start(std::uint16_t port, const GUID& instance, DPID root, int pairs,
               std::chrono::milliseconds interval = 150ms);
    // Stops sending, waits for what is under way, and returns the latencies in ms.
    std::vector<double> Stop();
    // Lines sent that never arrived (by the time Stop returns).
    int Lost() const { return lost_; }

  private:
    struct Pair {
        WirePeer sender, receiver;
        DPID from = 0, to = 0, root = 0;
    };
    std::vector<std::unique_ptr<Pair>> pairs_;
    std::vector<std::jthread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::mutex mutex_;
    std::vector<double> samples_;
    int lost_ = 0;
};

}  // namespace parlix::robust
