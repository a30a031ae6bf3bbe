// Books every line sent and every delivery seen during one workload, and sums them up: what was
// lost, duplicated, reordered or delivered to its own sender, the latency distribution, and the
// time each line needed to reach every other participant. One thread (the generator's event loop).
#pragma once

#include <cstdint>
#include <vector>

#include "bench/clock.h"
#include "bench/line_payload.h"

namespace bench {

struct Percentiles {
    double p50Ms = 0;
    double p90Ms = 0;
    double p99Ms = 0;
    double maxMs = 0;
};

// Nearest-rank percentiles of the samples (sorted in place); zeros for no samples.
Percentiles SummarizeNanos(std::vector<Nanos>& samples);

struct DeliverySummary {
    std::uint64_t linesSent = 0;
    std::uint64_t expected = 0;
    std::uint64_t received = 0;  // distinct deliveries to the right participants
    std::uint64_t lost = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t toSender = 0;   // a line delivered back to the participant that sent it
    std::uint64_t reordered = 0;  // a line seen before an earlier line of the same sender
    std::uint64_t foreign = 0;    // a line that this workload never sent
    double spanSeconds = 0;       // first send to last delivery
    double deliveriesPerSecond = 0;
    Percentiles latency;
    Percentiles reachAll;  // per line, until its last receiver had it; lines that reached everyone
    std::uint64_t linesReachingAll = 0;

    bool Clean() const {
        return lost == 0 && duplicates == 0 && toSender == 0 && reordered == 0 && foreign == 0;
    }
};

class DeliveryLedger {
  public:
    // participants: everyone in the channel; lines sender i (0-based among senders) sends are
    // numbered 0..linesPerSender-1; senderIds maps a sender's slot to its participant index.
    DeliveryLedger(std::uint32_t participants, std::vector<std::uint32_t> senderIds,
                   std::uint32_t linesPerSender);

    void RecordSent(std::uint32_t senderSlot, std::uint32_t sequence, Nanos at);
    void RecordReceived(std::uint32_t receiver, const LinePayload& payload, Nanos at);

    bool Complete() const { return received_ == expected_; }
    std::uint64_t Expected() const { return expected_; }
    std::uint64_t Received() const { return received_; }
    DeliverySummary Summarize() const;

  private:
    struct Line {
        Nanos sentAt = 0;
        Nanos lastAt = 0;
        std::uint32_t seen = 0;
        bool sent = false;
    };

    std::size_t LineIndex(std::uint32_t slot, std::uint32_t sequence) const {
        return static_cast<std::size_t>(slot) * linesPerSender_ + sequence;
    }

    std::uint32_t participants_;
    std::vector<std::uint32_t> senderIds_;
    std::vector<int> slotOfParticipant_;  // -1 for participants that only listen
    std::uint32_t linesPerSender_;
    std::vector<Line> lines_;
    std::vector<bool> seen_;                  // line × receiver
    std::vector<std::int64_t> lastSequence_;  // receiver × sender slot
    std::vector<Nanos> latencies_;
    std::uint64_t expected_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t duplicates_ = 0;
    std::uint64_t toSender_ = 0;
    std::uint64_t reordered_ = 0;
    std::uint64_t foreign_ = 0;
    Nanos firstSent_ = 0;
    Nanos lastReceived_ = 0;
};

}  // namespace bench
