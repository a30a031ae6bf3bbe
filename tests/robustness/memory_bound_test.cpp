// One bound on memory: a crowd of participants that never read (small receive windows, heartbeats
// kept up, so none is silent) while some of them chat fills the host's unsent backlogs. However
// many they are, the backlogs together stay within PARLIX_TOTAL_BACKLOG_LIMIT: the largest are
// dropped first, a participant that reads loses nothing, and the host's resident memory grows by
// at most the bound and a little more (measured against a host without this bound through
// PARLIX_SESSION_PEER; asserted with a generous margin).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/recorder.h"

namespace parlix::robust {
namespace {

constexpr std::size_t kMiB = 1 << 20;

TEST(MemoryBound, BacklogsTogetherStayWithinTheTotalAndTheLargestGoFirst) {
    // Pacing lifted, so that the backlogs fill within seconds, past what the sockets' own buffers
    // hold (a few MiB each, on loopback). Quick: a small total, lines of 100 bytes. Long: the
    // default total and empty lines, the most frames for the fewest bytes, enough that without
    // the total every sink would reach its own cap, all of them together.
    const bool longForm = TestScale().longForm;
    const std::size_t total = longForm ? 64 * kMiB : 16 * kMiB;
    const std::string text = longForm ? std::string() : std::string(100, '.');
    // Without resuming, so that nothing is kept for the sinks beside their backlogs: the bound
    // here is the backlogs' total alone.
    HostProcess host(FreePort(),
                     WithoutSourcePacing({{"PARLIX_TOTAL_BACKLOG_LIMIT", std::to_string(total)},
                                          {"PARLIX_RESUME_WINDOW", "0"}}));
    ASSERT_TRUE(host.Ready());
    Recorder reader(host.Port(), host.Instance(), host.Root());
    ASSERT_TRUE(reader.Ok());

    // 8 a source (the default cap), from 24 sources: with the host and the reader, a full
    // session. The first of each source's talks and reads; the other 7 never read.
    constexpr int kSources = 24;
    constexpr int kPerSource = 8;
    std::vector<std::unique_ptr<WirePeer>> talkers, sinks;
    std::vector<DPID> talkerIds;
    for (int i = 0; i < kSources * kPerSource; ++i) {
        auto peer = std::make_unique<WirePeer>();
        bool talker = i < kSources;
        if (!talker) {
            peer->receiveBuffer = 4096;
        }
        DPID id = EnterRoot(*peer, host, LoopbackSource(400 + i % kSources),
                            (talker ? "Talker" : "Sink") + std::to_string(i));
        ASSERT_NE(id, 0u) << "participant " << i << " could not join";
        // Alive all of them; the talkers also read (and discard) what they hear.
        peer->KeepAliveInBackground(talker);
        if (talker) {
            talkerIds.push_back(id);
            talkers.push_back(std::move(peer));
        } else {
            sinks.push_back(std::move(peer));
        }
    }
    std::this_thread::sleep_for(500ms);
    const long rssBefore = host.RssKb();

    const int lines = longForm ? 16000 : 2000;
    std::atomic<int> talking{kSources};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kSources; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i) {
                if (!talkers[t]->Send(
                        wire::ChatSend{talkerIds[t], host.Root(), std::to_string(i) + text})) {
                    break;
                }
            }
            --talking;
        });
    }
    // Bounded in time: the host takes the talkers' lines at its own pace.
    long rssPeak = rssBefore;
    auto start = Clock::now();
    while (talking > 0 && Clock::now() - start < 150s) {
        rssPeak = std::max(rssPeak, host.RssKb());
        std::this_thread::sleep_for(20ms);
    }
    threads.clear();
    bool allHeard = WaitFor(
        [&] {
            rssPeak = std::max(rssPeak, host.RssKb());
            for (DPID id : talkerIds) {
                if (reader.CountFrom(id) < static_cast<std::size_t>(lines)) {
                    return false;
                }
            }
            return true;
        },
        60s);
    int dropped = 0;
    for (auto& s : sinks) {
        dropped += s->ClosedWithin(50ms) ? 1 : 0;
    }
    const double growthMiB = static_cast<double>(rssPeak - rssBefore) / 1024.0;
    Figure("memory_bound.total_limit_mib", static_cast<double>(total) / static_cast<double>(kMiB),
           "MiB");
    Figure("memory_bound.host_rss_growth_mib", growthMiB, "MiB");
    Figure("memory_bound.sinks_dropped", dropped, "connections");
    Figure("memory_bound.seconds", std::chrono::duration<double>(Clock::now() - start).count(),
           "s");

    EXPECT_TRUE(host.Alive());
    EXPECT_TRUE(reader.Connected()) << "a participant that reads was dropped";
    EXPECT_TRUE(allHeard) << "lines lost for a participant that reads";
    std::vector<std::string> said;
    for (int i = 0; i < lines; ++i) {
        said.push_back(std::to_string(i) + text);
    }
    for (std::size_t t = 0; t < talkerIds.size(); ++t) {
        EXPECT_TRUE(reader.LinesFrom(talkerIds[t]) == said)
            << "talker " << t << ": lines lost, doubled or reordered";
    }
    EXPECT_EQ(dropped, static_cast<int>(sinks.size())) << "a sink past the total was kept";
    // Resident memory also holds what the allocator keeps, and the total counts each queued
    // frame's place at twice what it costs: a quarter more than the bound and a few MiB is
    // generous. (Sanitizers' allocators keep freed memory: measured there, not asserted.)
    const double boundMiB = static_cast<double>(total) / static_cast<double>(kMiB);
    if (!kSanitizedBuild) {
        EXPECT_LT(growthMiB, 1.25 * boundMiB + 4) << host.Process().ErrorOutput();
    }
}

}  // namespace
}  // namespace parlix::robust
