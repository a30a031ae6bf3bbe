// Connection rate per source: one address runs TLS handshakes as fast as it can, on 8 threads.
// The host paces its new connections before any TLS work and closes the rest without a word, so
// that the handshakes it completes are at most the rate's burst and rate, its processor time
// stays small, one line says so, and another address joins and is answered meanwhile.
// Figures: handshakes tried and completed per second, the host's share of a core.
// PARLIX_SESSION_PEER may name another build's host program, to measure an earlier version
// alike (its figures only).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"

namespace parlix::robust {
namespace {

constexpr double kRate = 5;    // the default PARLIX_CONNECTION_RATE, connections per second
constexpr double kBurst = 10;  // two seconds' worth

TEST(ConnectionRate, OneAddressHandshakingAsFastAsItCanIsPacedBeforeTls) {
    const bool thisBuild = std::getenv("PARLIX_SESSION_PEER") == nullptr;
    HostProcess host(FreePort());
    ASSERT_TRUE(host.Ready());
    const std::string attacker = LoopbackSource(400);
    const auto length = std::chrono::seconds(TestScale().Pick(5, 15));
    std::atomic<int> tried{0}, completed{0};
    std::atomic<bool> joinedMeanwhile{false};
    std::atomic<bool> answeredMeanwhile{false};
    const long cpuBefore = host.CpuMs();
    const auto start = Clock::now();
    const auto end = start + length;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int n = 0; n < 200000 && Clock::now() < end; ++n) {
                    WirePeer p;
                    p.keepAlive = false;
                    ++tried;
                    if (p.Connect(host.Port(), attacker)) {
                        ++completed;
                    }
                }
            });
        }
        // Another address, halfway through: it joins, and its request is answered.
        std::this_thread::sleep_for(length / 2);
        WirePeer other;
        DPID id = EnterRoot(other, host, LoopbackSource(401), "Other");
        joinedMeanwhile = id != 0;
        if (id != 0) {
            auto r = other.Ask(wire::RequestOp::SetPlayerName, 0, id, "Answered");
            answeredMeanwhile = r && r->result == DP_OK;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = static_cast<double>(host.CpuMs() - cpuBefore) / (1000 * seconds);
    Figure("connection_rate.tried_per_s", tried / seconds, "connections/s");
    Figure("connection_rate.handshakes_per_s", completed / seconds, "handshakes/s");
    Figure("connection_rate.host_cpu", cpu, "of one core");
    EXPECT_TRUE(joinedMeanwhile) << "another address was kept out";
    EXPECT_TRUE(answeredMeanwhile);
    EXPECT_TRUE(host.Alive());
    if (thisBuild) {
        EXPECT_LE(completed, kBurst + kRate * seconds + 1) << "handshakes past the rate";
        EXPECT_GT(completed, 0) << "the rate let nothing through";
        if (!kSanitizedBuild) {
            EXPECT_LT(cpu, 0.5) << "the host works for the connections it closes";
        }
        const std::string& log = host.Process().ErrorOutput();
        const std::string line =
            "closed a connection from " + attacker + ": over PARLIX_CONNECTION_RATE (5/s)";
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find(line), log.rfind(line)) << "reported more than once a minute";
    }
}

}  // namespace
}  // namespace parlix::robust
