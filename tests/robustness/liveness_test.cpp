// Liveness, across network namespaces the test makes for itself: a participant killed with
// SIGKILL is announced as removed and destroyed; one that goes silent (SIGSTOP, or its packets
// dropped by nftables) is found within the heartbeat time-out; a host that goes silent or dies
// gives each participant DPSYS_SESSIONLOST exactly once. The times are figures; what is asserted
// is that each is announced at all, in order, and once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "session/connection/connection.h"
#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/netns.h"
#include "tests/robustness/recorder.h"
#include "tests/support/peer_process.h"

namespace parlix::robust {
namespace {

// The service's bound, and a margin.
constexpr auto kSilenceFoundWithin = session::kSilentPeerFoundWithin + 3s;

class Liveness : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = NamespacesUnavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ns_ = std::make_unique<Namespaces>(2);
        ASSERT_TRUE(ns_->Ok()) << ns_->Error();
        port_ = FreePort();
        HostOptions options;
        options.prefix = ns_->Prefix(0);
        options.bind = "0.0.0.0";
        options.discover = false;
        // Without resuming: a participant whose link fails leaves at once, which is what these
        // tests time.
        host_ = std::make_unique<HostProcess>(
            port_, std::map<std::string, std::string>{{"PARLIX_RESUME_WINDOW", "0"}}, options);
        ASSERT_TRUE(host_->Ready());
    }

    // The participant searches at HostAddress(ns), the host's end of its own link.
    std::unique_ptr<PeerProcess> Join(const std::string& name, int ns) {
        auto p = std::make_unique<PeerProcess>(
            "join", name,
            std::map<std::string, std::string>{{"PARLIX_PORT", std::to_string(port_)},
                                               {"PARLIX_SEARCH", ns_->HostAddress(ns)}},
            ns_->Prefix(ns));
        // A fatal assertion cannot be used in a function that returns a value, so this only
        // records the failure; the tests assert Ready() again before they use the process.
        EXPECT_TRUE(p->Ready()) << name << " could not join";
        return p;
    }

    // Waits for the host's own queue to show `line`; when it did, or nothing.
    std::optional<Clock::time_point> HostSees(const std::string& line,
                                              std::chrono::milliseconds wait) {
        // Events may hand back other lines too, so each is compared whole. The time is taken once
        // the events have come back, so it includes the time spent collecting them.
        for (auto& l : host_->Events(wait, line)) {
            if (l == line) {
                return Clock::now();
            }
        }
        return std::nullopt;
    }

    static double Ms(Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    }

    // Members are destroyed in reverse order, so host_ goes before the namespaces it runs in. Keep
    // ns_ declared first.
    std::unique_ptr<Namespaces> ns_;
    std::uint16_t port_ = 0;
    std::unique_ptr<HostProcess> host_;
};

// The kernel closes a killed process's sockets, so the host can learn of this death from the
// connection itself, without waiting for missing heartbeats.
TEST_F(Liveness, AKilledParticipantIsAnnouncedAsRemovedAndDestroyed) {
    auto victim = Join("Victim", 1);
    auto witness = Join("Witness", 2);
    ASSERT_TRUE(victim->Ready() && witness->Ready());
    std::string id = std::to_string(victim->Player());
    // The group comes before the player: player 7 leaving root 1 would read "delete 1 7".
    std::string removed = "delete " + std::to_string(victim->Root()) + " " + id;
    auto start = Clock::now();
    victim->Signal(SIGKILL);
    auto hostSaw = HostSees("destroy player " + id, 10s);
    auto witnessRemoved = witness->WaitForLine(removed, 10s);
    auto witnessDestroyed = witness->WaitForLine("destroy player " + id, 10s);
    ASSERT_TRUE(hostSaw.has_value()) << "the host never announced the killed participant";
    ASSERT_TRUE(witnessRemoved && witnessDestroyed) << "the witness never heard";
    EXPECT_LE(*witnessRemoved, *witnessDestroyed) << "destroyed before being removed";
    EXPECT_EQ(witness->Count("destroy player " + id), 1);
    Figure("liveness.sigkill.host_announces_ms", Ms(start, *hostSaw), "ms");
    Figure("liveness.sigkill.witness_destroyed_ms", Ms(start, *witnessDestroyed), "ms");
}

TEST_F(Liveness, AStoppedParticipantIsFoundWithinTheHeartbeatTimeOut) {
    auto sleeper = Join("Sleeper", 1);
    auto witness = Join("Witness", 2);
    ASSERT_TRUE(sleeper->Ready() && witness->Ready());
    std::string id = std::to_string(sleeper->Player());
    auto start = Clock::now();
    // A stopped process keeps its sockets open and its kernel still acknowledges data, so no close
    // reaches the host; only the missing heartbeats tell.
    sleeper->Signal(SIGSTOP);
    auto witnessDestroyed = witness->WaitForLine("destroy player " + id, kSilenceFoundWithin);
    ASSERT_TRUE(witnessDestroyed.has_value()) << "a stopped participant was never found";
    Figure("liveness.sigstop.announced_ms", Ms(start, *witnessDestroyed), "ms");
    // Whoever runs the host learns why it dropped a player (its report may follow the
    // announcement by a moment).
    const std::string why =
        "dropped player " + id + " (" + ns_->Address(1) + "): silent past the heartbeat time-out";
    // The result is not checked here: the expectation below looks again and prints the whole error
    // output when the reason is missing.
    WaitFor([&] { return host_->Process().ErrorOutput().find(why) != std::string::npos; }, 5s);
    EXPECT_THAT(host_->Process().ErrorOutput(), ::testing::HasSubstr(why))
        << "the sleeper: " << sleeper->Describe();
    // Woken again, it learns that it has lost the session, once.
    sleeper->Signal(SIGCONT);
    EXPECT_TRUE(sleeper->WaitForLine("lost", 10s).has_value()) << sleeper->Describe();
    // Leaves time for a second "lost" to show up; counting straight after the first could not
    // catch a repeat.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(sleeper->Count("lost"), 1);
}

TEST_F(Liveness, AParticipantWhosePacketsAreDroppedIsFoundAndLosesTheSession) {
    if (std::system("command -v nft >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "nftables (nft) is not installed";
    }
    // The participant to be cut is alone in namespace 2 and the witness in 1, so the rules below
    // leave the witness's link to the host untouched.
    auto cut = Join("Cut", 2);
    auto witness = Join("Witness", 1);
    ASSERT_TRUE(cut->Ready() && witness->Ready());
    std::string id = std::to_string(cut->Player());
    // The clock starts before the nft commands, so both figures include the time these take to
    // run.
    auto start = Clock::now();
    // Everything into and out of namespace 2 is dropped: a partition, not a close.
    ASSERT_TRUE(ns_->Run(2, "nft add table inet cut"));
    // Run passes its text through a shell: the single quotes keep the semicolons inside the braces
    // from ending the command.
    ASSERT_TRUE(ns_->Run(2,
                         "nft add chain inet cut in '{ type filter hook input priority 0; "
                         "policy drop; }'"));
    ASSERT_TRUE(ns_->Run(2,
                         "nft add chain inet cut out '{ type filter hook output priority 0; "
                         "policy drop; }'"));
    // No close or reset can cross the cut, so host and participant must each find the silence by
    // themselves. Both run out at about the same time, although the waits here follow one another.
    auto witnessDestroyed = witness->WaitForLine("destroy player " + id, kSilenceFoundWithin);
    auto lost = cut->WaitForLine("lost", kSilenceFoundWithin);
    ASSERT_TRUE(witnessDestroyed.has_value()) << "the partitioned participant was never found";
    ASSERT_TRUE(lost.has_value()) << "the partitioned participant never lost the session";
    Figure("liveness.partition.host_announces_ms", Ms(start, *witnessDestroyed), "ms");
    Figure("liveness.partition.participant_lost_ms", Ms(start, *lost), "ms");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(cut->Count("lost"), 1);
}

TEST_F(Liveness, AStoppedHostIsLostOnceByEveryParticipant) {
    auto a = Join("A", 1);
    auto b = Join("B", 2);
    ASSERT_TRUE(a->Ready() && b->Ready());
    auto start = Clock::now();
    kill(host_->Pid(), SIGSTOP);
    auto lostA = a->WaitForLine("lost", kSilenceFoundWithin);
    auto lostB = b->WaitForLine("lost", kSilenceFoundWithin);
    // Woken before the assertion, which leaves the test when it fails, so that teardown does not
    // meet a host that is still stopped.
    kill(host_->Pid(), SIGCONT);
    ASSERT_TRUE(lostA && lostB) << "a silent host was never noticed";
    // The figure is the later of the two, the time until everyone knew.
    Figure("liveness.host_stopped.lost_ms", Ms(start, std::max(*lostA, *lostB)), "ms");
    // The host is running again by now; the pause gives anything it still sends the chance to
    // cause a second "lost".
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(a->Count("lost"), 1);
    EXPECT_EQ(b->Count("lost"), 1);
}

// Unlike a stopped host, a killed one has its connections closed by the kernel, so the wait is a
// plain 10 s and not the silence bound.
TEST_F(Liveness, AKilledHostIsLostOnceByEveryParticipant) {
    auto a = Join("A", 1);
    auto b = Join("B", 2);
    ASSERT_TRUE(a->Ready() && b->Ready());
    auto start = Clock::now();
    kill(host_->Pid(), SIGKILL);
    auto lostA = a->WaitForLine("lost", 10s);
    auto lostB = b->WaitForLine("lost", 10s);
    ASSERT_TRUE(lostA && lostB);
    Figure("liveness.host_killed.lost_ms", Ms(start, std::max(*lostA, *lostB)), "ms");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(a->Count("lost"), 1);
    EXPECT_EQ(b->Count("lost"), 1);
}

}  // namespace
}  // namespace parlix::robust
