// Sessions across processes (the parlix-session-peer helper): two processes share a session
// through IDirectPlay4A alone; a client killed with SIGKILL or stopped is announced as removed
// and destroyed; a killed host gives each client DPSYS_SESSIONLOST once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "session/connection/connection.h"
#include "tests/robustness/figures.h"
#include "tests/session/session_fixture.h"
#include "tests/support/peer_process.h"

namespace parlix::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts peers as child processes, steers them with text commands and signals, and reads what
// happened from their output lines or from the message queues of peers living in the test process.
// Each test first takes the messages of the setup, so that what follows can only come from the
// fault. The times taken are printed for information and not checked.
double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

class ProcessFaultTest : public ::testing::Test {
  protected:
    // The peers in child processes read the environment; those of this process are handed the
    // same settings.
    session::Settings settings_ = OwnPortSettings(UseOwnPortInChildren());
};

TEST_F(ProcessFaultTest, TwoProcessesShareASession) {
    PeerProcess host("host", "Admin");
    // The host must be ready before the client starts, since the client joins the host's session.
    ASSERT_TRUE(host.Ready());
    PeerProcess client("join", "Newbie");
    ASSERT_TRUE(client.Ready());
    const DPID hostPlayer = host.Player(), clientPlayer = client.Player(), root = host.Root();
    EXPECT_EQ(root, client.Root());
    EXPECT_EQ(client.NextLine(2s),
              "add " + std::to_string(root) + " " + std::to_string(clientPlayer));
    EXPECT_TRUE(host.NextLineStartingWith(
        "add " + std::to_string(root) + " " + std::to_string(clientPlayer), 2s));

    client.Command("say hello host");
    EXPECT_EQ(host.NextLineStartingWith("chat", 2s),
              "chat " + std::to_string(clientPlayer) + " hello host");
    host.Command("all hello everyone");
    EXPECT_EQ(client.NextLineStartingWith("chat", 2s),
              "chat " + std::to_string(hostPlayer) + " hello everyone");
    client.Command("rename Nobody");
    EXPECT_EQ(host.NextLineStartingWith("name", 2s),
              "name " + std::to_string(clientPlayer) + " Nobody");
    // The command the host used successfully above is refused when a client gives it.
    client.Command("all not allowed");
    EXPECT_EQ(client.NextLineStartingWith("refused", 2s), "refused all");

    host.Command("quit");
    EXPECT_EQ(host.Wait(5s), 0);
    EXPECT_EQ(client.NextLineStartingWith("lost", 3s), "lost");
    client.Command("quit");
    EXPECT_EQ(client.Wait(5s), 0);
    // Counted once the client has exited and can print nothing more.
    EXPECT_EQ(client.Count("lost"), 1);
}

TEST_F(ProcessFaultTest, KilledOrStoppedClientIsAnnouncedToTheOthers) {
    // Without resuming: a stopped participant's place ends with its link, as a killed one's.
    settings_.resumeWindow = 0;
    Peer host{settings_};
    host.Host();
    host.Drain();
    for (int sig : {SIGKILL, SIGSTOP}) {
        PeerProcess client("join", "Victim");
        ASSERT_TRUE(client.Ready());
        const DPID player = client.Player(), root = client.Root();
        EXPECT_THAT(host.Take(2),
                    ::testing::ElementsAre(Created(DPPLAYERTYPE_PLAYER, player, "Victim"),
                                           Added(root, player)));
        auto start = Clock::now();
        client.Signal(sig);
        // A stopped one is found by the heartbeat time-out.
        auto gone = host.Take(2, session::kSilentPeerFoundWithin + 3s);
        auto took = Clock::now() - start;
        EXPECT_THAT(gone, ::testing::ElementsAre(Removed(root, player),
                                                 Destroyed(DPPLAYERTYPE_PLAYER, player)))
            << strsignal(sig);
        std::printf("%s client announced after %.0f ms\n", strsignal(sig), Ms(took));
        EXPECT_THAT(host.Members(root), ::testing::ElementsAre(host.player));
    }
}

TEST_F(ProcessFaultTest, KilledHostGivesEachClientSessionLostOnce) {
    PeerProcess host("host", "Admin");
    ASSERT_TRUE(host.Ready());
    Peer a{settings_};
    a.Join("A");
    Peer b{settings_};
    b.Join("B");
    EXPECT_EQ(a.Take(3).size(), 3u);  // its own addition, then b's creation and addition
    EXPECT_EQ(b.Take(1).size(), 1u);
    auto start = Clock::now();
    host.Signal(SIGKILL);
    host.Wait(5s);
    for (Peer* p : {&a, &b}) {
        EXPECT_THAT(p->Take(1), ::testing::ElementsAre(Lost()));
    }
    // With resuming on, each client tries to come back and meets a port nobody accepts on.
    robust::Figure("killed_host_noticed", Ms(Clock::now() - start), "ms");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(a.Drain().empty());
    EXPECT_TRUE(b.Drain().empty());
    EXPECT_TRUE(FAILED(a.Say(a.root, "anyone?")));
}

}  // namespace
}  // namespace parlix::test
