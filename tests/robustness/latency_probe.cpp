/*
 * Measures how long a chat line takes from a sender through the host to a receiver. Start joins
 * all pairs to the root channel before any thread runs; then each pair has one thread that sends
 * timestamps and one that turns those it hears into samples. Both ends read the same Clock in one
 * process, so the difference needs no correction. Stop ends the threads before it touches the
 * pairs, and returns the delays in milliseconds.
 */
#include "tests/robustness/latency_probe.h"

#include <string>

namespace parlix::robust {

bool LatencyProbe::Start(std::uint16_t port, const GUID& instance, DPID root, int pairs,
                         std::chrono::milliseconds interval) {
    for (int i = 0; i < pairs; ++i) {
        auto p = std::make_unique<Pair>();
        // Each connection gets its own source number: pair 0 uses 900 and 901, pair 1 uses 902 and
        // 903.
        if (!p->sender.Connect(port, LoopbackSource(900 + 2 * i)) ||
            !p->receiver.Connect(port, LoopbackSource(901 + 2 * i))) {
            return false;
        }
        p->from = p->sender.JoinAsPlayer(instance, "ProbeFrom");
        p->to = p->receiver.JoinAsPlayer(instance, "ProbeTo");
        if (!p->from || !p->to) {
            return false;
        }
        for (auto [peer, player] : {std::pair{&p->sender, p->from}, {&p->receiver, p->to}}) {
            auto entered = peer->Ask(wire::RequestOp::AddPlayerToGroup, root, player);
            if (!entered || entered->result != DP_OK) {
                return false;
            }
        }
        p->root = root;
        p->sender.KeepAliveInBackground(true);  // it hears the channel too
        pairs_.push_back(std::move(p));
    }
    for (auto& pair : pairs_) {
        // The pointer stays good because Stop clears pairs_ only after the threads are joined.
        Pair* p = pair.get();
        threads_.emplace_back([this, p, interval] {
            auto next = Clock::now();
            while (!stop_) {
                auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              Clock::now().time_since_epoch())
                              .count();
                p->sender.Send(wire::ChatSend{p->from, p->root, "probe " + std::to_string(ns)});
                ++sent_;
                // Counted from the previous due time, not from the end of the send: at 100 ms, a
                // send that took 30 ms is followed by a sleep of 70, so the rate does not drift.
                next += interval;
                std::this_thread::sleep_until(next);
            }
        });
        threads_.emplace_back([this, p] {
            auto quietUntil = Clock::time_point::max();
            while (Clock::now() < quietUntil) {
                // The maximum means no end is set yet; testing for it sets the end once, leaving
                // two seconds for probes still under way.
                if (stop_ && quietUntil == Clock::time_point::max()) {
                    quietUntil = Clock::now() + 2s;
                }
                auto f = p->receiver.Read(100ms);
                if (!f) {
                    continue;
                }
                auto* chat = f->As<wire::Chat>();
                // The channel carries the other pairs' probes too; only those of this pair's
                // sender count.
                if (!chat || chat->from != p->from || chat->text.rfind("probe ", 0) != 0) {
                    continue;
                }
                // The prefix is six characters long. A stamp of 5000000 read at 7500000 gives 2.5
                // ms.
                auto sentNs = std::stoll(std::string(chat->text.substr(6)));
                auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 Clock::now().time_since_epoch())
                                 .count();
                // The receiver threads of all pairs append to the same vector.
                std::lock_guard lock(mutex_);
                samples_.push_back(static_cast<double>(nowNs - sentNs) / 1e6);
            }
        });
    }
    return true;
}

std::vector<double> LatencyProbe::Stop() {
    stop_ = true;
    threads_.clear();  // joins
    // Gone from the channel, so that a stopped probe is not left there as a peer that no longer
    // reads (and the host's fan-out is only what the test puts there).
    for (auto& p : pairs_) {
        p->sender.LeaveInOrder(1000ms);
        p->receiver.LeaveInOrder(1000ms);
    }
    pairs_.clear();
    std::lock_guard lock(mutex_);
    // Both counts are final once the threads are joined: 100 sent and 97 samples make 3 lost,
    // including any that came after the two seconds.
    lost_ = sent_ - static_cast<int>(samples_.size());
    return samples_;
}

}  // namespace parlix::robust
