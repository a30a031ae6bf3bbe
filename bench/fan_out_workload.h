// The measured workloads over one channel of joined participants: fan-out (S senders × M lines,
// all at once or at a fixed aggregate rate, every participant timestamping every line) and an idle
// window. Each returns its deliveries and the CPU that the server and the generator spent on it.
// One thread (the event loop's).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "bench/delivery_ledger.h"
#include "bench/event_loop.h"
#include "bench/participant.h"

namespace bench {

struct CpuCost {
    double wallSeconds = 0;
    double serverCpuSeconds = 0;
    double generatorCpuSeconds = 0;  // the whole generator process
    // The event loop's thread alone: the generator's own work, without the threads of the
    // session library's client objects that Parlix participants own.
    double loopCpuSeconds = 0;
};

struct FanOutResult {
    DeliverySummary deliveries;
    CpuCost cost;
    bool timedOut = false;
    std::vector<std::string> failures;
};

struct FanOutPlan {
    std::uint32_t senders = 10;
    std::uint32_t linesPerSender = 100;
    double linesPerSecond = 0;          // aggregate over all senders; 0 sends everything at once
    Nanos drainTimeout = 30 * kSecond;  // after the last line was handed over
};

class FanOutWorkload {
  public:
    // participants[0] may be a listener only (the host's player); senders are 1..S.
    FanOutWorkload(EventLoop& loop, std::vector<Participant*> participants, pid_t server);

    FanOutResult Run(const FanOutPlan& plan);
    CpuCost Idle(Nanos duration);
    // Serves the loop for a while so that what joining left in the queues is read.
    void Settle(Nanos duration);

  private:
    class Measurement;
    void Pump();

    EventLoop& loop_;
    std::vector<Participant*> participants_;
    pid_t server_;
    // State of the fan-out in progress.
    DeliveryLedger* ledger_ = nullptr;
    std::vector<std::uint32_t> due_;
    std::vector<std::uint32_t> next_;
    bool retryPending_ = false;
};

}  // namespace bench
