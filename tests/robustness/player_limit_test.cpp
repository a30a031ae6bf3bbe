// The player limit: 250 participants join a session of 200 at once. Exactly 199 get a player
// (with the host's own, 200), the other 51 are refused with the full session's result (at the
// door or at CreatePlayer; not a time-out), and every participant's name table then equals the
// host's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include "session/host/host_server.h"
#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/real_joiner.h"

namespace parlix::robust {
namespace {

TEST(PlayerLimit, OfTwoHundredAndFiftyJoinersExactlyOneHundredNinetyNineGetIn) {
    constexpr int kJoiners = 250;
    std::uint16_t port = FreePort();
    session::Settings settings = LiftSourcePacing(SearchOnLoopback(port));
    // Every joiner comes from 127.0.0.1: the per-address limits are relaxed by their settings.
    settings.connectionsPerAddress = 400;
    settings.handshakeLimit = 400;
    settings.discoveryRate = 0;
    RealPeer host{settings};
    host.Host("Admin", 200);
    ASSERT_FALSE(HasFatalFailure());

    std::vector<std::unique_ptr<RealPeer>> joiners;
    for (int i = 0; i < kJoiners; ++i) {
        joiners.push_back(std::make_unique<RealPeer>(settings));
    }
    std::vector<HRESULT> opened(kJoiners, DP_OK), created(kJoiners, DPERR_GENERIC);
    std::vector<double> refusedMs;
    std::mutex mutex;
    std::barrier start(kJoiners);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kJoiners; ++i) {
            threads.emplace_back([&, i] {
                RealPeer& p = *joiners[static_cast<std::size_t>(i)];
                start.arrive_and_wait();
                auto t0 = Clock::now();
                opened[i] = p.TryJoin();
                if (SUCCEEDED(opened[i])) {
                    std::string name = "Joiner" + std::to_string(i);
                    DPNAME dn{kDpNameSize, 0, name.data(), name.data()};
                    created[i] = p.dp->CreatePlayer(&p.player, &dn, nullptr, nullptr, 0, 0);
                }
                if (FAILED(created[i])) {
                    std::lock_guard lock(mutex);
                    refusedMs.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
            });
        }
    }
    int in = 0, refused = 0, timedOut = 0;
    std::set<DPID> ids{host.player};
    for (int i = 0; i < kJoiners; ++i) {
        if (SUCCEEDED(created[i])) {
            ++in;
            EXPECT_TRUE(ids.insert(joiners[static_cast<std::size_t>(i)]->player).second)
                << "an id given twice";
        } else {
            HRESULT why = FAILED(opened[i]) ? opened[i] : created[i];
            // A full session: its search answer offers no place, or the door or CreatePlayer
            // refuses.
            EXPECT_TRUE(why == DPERR_CANTCREATEPLAYER || why == DPERR_NOSESSIONS)
                << "joiner " << i << " was refused otherwise: " << std::hex << why;
            ++refused;
            timedOut += why == DPERR_TIMEOUT;
        }
    }
    EXPECT_EQ(in, 199);
    EXPECT_EQ(refused, 51);
    EXPECT_EQ(timedOut, 0) << "refusals must be answers, not silence";
    Figure("player_limit.refusal_ms.p50", Quantile(refusedMs, 0.5), "ms");
    Figure("player_limit.refusal_ms.max", Quantile(refusedMs, 1.0), "ms");

    // Consistency: the host lists 200 players, and so does every participant, in one order.
    std::vector<RealPeer::Entry> truth;
    auto deadline = Clock::now() + 10s;
    do {
        std::this_thread::sleep_for(100ms);
        truth = host.PlayerEntries();
    } while (truth.size() < 200 && Clock::now() < deadline);
    EXPECT_EQ(truth.size(), 200u);
    // The host's line to every player reaches each participant after every change before it.
    std::vector<RealPeer*> seated;
    for (auto& j : joiners) {
        if (j->player != 0) {
            seated.push_back(j.get());
        }
    }
    parlix::test::SyncAll(host, seated);
    int differing = 0;
    for (auto& j : joiners) {
        if (j->player != 0 && j->PlayerEntries() != truth) {
            ++differing;
        }
    }
    EXPECT_EQ(differing, 0) << "participants whose table differs from the host's";
    // A full session is not offered as available, and no further player fits.
    auto answer = Discover(port);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->answer.available);
    EXPECT_EQ(answer->answer.currentPlayers, 200u);
    std::string extra = "Extra";
    DPNAME dn{kDpNameSize, 0, extra.data(), extra.data()};
    DPID second = 0;
    EXPECT_TRUE(FAILED(host.dp->CreatePlayer(&second, &dn, nullptr, nullptr, 0, 0)));
    // One leaves: its place is free for exactly one newcomer's player.
    auto leaver = std::find_if(joiners.begin(), joiners.end(), [](auto& j) { return j->player; });
    (*leaver)->Release();
    RealPeer again{settings}, third{settings};
    deadline = Clock::now() + 5s;
    HRESULT hr;
    while ((hr = again.TryJoin()) != DP_OK && Clock::now() < deadline) {
        again.Release();
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(hr, DP_OK);
    std::string late = "Late";
    DPNAME lateName{kDpNameSize, 0, late.data(), late.data()};
    EXPECT_EQ(again.dp->CreatePlayer(&again.player, &lateName, nullptr, nullptr, 0, 0), DP_OK);
    EXPECT_TRUE(FAILED(third.TryJoin())) << "the search says full, and so does the door";
    joiners.clear();
}

// The same on the wire: 250 Hellos on connections that are all open before the first is sent,
// then 250 CreatePlayers, so the places race inside the host. Every one is welcomed (a connection
// takes no place), exactly 199 players are created and 51 refused as full; once full, the door
// refuses a Hello as full too.
TEST(PlayerLimit, CreatePlayerTakesTheLastPlaceInOneStep) {
    HostProcess host(FreePort(), WithoutSourcePacing({{"PARLIX_CONNECTIONS_PER_ADDRESS", "400"},
                                                      {"PARLIX_HANDSHAKE_LIMIT", "400"}}));
    ASSERT_TRUE(host.Ready());
    std::vector<WirePeer> peers(250);
    for (auto& p : peers) {
        ASSERT_TRUE(p.Connect(host.Port()));
    }
    const wire::Bytes hello = wire::EncodeFrame(wire::Hello{wire::kVersion, kApp, host.Instance()});
    for (auto& p : peers) {
        ASSERT_TRUE(p.SendBytes(hello));
    }
    int welcomed = 0;
    for (auto& p : peers) {
        std::optional<Received> f;
        while ((f = p.Read(5000ms)) && f->Type() != wire::FrameType::SnapshotEnd &&
               !f->As<wire::Refuse>()) {
        }
        welcomed += f && f->Type() == wire::FrameType::SnapshotEnd;
    }
    EXPECT_EQ(welcomed, 250) << "a connection without a player took a place";
    const auto asked = Clock::now();
    for (auto& p : peers) {
        ASSERT_TRUE(p.Send(wire::Request{1, wire::RequestOp::CreatePlayer, 0, 0, "Raw"}));
    }
    int created = 0, full = 0, other = 0;
    std::set<DPID> ids;
    std::vector<WirePeer*> in, out;
    for (auto& p : peers) {
        std::optional<Received> f;
        while ((f = p.Read(5000ms)) && !f->As<wire::Reply>()) {
        }
        const wire::Reply* reply = f ? f->As<wire::Reply>() : nullptr;
        if (reply && reply->result == DP_OK) {
            ++created;
            EXPECT_TRUE(ids.insert(reply->id).second) << "an id given twice";
            in.push_back(&p);
        } else if (reply && reply->result == DPERR_CANTCREATEPLAYER) {
            ++full;
            out.push_back(&p);
        } else {
            ++other;
        }
    }
    EXPECT_EQ(created, 199);
    EXPECT_EQ(full, 51);
    EXPECT_EQ(other, 0);
    auto answer = Discover(host.Port());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->answer.currentPlayers, 200u);
    EXPECT_FALSE(answer->answer.available);
    // What the answer says is what the door does: a newcomer is refused as full.
    WirePeer late;
    ASSERT_TRUE(late.Connect(host.Port()));
    EXPECT_EQ(late.Join(host.Instance()), JoinOutcome::Refused);
    EXPECT_EQ(late.refuseReason, wire::RefuseReason::Full);
    // A second player of a seated participant finds no place either.
    auto extra = in.front()->Ask(wire::RequestOp::CreatePlayer, 0, 0, "Second");
    ASSERT_TRUE(extra.has_value());
    EXPECT_TRUE(FAILED(extra->result));
    // Those left without a player are closed once their time to ask has passed; the players
    // stay.
    int closed = 0;
    for (WirePeer* p : out) {
        closed += p->ClosedWithin(std::chrono::duration_cast<std::chrono::milliseconds>(
            asked + session::kPlayerTimeout + 5s - Clock::now()));
    }
    EXPECT_EQ(closed, 51);
    answer = Discover(host.Port());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->answer.currentPlayers, 200u);
}

}  // namespace
}  // namespace parlix::robust
