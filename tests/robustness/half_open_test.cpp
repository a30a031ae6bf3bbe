// Half-open and slow connections: hundreds of sockets that connect and say nothing (before TLS, or
// after its handshake), or drip one byte every few seconds, take no player place, are closed by
// the handshake time-out, and never keep a real joiner out, even while new ones keep arriving; the
// host's descriptors come back.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "session/host/host_server.h"
#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/real_joiner.h"
#include "tests/robustness/recorder.h"

namespace parlix::robust {
namespace {

struct Occupancy {
    std::uint32_t current = 0;
    bool available = false;
};

Occupancy Ask(std::uint16_t port) {
    auto a = Discover(port);
    return a ? Occupancy{a->answer.currentPlayers, a->answer.available} : Occupancy{};
}

// Joins through the real service; the time it took, or a negative value when it failed.
double TimedRealJoin(RealPeer& peer) {
    auto start = Clock::now();
    if (peer.TryJoin() != DP_OK) {
        return -1;
    }
    std::string name = "Newbie";
    DPNAME dn{kDpNameSize, 0, name.data(), name.data()};
    if (peer.dp->CreatePlayer(&peer.player, &dn, nullptr, nullptr, 0, 0) != DP_OK) {
        return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(HalfOpen, SilentAndDrippingSocketsTakeNoPlaceAndNeverKeepAJoinerOut) {
    const int silent = TestScale().Pick(300, 1000);
    const int dripping = TestScale().Pick(40, 200);
    HostProcess host(FreePort());
    ASSERT_TRUE(host.Ready());
    std::this_thread::sleep_for(200ms);
    const long baseFds = host.Fds();

    // One unjoined participant each from many machines (and a crowd from one machine, which
    // its per-address limit turns away at once). Half the silent ones never start TLS, the
    // others fall silent once its handshake is done; the drippers are in TLS.
    std::vector<WirePeer> sockets(static_cast<std::size_t>(silent + dripping + 50));
    auto opened = Clock::now();
    for (int i = 0; i < silent + dripping; ++i) {
        auto& s = sockets[static_cast<std::size_t>(i)];
        s.keepAlive = false;
        const std::string source = LoopbackSource(static_cast<unsigned>(i));
        if (i < silent && i % 2 == 0) {
            ASSERT_TRUE(s.ConnectBare(host.Port(), source));
        } else {
            ASSERT_TRUE(s.Connect(host.Port(), source));
        }
    }
    for (std::size_t i = sockets.size() - 50; i < sockets.size(); ++i) {
        auto& s = sockets[i];
        s.keepAlive = false;
        s.ConnectBare(host.Port(), "127.0.0.9");
    }
    // The drippers send a Hello one byte at a time (a TLS record each), a byte every two
    // seconds.
    const wire::Bytes hello = wire::EncodeFrame(wire::Hello{wire::kVersion, kApp, host.Instance()});
    std::atomic<bool> stop{false};
    std::jthread drip([&] {
        for (std::size_t b = 0; b < hello.size() && !stop; ++b) {
            for (int i = silent; i < silent + dripping; ++i) {
                sockets[static_cast<std::size_t>(i)].SendBytes({&hello[b], 1});
            }
            for (int t = 0; t < 20 && !stop; ++t) {
                std::this_thread::sleep_for(100ms);
            }
        }
    });

    // A real joiner gets in meanwhile, and only it takes a place.
    RealPeer joiner{SearchOnLoopback(host.Port())};
    double joinMs = TimedRealJoin(joiner);
    ASSERT_GE(joinMs, 0) << "a real joiner was kept out";
    Figure("half_open.real_join_ms", joinMs, "ms");
    Occupancy o = Ask(host.Port());
    EXPECT_EQ(o.current, 2u) << "half-open sockets took places";
    EXPECT_TRUE(o.available);

    // Every one of them is closed by the handshake time-out, the drippers too although their
    // bytes keep coming.
    int closed = 0;
    double lastClose = 0;
    for (auto& s : sockets) {
        if (s.ClosedWithin(std::chrono::duration_cast<std::chrono::milliseconds>(
                opened + session::kHandshakeTimeout + 4s - Clock::now()))) {
            ++closed;
            lastClose = std::chrono::duration<double, std::milli>(Clock::now() - opened).count();
        }
    }
    stop = true;
    EXPECT_EQ(closed, static_cast<int>(sockets.size())) << "some were never closed";
    Figure("half_open.all_closed_after_ms", lastClose, "ms");
    sockets.clear();
    // The joiner's connection and nothing more, once the host has closed its ends.
    EXPECT_TRUE(WaitFor([&] { return host.Fds() <= baseFds + 1; }, 10s))
        << host.Fds() << " descriptors, " << baseFds << " before";
    Figure("half_open.host_fds_above_baseline", static_cast<double>(host.Fds() - baseFds), "fds");

    // The joiner is still in the session and hears the host.
    ASSERT_EQ(joiner.dp->AddPlayerToGroup(host.Root(), joiner.player), DP_OK);
    host.Command("say still-here");
    bool heard = false;
    for (const Msg& m : joiner.Take(3)) {
        heard = heard || (m.type == DPSYS_CHAT && m.text == "still-here");
    }
    EXPECT_TRUE(heard);
}

TEST(HalfOpen, AJoinerGetsInWhileNewSilentSocketsKeepArriving) {
    HostProcess host(FreePort());
    ASSERT_TRUE(host.Ready());
    std::atomic<bool> stop{false};
    std::atomic<int> attempts{0};
    // Far more connections than the handshake cap, from ever new machines, for as long as the
    // joins take (bounded in count and time).
    std::jthread flood([&] {
        std::deque<WirePeer> open;
        auto until = Clock::now() + 20s;
        for (unsigned i = 0; !stop && i < 20000 && Clock::now() < until; ++i) {
            WirePeer s;
            s.keepAlive = false;
            if (s.ConnectBare(host.Port(), LoopbackSource(i % 5000))) {
                open.push_back(std::move(s));
            }
            if (open.size() > 400) {
                open.pop_front();
            }
            ++attempts;
        }
    });
    while (attempts < 200) {
        std::this_thread::sleep_for(10ms);
    }
    std::vector<double> joins;
    for (int i = 0; i < TestScale().Pick(5, 20); ++i) {
        RealPeer joiner{SearchOnLoopback(host.Port())};
        double ms = TimedRealJoin(joiner);
        ASSERT_GE(ms, 0) << "join " << i << " was kept out by the flood; the host said:\n"
                         << host.Process().ErrorOutput();
        joins.push_back(ms);
    }
    stop = true;
    flood.join();
    Figure("half_open.flood.connect_attempts", attempts, "connections");
    Figure("half_open.flood.real_join_ms.max", Quantile(joins, 1.0), "ms");
    EXPECT_TRUE(host.Alive());
}

// Participants that complete the handshake but never create a player take no place: with 199 of
// them, from many machines, the session still shows one player and is available, a real joiner
// gets in at once, and each of them is closed once its time to ask for a player has passed.
TEST(HalfOpen, JoinsThatNeverCreateAPlayerTakeNoPlace) {
    HostProcess host(FreePort());
    ASSERT_TRUE(host.Ready());
    std::vector<WirePeer> squatters(199);
    int joined = 0;
    for (unsigned i = 0; i < squatters.size(); ++i) {
        ASSERT_TRUE(squatters[i].Connect(host.Port(), LoopbackSource(i)));
        squatters[i].KeepAliveInBackground();
        joined += squatters[i].Join(host.Instance()) == JoinOutcome::Joined;
    }
    const auto welcomed = Clock::now();
    EXPECT_EQ(joined, 199);
    Occupancy o = Ask(host.Port());
    EXPECT_EQ(o.current, 1u);
    EXPECT_TRUE(o.available);
    RealPeer joiner{SearchOnLoopback(host.Port())};
    double ms = TimedRealJoin(joiner);
    ASSERT_GE(ms, 0) << "player-less joins kept a joiner out";
    Figure("half_open.playerless.real_join_ms", ms, "ms");
    int closed = 0;
    for (auto& s : squatters) {
        closed += s.ClosedWithin(std::chrono::duration_cast<std::chrono::milliseconds>(
            welcomed + session::kPlayerTimeout + 5s - Clock::now()));
    }
    EXPECT_EQ(closed, 199);
    EXPECT_EQ(Ask(host.Port()).current, 2u);
}

// A host out of descriptors keeps serving the connections it has, does not spin on its
// acceptor, and admits joiners again once descriptors are free.
TEST(HalfOpen, AHostOutOfDescriptorsDoesNotSpinAndRecovers) {
    HostOptions options;
    options.prefix = {"/usr/bin/prlimit", "--nofile=96:96"};
    HostProcess host(
        FreePort(),
        {{"PARLIX_CONNECTIONS_PER_ADDRESS", "1000"}, {"PARLIX_HANDSHAKE_LIMIT", "1000"}}, options);
    ASSERT_TRUE(host.Ready());
    WirePeer member;
    ASSERT_TRUE(member.Connect(host.Port()));
    DPID player = member.JoinAsPlayer(host.Instance(), "Member");
    ASSERT_NE(player, 0u);
    std::vector<WirePeer> hog(200);
    for (auto& s : hog) {
        s.keepAlive = false;
        s.ConnectBare(host.Port());  // the kernel completes them; the host cannot take them all
    }
    long cpuBefore = host.CpuMs();
    auto wallBefore = Clock::now();
    auto reply = member.Ask(wire::RequestOp::SetPlayerName, 0, player, "StillServed", 2000ms);
    std::this_thread::sleep_for(2s);
    double cpu = static_cast<double>(host.CpuMs() - cpuBefore);
    double wall = std::chrono::duration<double, std::milli>(Clock::now() - wallBefore).count();
    Figure("half_open.no_descriptors.host_cpu_share", cpu / wall, "of one core");
    ASSERT_TRUE(reply.has_value()) << "the host stopped serving its member";
    EXPECT_EQ(reply->result, DP_OK);
    EXPECT_LT(cpu / wall, 0.5) << "the host spins while it has no descriptors";
    hog.clear();
    // The handshake time-out frees what it had accepted: a newcomer gets in again, within it.
    DPID late = 0;
    for (const auto until = Clock::now() + session::kHandshakeTimeout + 5s;
         late == 0 && Clock::now() < until;) {
        WirePeer newcomer;
        if (newcomer.Connect(host.Port())) {
            late = newcomer.JoinAsPlayer(host.Instance(), "Late");
        }
    }
    EXPECT_NE(late, 0u) << "no recovery; the host said:\n" << host.Process().ErrorOutput();
}

}  // namespace
}  // namespace parlix::robust
