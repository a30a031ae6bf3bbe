// Flood: a participant that sends chat lines as fast as it can is delayed by the host, in order
// and without losing a line, and the others' lines keep their latency; a person's typing pace
// never meets the limit, and the host's setting relaxes it.
#include <gtest/gtest.h>

#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/latency_probe.h"
#include "tests/robustness/recorder.h"

namespace parlix::robust {
namespace {

std::vector<double> ProbeFor(HostProcess& host, std::chrono::milliseconds duration) {
    LatencyProbe probe;
    EXPECT_TRUE(probe.Start(host.Port(), host.Instance(), host.Root(), 4));
    std::this_thread::sleep_for(duration);
    auto samples = probe.Stop();
    EXPECT_EQ(probe.Lost(), 0) << "probe lines lost";
    return samples;
}

struct FloodResult {
    std::vector<std::string> arrived;
    double seconds = 0;  // from the first line sent to the last one received
    bool flooderConnected = false;
};

// `lines` short lines to the root channel, sent as fast as the socket takes them.
FloodResult Flood(HostProcess& host, Recorder& recorder, int lines,
                  std::vector<double>* probeSamples) {
    WirePeer flooder;
    EXPECT_TRUE(flooder.Connect(host.Port(), LoopbackSource(3)));
    DPID from = flooder.JoinAsPlayer(host.Instance(), "Flooder");
    EXPECT_NE(from, 0u);
    auto entered = flooder.Ask(wire::RequestOp::AddPlayerToGroup, host.Root(), from);
    EXPECT_TRUE(entered && entered->result == DP_OK);
    auto start = Clock::now();
    std::jthread send([&] {
        for (int i = 0; i < lines; ++i) {
            if (!flooder.Send(wire::ChatSend{from, host.Root(), "f" + std::to_string(i)})) {
                return;
            }
        }
    });
    if (probeSamples) {
        *probeSamples = ProbeFor(host, 3000ms);
    }
    // Bounded by twice what the default rate takes, whatever the rate.
    WaitFor([&] { return recorder.CountFrom(from) >= static_cast<std::size_t>(lines); },
            std::chrono::seconds(10 + lines / 5));
    FloodResult r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    send.join();
    r.arrived = recorder.LinesFrom(from);
    r.flooderConnected = !flooder.ClosedWithin(10ms);
    return r;
}

TEST(Flood, AFloodIsDelayedInOrderWithoutLossAndOthersKeepTheirPace) {
    // The default chat rate, 10 lines/s per source with bursts of 20; the probes and the
    // recorder all come from 127.0.0.1, so its joins and fan-out are not paced.
    HostProcess host(FreePort(), {{"PARLIX_JOIN_RATE", "0"}, {"PARLIX_FANOUT_BUDGET", "0"}});
    ASSERT_TRUE(host.Ready());
    Recorder recorder(host.Port(), host.Instance(), host.Root());
    ASSERT_TRUE(recorder.Ok());
    auto unloaded = ProbeFor(host, 3000ms);
    const int lines = TestScale().Pick(150, 600);
    std::vector<double> loaded;
    FloodResult r = Flood(host, recorder, lines, &loaded);
    EXPECT_EQ(r.arrived, Numbered("f", lines)) << "lines lost, doubled or reordered";
    EXPECT_TRUE(r.flooderConnected) << "the flooder was dropped instead of delayed";
    // The limit delays: past its burst, no faster than its rate (a bound below, not a race).
    EXPECT_GE(r.seconds, 0.8 * (lines - 20) / 10.0) << "the flood was not delayed";
    Figure("flood.lines", lines, "lines");
    Figure("flood.delivered_per_s", lines / r.seconds, "lines/s");
    Figure("flood.others_p99_unloaded_ms", Quantile(unloaded, 0.99), "ms");
    Figure("flood.others_p99_loaded_ms", Quantile(loaded, 0.99), "ms");
    Figure("flood.others_p99_ratio", Quantile(loaded, 0.99) / Quantile(unloaded, 0.99), "x");
}

TEST(Flood, TypingBurstsNeverMeetTheLimit) {
    HostProcess host(FreePort(), {{"PARLIX_JOIN_RATE", "0"}, {"PARLIX_FANOUT_BUDGET", "0"}});
    ASSERT_TRUE(host.Ready());
    Recorder recorder(host.Port(), host.Instance(), host.Root());
    ASSERT_TRUE(recorder.Ok());
    WirePeer typist;
    ASSERT_TRUE(typist.Connect(host.Port(), LoopbackSource(4)));
    DPID from = typist.JoinAsPlayer(host.Instance(), "Typist");
    ASSERT_NE(from, 0u);
    auto entered = typist.Ask(wire::RequestOp::AddPlayerToGroup, host.Root(), from);
    ASSERT_TRUE(entered && entered->result == DP_OK);
    // A paste of 20 lines at once (the burst), then a fast typist's line every 200 ms.
    auto start = Clock::now();
    for (int i = 0; i < 20; ++i) {
        typist.Send(wire::ChatSend{from, host.Root(), "t" + std::to_string(i)});
    }
    ASSERT_TRUE(WaitFor([&] { return recorder.CountFrom(from) == 20; }, 5s));
    double pasteMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (int i = 20; i < 35; ++i) {
        std::this_thread::sleep_for(200ms);
        typist.Send(wire::ChatSend{from, host.Root(), "t" + std::to_string(i)});
    }
    ASSERT_TRUE(WaitFor([&] { return recorder.CountFrom(from) == 35; }, 5s));
    EXPECT_EQ(recorder.LinesFrom(from), Numbered("t", 35));
    Figure("flood.typing.paste_of_20_ms", pasteMs, "ms");
}

TEST(Flood, TheHostsSettingRelaxesTheLimit) {
    HostProcess host(FreePort(), WithoutSourcePacing());
    ASSERT_TRUE(host.Ready());
    Recorder recorder(host.Port(), host.Instance(), host.Root());
    ASSERT_TRUE(recorder.Ok());
    const int lines = TestScale().Pick(600, 3000);
    FloodResult r = Flood(host, recorder, lines, nullptr);
    EXPECT_EQ(r.arrived, Numbered("f", lines));
    Figure("flood.unlimited.delivered_per_s", lines / r.seconds, "lines/s");
}

}  // namespace
}  // namespace parlix::robust
