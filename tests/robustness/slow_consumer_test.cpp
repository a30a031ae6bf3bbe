// Slow consumer: a participant that stays connected (it sends heartbeats) but stops reading is
// dropped once its unsent backlog passes the cap; the others lose nothing, in order, and their
// latency meanwhile is measured against the unloaded figure. The host's memory stays bounded.
#include <gtest/gtest.h>

#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/latency_probe.h"
#include "tests/robustness/recorder.h"

namespace parlix::robust {
namespace {

TEST(SlowConsumer, IsDroppedPastItsBacklogWhileTheOthersLoseNothing) {
    // A small backlog cap and no chat pacing, so that a few talkers fill it within seconds.
    HostProcess host(FreePort(), WithoutSourcePacing({{"PARLIX_BACKLOG_LIMIT", "262144"}}));
    ASSERT_TRUE(host.Ready());
    Recorder recorder(host.Port(), host.Instance(), host.Root());
    ASSERT_TRUE(recorder.Ok());

    LatencyProbe idle;
    ASSERT_TRUE(idle.Start(host.Port(), host.Instance(), host.Root(), 4));
    std::this_thread::sleep_for(3s);
    auto unloaded = idle.Stop();
    long rssBefore = host.RssKb();

    WirePeer slow;
    slow.receiveBuffer = 4096;
    ASSERT_TRUE(slow.Connect(host.Port(), LoopbackSource(5)));
    DPID slowPlayer = slow.JoinAsPlayer(host.Instance(), "Slow");
    ASSERT_NE(slowPlayer, 0u);
    auto joined = slow.Ask(wire::RequestOp::AddPlayerToGroup, host.Root(), slowPlayer);
    ASSERT_TRUE(joined && joined->result == DP_OK);
    slow.KeepAliveInBackground();  // alive, but never reads again

    constexpr int kTalkers = 4;
    const int lines = TestScale().Pick(4000, 20000);
    std::vector<std::unique_ptr<WirePeer>> talkers;
    std::vector<DPID> ids;
    for (int t = 0; t < kTalkers; ++t) {
        talkers.push_back(std::make_unique<WirePeer>());
        ASSERT_TRUE(talkers.back()->Connect(host.Port(), LoopbackSource(10 + t)));
        ids.push_back(talkers.back()->JoinAsPlayer(host.Instance(), "Talker"));
        ASSERT_NE(ids.back(), 0u);
        auto entered =
            talkers.back()->Ask(wire::RequestOp::AddPlayerToGroup, host.Root(), ids.back());
        ASSERT_TRUE(entered && entered->result == DP_OK);
        talkers.back()->KeepAliveInBackground(true);  // they hear each other, and keep up
    }
    LatencyProbe busy;
    ASSERT_TRUE(busy.Start(host.Port(), host.Instance(), host.Root(), 4));
    auto start = Clock::now();
    long rssPeak = rssBefore;
    {
        const std::string padding(200, '.');  // outlives the threads below
        std::vector<std::jthread> threads;
        for (int t = 0; t < kTalkers; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < lines; ++i) {
                    talkers[t]->Send(
                        wire::ChatSend{ids[t], host.Root(), "s" + std::to_string(i) + padding});
                    // About 1000 lines/s each (a very busy room, for seconds) that every member
                    // hears; a quarter of that for the slower sanitized host, which would
                    // otherwise fall behind for all of them.
                    if (i % (kSanitizedBuild ? 1 : 4) == 0) {
                        std::this_thread::sleep_for(1ms);
                    }
                }
            });
        }
        while (Clock::now() - start < std::chrono::milliseconds(lines)) {  // as long as they talk
            rssPeak = std::max(rssPeak, host.RssKb());
            std::this_thread::sleep_for(50ms);
        }
    }
    auto dropped = recorder.DestroyedAt(slowPlayer);
    ASSERT_TRUE(WaitFor([&] { return recorder.DestroyedAt(slowPlayer).has_value(); }, 20s))
        << "the consumer that stopped reading was never dropped; the recorder heard "
        << recorder.CountFrom(ids[0]) << " of talker 0's lines\n"
        << host.Process().ErrorOutput();
    dropped = recorder.DestroyedAt(slowPlayer);
    auto loaded = busy.Stop();
    EXPECT_EQ(busy.Lost(), 0) << host.Process().ErrorOutput();

    for (int t = 0; t < kTalkers; ++t) {
        ASSERT_TRUE(WaitFor([&] { return recorder.CountFrom(ids[t]) >= std::size_t(lines); }, 20s));
        auto got = recorder.LinesFrom(ids[t]);
        std::vector<std::string> want;
        for (int i = 0; i < lines; ++i) {
            want.push_back("s" + std::to_string(i) + std::string(200, '.'));
        }
        EXPECT_TRUE(got == want) << "talker " << t << ": lines lost, doubled or reordered";
    }
    EXPECT_TRUE(recorder.Connected());
    EXPECT_TRUE(slow.ClosedWithin(5000ms)) << "the host kept the dropped socket";
    Figure("slow_consumer.dropped_after_ms",
           std::chrono::duration<double, std::milli>(*dropped - start).count(), "ms");
    Figure("slow_consumer.host_rss_peak_growth", static_cast<double>(rssPeak - rssBefore), "KiB");
    Figure("slow_consumer.others_p99_unloaded_ms", Quantile(unloaded, 0.99), "ms");
    Figure("slow_consumer.others_p99_loaded_ms", Quantile(loaded, 0.99), "ms");
    Figure("slow_consumer.others_p99_ratio", Quantile(loaded, 0.99) / Quantile(unloaded, 0.99),
           "x");
}

}  // namespace
}  // namespace parlix::robust
