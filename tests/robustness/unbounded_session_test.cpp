// A session created without a maximum (dwMaxPlayers 0) is still bounded. In the long form only:
// the name table is searched linearly, so 65536 players take the host some twenty seconds.
#include <gtest/gtest.h>

#include "tests/robustness/host_process.h"
#include "tests/robustness/real_joiner.h"

namespace parlix::robust {
namespace {

// The host creates no more players than any participant's table holds, so nobody is made to
// leave.
TEST(PlayerLimit, ASessionWithoutAMaximumStopsAtTheTablesBound) {
    std::uint16_t port = FreePort();
    session::Settings settings = LiftSourcePacing(SearchOnLoopback(port));
    settings.playersPerConnection = 0;  // one connection stands for them all
    RealPeer host{settings};
    host.Host("Admin", 0);
    ASSERT_FALSE(HasFatalFailure());
    auto answer = Discover(port);
    ASSERT_TRUE(answer.has_value());
    WirePeer greedy;
    ASSERT_TRUE(greedy.Connect(port));
    ASSERT_NE(greedy.JoinAsPlayer(answer->answer.instance, "Greedy"), 0u);
    int created = 2;  // the host's player and the first one
    HRESULT last = DP_OK;
    // In batches, the replies read after each: no round trip per player.
    for (int batch = 0; batch < 70 && SUCCEEDED(last); ++batch) {
        for (std::uint32_t i = 0; i < 1000; ++i) {
            ASSERT_TRUE(greedy.Send(
                wire::Request{1000000 + i, wire::RequestOp::CreatePlayer, 0, 0, "More"}));
        }
        for (int replies = 0; replies < 1000;) {
            auto f = greedy.Read(5000ms);
            ASSERT_TRUE(f.has_value()) << "the host stopped answering";
            if (auto* r = f->As<wire::Reply>()) {
                ++replies;
                last = r->result;
                created += SUCCEEDED(r->result);
            }
        }
    }
    EXPECT_TRUE(FAILED(last)) << "players without bound";
    EXPECT_EQ(created, 65536);
    EXPECT_EQ(host.PlayerEntries().size(), 65536u);
    host.Drain();
}

}  // namespace
}  // namespace parlix::robust
