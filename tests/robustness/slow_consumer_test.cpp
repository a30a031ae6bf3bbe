// Slow consumer: a participant that stays connected (it sends heartbeats) but stops reading is
// dropped once its unsent backlog passes the cap; the others lose nothing, in order, and their
// latency meanwhile is measured against the unloaded figure. The host's memory stays bounded.
// Also with frames shared among many queues: the others get every line intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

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

// Line `i` of talker `t`: its own number, then a body whose length and letter vary with `i`, so
// that frames of every size up to most of the largest cross the host's write rounds at every
// offset, and a line that arrives torn, spliced or from another frame's bytes shows.
std::string SharedLine(int t, int i) {
    const std::size_t body = 16 + static_cast<std::size_t>(i) * 37 % 230;
    return "t" + std::to_string(t) + "-" + std::to_string(i) + ":" +
           std::string(body, static_cast<char>('a' + i % 26));
}

// Every chat line is encoded once and its bytes are shared by every recipient's queue. A reader
// that stops holds a backlog of them and is dropped at its cap (the host says why); several
// readers that keep up get every line of every talker, in order and intact; and once warm, the
// host's memory does not grow with the bytes that pass through it.
TEST(SlowConsumer, DroppedWhileHoldingSharedFramesThatTheOthersReceiveIntact) {
    constexpr std::size_t kBacklogCap = 262144;
    HostProcess host(FreePort(),
                     WithoutSourcePacing({{"PARLIX_BACKLOG_LIMIT", std::to_string(kBacklogCap)}}));
    ASSERT_TRUE(host.Ready());
    constexpr int kReaders = 3;
    std::vector<std::unique_ptr<Recorder>> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.push_back(std::make_unique<Recorder>(host.Port(), host.Instance(), host.Root()));
        ASSERT_TRUE(readers.back()->Ok());
    }
    WirePeer slow;
    slow.receiveBuffer = 4096;
    ASSERT_TRUE(slow.Connect(host.Port(), LoopbackSource(5)));
    const DPID slowPlayer = slow.JoinAsPlayer(host.Instance(), "Slow");
    ASSERT_NE(slowPlayer, 0u);
    auto entered = slow.Ask(wire::RequestOp::AddPlayerToGroup, host.Root(), slowPlayer);
    ASSERT_TRUE(entered && entered->result == DP_OK);
    slow.KeepAliveInBackground();  // alive, but never reads again

    constexpr int kTalkers = 3;
    // Some 5 MB (quick) or 14 MB (long) of lines to each reader: well past what the sockets'
    // buffers take in for the one that stopped, so that its backlog reaches the cap.
    const int lines = TestScale().Pick(12000, 30000);
    std::vector<std::unique_ptr<WirePeer>> talkers;
    std::vector<DPID> ids;
    for (int t = 0; t < kTalkers; ++t) {
        talkers.push_back(std::make_unique<WirePeer>());
        ASSERT_TRUE(talkers.back()->Connect(host.Port(), LoopbackSource(10 + t)));
        ids.push_back(talkers.back()->JoinAsPlayer(host.Instance(), "Talker"));
        ASSERT_NE(ids.back(), 0u);
        auto in = talkers.back()->Ask(wire::RequestOp::AddPlayerToGroup, host.Root(), ids.back());
        ASSERT_TRUE(in && in->result == DP_OK);
        talkers.back()->KeepAliveInBackground(true);  // they hear each other, and keep up
    }

    // The host warms up over the first quarter of the lines (the slow reader fills its cap and
    // goes meanwhile); from then on its memory is watched while the rest pass.
    std::vector<std::atomic<int>> sent(kTalkers);
    std::atomic<int> finished{0};
    long warmRss = 0, peakRss = 0;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kTalkers; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < lines && talkers[t]->Send(wire::ChatSend{ids[t], host.Root(),
                                                                             SharedLine(t, i)});
                     ++i) {
                    sent[t] = i + 1;
                    // A busy room that the readers keep up with, on a loaded machine too.
                    if (i % (kSanitizedBuild ? 1 : 4) == 0) {
                        std::this_thread::sleep_for(1ms);
                    }
                }
                ++finished;
            });
        }
        const auto warm = [&] {
            return finished == kTalkers ||
                   std::all_of(sent.begin(), sent.end(),
                               [&](const auto& n) { return n >= lines / 4; });
        };
        const auto deadline = Clock::now() + 120s;  // the talkers end by themselves long before
        // The host's own player hears every line too: its output is read on, so that its queue
        // does not fill behind a full pipe.
        while (!warm() && Clock::now() < deadline) {
            host.Drain();
            std::this_thread::sleep_for(20ms);
        }
        warmRss = peakRss = host.RssKb();
        while (finished < kTalkers && Clock::now() < deadline) {
            host.Drain();
            peakRss = std::max(peakRss, host.RssKb());
            std::this_thread::sleep_for(20ms);
        }
    }
    for (int t = 0; t < kTalkers; ++t) {
        ASSERT_EQ(sent[t], lines) << "talker " << t << " could not send every line";
    }

    ASSERT_TRUE(WaitFor([&] { return readers[0]->DestroyedAt(slowPlayer).has_value(); }, 20s))
        << "the reader that stopped was never dropped\n"
        << host.Process().ErrorOutput();
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::string& said = host.Process().ErrorOutput();
            return said.find("dropped player " + std::to_string(slowPlayer)) != std::string::npos &&
                   said.find("backlog") != std::string::npos;
        },
        5s))
        << "not dropped for its backlog:\n"
        << host.Process().ErrorOutput();
    EXPECT_TRUE(slow.ClosedWithin(5000ms)) << "the host kept the dropped socket";

    for (int r = 0; r < kReaders; ++r) {
        for (int t = 0; t < kTalkers; ++t) {
            SCOPED_TRACE("reader " + std::to_string(r) + ", talker " + std::to_string(t));
            ASSERT_TRUE(
                WaitFor([&] { return readers[r]->CountFrom(ids[t]) >= std::size_t(lines); }, 20s))
                << readers[r]->CountFrom(ids[t]) << " of " << lines << " lines arrived";
            const std::vector<std::string> got = readers[r]->LinesFrom(ids[t]);
            int wrong = 0, firstWrong = -1;
            for (int i = 0; i < lines; ++i) {
                if (got[static_cast<std::size_t>(i)] != SharedLine(t, i) && wrong++ == 0) {
                    firstWrong = i;
                }
            }
            EXPECT_EQ(wrong, 0) << "lines lost, doubled, reordered or torn from line "
                                << firstWrong;
            EXPECT_EQ(got.size(), std::size_t(lines)) << "lines doubled";
        }
        EXPECT_TRUE(readers[r]->Connected()) << "reader " << r << " was dropped";
    }

    const long growth = peakRss - warmRss;
    Figure("slow_consumer.shared_frames.host_rss_growth_after_warm", static_cast<double>(growth),
           "KiB");
    if (kFreedMemoryReturns) {
        // Three quarters of the lines passed (several MB to each reader) meanwhile: a host that
        // kept any share of them, or of the dropped reader's backlog, would grow with them.
        EXPECT_LT(growth, 4096) << "KiB of growth while the lines passed, from " << warmRss;
    }
}

}  // namespace
}  // namespace parlix::robust
