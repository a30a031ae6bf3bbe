/*
 * Drives line traffic through participants that have already joined and measures what it costs.
 * Run points every participant's line callback at a ledger on its own stack, then releases lines
 * by raising per-sender quotas in due_, while Pump sends until next_ has caught up with them. The
 * event loop carries everything after that: deliveries, paced releases and retries all run inside
 * RunUntil, until the ledger is complete, a participant fails or the deadline passes. Because
 * ledger_, due_, next_ and retryPending_ are shared with those callbacks, Run handles one fan-out
 * at a time and clears the callbacks before it returns.
 */
#include "bench/fan_out_workload.h"

#include <cmath>
#include <stdexcept>

#include "bench/process_probe.h"

namespace bench {

namespace {

// A refused send is tried again this much later (the system's outgoing queue was full).
constexpr Nanos kRetryDelay = kMillisecond;
constexpr Nanos kFailureCheckInterval = 5 * kMillisecond;

}  // namespace

// Takes its baselines on construction, and Finish subtracts them from fresh readings, so it must
// be created just before the work it is to cover.
class FanOutWorkload::Measurement {
  public:
    explicit Measurement(pid_t server)
        : server_(server),
          wallStart_(NowNanos()),
          serverStart_(ProcessCpuNanos(server).value_or(0)),
          generatorStart_(OwnCpuNanos()),
          loopStart_(ThreadCpuNanos()) {}

    CpuCost Finish() const {
        CpuCost cost;
        cost.wallSeconds = static_cast<double>(NowNanos() - wallStart_) / 1e9;
        // If the server's CPU time can no longer be read, the baseline stands in for it and the
        // cost comes out as 0, not negative.
        cost.serverCpuSeconds =
            static_cast<double>(ProcessCpuNanos(server_).value_or(serverStart_) - serverStart_) /
            1e9;
        cost.generatorCpuSeconds = static_cast<double>(OwnCpuNanos() - generatorStart_) / 1e9;
        cost.loopCpuSeconds = static_cast<double>(ThreadCpuNanos() - loopStart_) / 1e9;
        return cost;
    }

  private:
    pid_t server_;
    Nanos wallStart_;
    Nanos serverStart_;
    Nanos generatorStart_;
    Nanos loopStart_;
};

FanOutWorkload::FanOutWorkload(EventLoop& loop, std::vector<Participant*> participants,
                               pid_t server)
    : loop_(loop), participants_(std::move(participants)), server_(server) {}

void FanOutWorkload::Settle(Nanos duration) {
    // The condition never holds, so the loop serves events for the full duration.
    loop_.RunUntil([] { return false; }, NowNanos() + duration);
}

CpuCost FanOutWorkload::Idle(Nanos duration) {
    Measurement measurement(server_);
    Settle(duration);
    return measurement.Finish();
}

void FanOutWorkload::Pump() {
    // Round-robin over the senders, one line each per round, so that no sender runs ahead.
    bool refused = false;
    // Ends after a round in which no line went out: either every quota is met or each sender still
    // behind was refused.
    for (bool progress = true; progress;) {
        progress = false;
        for (std::uint32_t slot = 0; slot < due_.size(); ++slot) {
            if (next_[slot] >= due_[slot]) {
                continue;
            }
            const std::uint32_t sender = slot + 1;
            // Taken afresh for each attempt, so the time a refused line waits for its retry is not
            // part of its latency.
            const Nanos at = NowNanos();
            const std::string text = EncodePayload({sender, next_[slot], at});
            if (participants_[sender]->Send(text)) {
                ledger_->RecordSent(slot, next_[slot], at);
                ++next_[slot];
                progress = true;
            } else {
                refused = true;
            }
        }
    }
    // One retry timer serves all refused senders, since its Pump goes over every slot again.
    if (refused && !retryPending_) {
        retryPending_ = true;
        loop_.CallAt(NowNanos() + kRetryDelay, [this] {
            retryPending_ = false;
            Pump();
        });
    }
}

FanOutResult FanOutWorkload::Run(const FanOutPlan& plan) {
    const auto participantCount = static_cast<std::uint32_t>(participants_.size());
    // Participant 0 never sends, so 10 senders need at least 11 participants.
    if (plan.senders + 1 > participantCount) {
        throw std::invalid_argument("more senders than joiners");
    }
    std::vector<std::uint32_t> senderIds;
    for (std::uint32_t slot = 0; slot < plan.senders; ++slot) {
        senderIds.push_back(slot + 1);
    }
    DeliveryLedger ledger(participantCount, senderIds, plan.linesPerSender);
    ledger_ = &ledger;
    due_.assign(plan.senders, 0);
    next_.assign(plan.senders, 0);
    for (std::uint32_t i = 0; i < participantCount; ++i) {
        participants_[i]->OnLine([&ledger, i](std::string_view text, Nanos at) {
            if (auto payload = DecodePayload(text)) {
                ledger.RecordReceived(i, *payload, at);
            }
        });
    }

    FanOutResult result;
    Measurement measurement(server_);
    const std::uint64_t totalLines = static_cast<std::uint64_t>(plan.senders) * plan.linesPerSender;
    Nanos lastHandOver = NowNanos();
    if (plan.linesPerSecond <= 0) {
        due_.assign(plan.senders, plan.linesPerSender);
        Pump();
    } else {
        const double interval = 1e9 / plan.linesPerSecond;
        const Nanos start = NowNanos() + kMillisecond;
        for (std::uint64_t k = 0; k < totalLines; ++k) {
            const Nanos when =
                start + static_cast<Nanos>(std::llround(interval * static_cast<double>(k)));
            const auto slot = static_cast<std::uint32_t>(k % plan.senders);
            loop_.CallAt(when, [this, slot] {
                ++due_[slot];
                Pump();
            });
            lastHandOver = when;
        }
    }
    const Nanos deadline = std::max(lastHandOver, NowNanos()) + plan.drainTimeout;
    // Looking at every participant is O(N) and the loop asks at every turn: look every few
    // milliseconds only, so that thousands of participants do not load the generator's loop.
    Nanos nextFailureCheck = 0;
    bool anyFailed = false;
    const auto failed = [&] {
        const Nanos now = NowNanos();
        if (anyFailed || now < nextFailureCheck) {
            return anyFailed;
        }
        nextFailureCheck = now + kFailureCheckInterval;
        for (Participant* p : participants_) {
            if (!p->Failure().empty()) {
                anyFailed = true;
                break;
            }
        }
        return anyFailed;
    };
    const bool done = loop_.RunUntil([&] { return ledger.Complete() || failed(); }, deadline);
    // Read before the extra wait below, so that wait adds nothing to the reported cost.
    result.cost = measurement.Finish();
    result.timedOut = !done;
    loop_.CancelTimers();
    // CancelTimers may have dropped the retry task that resets this flag; left set, it would keep
    // the next Run from scheduling any retry.
    retryPending_ = false;
    // A failure does not end the measurement before the lines in flight have had their chance.
    if (done && !ledger.Complete()) {
        loop_.RunUntil([&] { return ledger.Complete(); }, NowNanos() + kSecond);
    }
    result.deliveries = ledger.Summarize();
    for (Participant* p : participants_) {
        if (!p->Failure().empty()) {
            result.failures.push_back(p->Failure());
        }
        // The callback holds a reference to the local ledger, so it must be gone before Run
        // returns.
        p->OnLine(nullptr);
    }
    ledger_ = nullptr;
    return result;
}

}  // namespace bench
