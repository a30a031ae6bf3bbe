// Places are players: 8 connections from each of 25 addresses finish TLS and Hello, never create
// a player, and are opened again as soon as the host closes them (or every 14 s, just inside the
// handshake time-out). Meanwhile real joiners come one after another, each from an address of
// its own, join with a player and leave. Every one of them gets in, and the search answer counts
// the players alone and offers the session.
// Figures: the joiners that got in, their join times, the squatters' welcomed connections.
// PARLIX_SESSION_PEER may name another build's host program, to measure an earlier version
// alike (its figures only; the outcome is asserted for this build's host alone).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/recorder.h"

namespace parlix::robust {
namespace {

constexpr int kSquatSources = 25;
constexpr int kSquatsPerSource = 8;  // the default PARLIX_CONNECTIONS_PER_ADDRESS
constexpr auto kReopenAfter = 14s;

// The squatters, on a thread of their own: each slot holds one welcomed connection without a
// player, opened again when the host closes it or when it is kReopenAfter old.
class Squatters {
  public:
    Squatters(HostProcess& host, std::chrono::seconds length)
        : thread_([this, &host, length](std::stop_token stop) { Run(stop, host, length); }) {}
    // Squatting connections welcomed so far.
    int Opened() const { return opened_; }
    bool Started() const { return started_; }

  private:
    struct Slot {
        std::unique_ptr<WirePeer> peer;
        Clock::time_point openedAt;
    };
    void Run(std::stop_token stop, HostProcess& host, std::chrono::seconds length) {
        std::vector<Slot> slots(kSquatSources * kSquatsPerSource);
        const auto end = Clock::now() + length;
        while (!stop.stop_requested() && Clock::now() < end) {
            for (std::size_t i = 0; i < slots.size() && !stop.stop_requested(); ++i) {
                Slot& s = slots[i];
                bool alive = s.peer && !s.peer->ClosedWithin(1ms);
                if (alive && Clock::now() - s.openedAt < kReopenAfter) {
                    continue;
                }
                s.peer = std::make_unique<WirePeer>();
                s.peer->keepAlive = false;
                s.openedAt = Clock::now();
                const std::string source =
                    LoopbackSource(static_cast<unsigned>(900 + i / kSquatsPerSource));
                if (s.peer->Connect(host.Port(), source, "127.0.0.1") &&
                    s.peer->Join(host.Instance()) == JoinOutcome::Joined) {
                    ++opened_;
                }
            }
            started_ = true;
            std::this_thread::sleep_for(100ms);
        }
    }

    std::atomic<int> opened_{0};
    std::atomic<bool> started_{false};
    std::jthread thread_;
};

TEST(Places, ConnectionsThatNeverCreateAPlayerKeepNoJoinerOut) {
    const bool thisBuild = std::getenv("PARLIX_SESSION_PEER") == nullptr;
    const auto length = std::chrono::seconds(TestScale().Pick(12, 40));
    const int joiners = TestScale().Pick(16, 74);
    HostProcess host(FreePort());
    ASSERT_TRUE(host.Ready());
    Squatters squatters(host, length + 10s);
    ASSERT_TRUE(WaitFor([&] { return squatters.Started(); }, 30s));
    // They have all had their first go (the before build's session is full by now).
    std::this_thread::sleep_for(2s);

    std::vector<double> joinMs;
    int in = 0, tried = 0;
    std::uint32_t mostPlayersSeen = 0;
    bool answerAgreed = true;
    const auto start = Clock::now();
    for (int i = 0; i < joiners && Clock::now() - start < length; ++i) {
        ++tried;
        const auto t0 = Clock::now();
        WirePeer joiner;
        DPID player = 0;
        if (joiner.Connect(host.Port(), LoopbackSource(static_cast<unsigned>(1200 + i)))) {
            player = joiner.JoinAsPlayer(host.Instance(), "Joiner" + std::to_string(i));
        }
        if (player != 0) {
            ++in;
            joinMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            // The answer counts the players: the host's and this joiner's.
            auto answer = Discover(host.Port());
            if (answer) {
                mostPlayersSeen = std::max(mostPlayersSeen, answer->answer.currentPlayers);
                answerAgreed =
                    answerAgreed && answer->answer.currentPlayers == 2 && answer->answer.available;
            }
            joiner.LeaveInOrder();
        }
        std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(length) /
                                    joiners);
    }
    Figure("places.squatters.joiners_in", in, "joiners");
    Figure("places.squatters.joiners_tried", tried, "joiners");
    Figure("places.squatters.join_ms.p50", Quantile(joinMs, 0.5), "ms");
    Figure("places.squatters.join_ms.max", Quantile(joinMs, 1.0), "ms");
    Figure("places.squatters.reopened", squatters.Opened(), "connections");
    if (thisBuild) {
        EXPECT_EQ(in, tried) << "a joiner was kept out; the host said:\n"
                             << host.Process().ErrorOutput();
        EXPECT_TRUE(answerAgreed) << "the search answer did not count the players alone";
    }
    EXPECT_TRUE(host.Alive());
}

}  // namespace
}  // namespace parlix::robust
