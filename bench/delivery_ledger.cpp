/*
 * Keeps the counts behind a workload's delivery report in flat tables indexed by sender slot,
 * sequence and receiver. The constructor sizes the tables, RecordSent marks a line as sent, and
 * RecordReceived puts an arrival into one class: foreign, returned to its sender, duplicate or
 * received. Summarize derives the report without changing that state. A send has to be booked
 * before its arrivals, or they count as foreign.
 */
#include "bench/delivery_ledger.h"

#include <algorithm>
#include <utility>

namespace bench {

Percentiles SummarizeNanos(std::vector<Nanos>& samples) {
    Percentiles p;
    if (samples.empty()) {
        return p;
    }
    std::sort(samples.begin(), samples.end());
    // The index is q times the count, rounded up, less one. With 10 samples p50 gives 5.0, a whole
    // number, so index 4; p99 gives 9.9, cut to index 9, the largest.
    const auto rank = [&](double q) {
        std::size_t index = static_cast<std::size_t>(q * static_cast<double>(samples.size()));
        if (index > 0 && static_cast<double>(index) == q * static_cast<double>(samples.size())) {
            --index;
        }
        return ToMillis(samples[std::min(index, samples.size() - 1)]);
    };
    p.p50Ms = rank(0.50);
    p.p90Ms = rank(0.90);
    p.p99Ms = rank(0.99);
    p.maxMs = ToMillis(samples.back());
    return p;
}

DeliveryLedger::DeliveryLedger(std::uint32_t participants, std::vector<std::uint32_t> senderIds,
                               std::uint32_t linesPerSender)
    : participants_(participants),
      senderIds_(std::move(senderIds)),
      slotOfParticipant_(participants, -1),
      linesPerSender_(linesPerSender),
      lines_(senderIds_.size() * linesPerSender),
      seen_(lines_.size() * participants, false),
      lastSequence_(static_cast<std::size_t>(participants) * senderIds_.size(), -1) {
    for (std::size_t slot = 0; slot < senderIds_.size(); ++slot) {
        slotOfParticipant_.at(senderIds_[slot]) = static_cast<int>(slot);
    }
    // A sender's own copy is not expected: 11 participants and 10 senders of 100 lines make 1000 *
    // 10 = 10000 deliveries.
    expected_ = static_cast<std::uint64_t>(lines_.size()) * (participants_ - 1);
    latencies_.reserve(static_cast<std::size_t>(expected_));
}

void DeliveryLedger::RecordSent(std::uint32_t senderSlot, std::uint32_t sequence, Nanos at) {
    Line& line = lines_.at(LineIndex(senderSlot, sequence));
    line.sent = true;
    line.sentAt = at;
    if (firstSent_ == 0 || at < firstSent_) {
        firstSent_ = at;
    }
}

void DeliveryLedger::RecordReceived(std::uint32_t receiver, const LinePayload& payload, Nanos at) {
    if (payload.sender >= participants_ || receiver >= participants_ ||
        slotOfParticipant_[payload.sender] < 0 || payload.sequence >= linesPerSender_) {
        ++foreign_;
        return;
    }
    const auto slot = static_cast<std::uint32_t>(slotOfParticipant_[payload.sender]);
    const std::size_t index = LineIndex(slot, payload.sequence);
    Line& line = lines_[index];
    // The send time must match too, so a line with a valid sender and sequence from an earlier
    // workload is not booked here.
    if (!line.sent || line.sentAt != payload.sentAt) {
        ++foreign_;
        return;
    }
    if (receiver == payload.sender) {
        ++toSender_;
        return;
    }
    const std::size_t cell = index * participants_ + receiver;
    if (seen_[cell]) {
        ++duplicates_;
        return;
    }
    seen_[cell] = true;
    std::int64_t& last =
        lastSequence_[static_cast<std::size_t>(receiver) * senderIds_.size() + slot];
    // last is the highest sequence this receiver has had from the sender, -1 at first. Arrivals 0,
    // 2, 1 count one reordering, and last stays 2.
    if (static_cast<std::int64_t>(payload.sequence) < last) {
        ++reordered_;
    }
    last = std::max<std::int64_t>(last, payload.sequence);
    ++received_;
    ++line.seen;
    line.lastAt = std::max(line.lastAt, at);
    lastReceived_ = std::max(lastReceived_, at);
    latencies_.push_back(at - payload.sentAt);
}

DeliverySummary DeliveryLedger::Summarize() const {
    DeliverySummary s;
    for (const Line& line : lines_) {
        s.linesSent += line.sent ? 1 : 0;
    }
    s.expected = expected_;
    s.received = received_;
    // Cannot wrap below zero: seen_ lets each pair of line and receiver count once, and the
    // sender's own copy is left out.
    s.lost = expected_ - received_;
    s.duplicates = duplicates_;
    s.toSender = toSender_;
    s.reordered = reordered_;
    s.foreign = foreign_;
    if (received_ > 0 && lastReceived_ > firstSent_) {
        s.spanSeconds = static_cast<double>(lastReceived_ - firstSent_) / 1e9;
        s.deliveriesPerSecond = static_cast<double>(received_) / s.spanSeconds;
    }
    // SummarizeNanos sorts in place, so a const method has to hand it a copy.
    std::vector<Nanos> latencies = latencies_;
    s.latency = SummarizeNanos(latencies);
    std::vector<Nanos> reach;
    for (const Line& line : lines_) {
        if (line.sent && line.seen == participants_ - 1) {
            reach.push_back(line.lastAt - line.sentAt);
        }
    }
    s.linesReachingAll = reach.size();
    s.reachAll = SummarizeNanos(reach);
    return s;
}

}  // namespace bench
