// Places are players, at the authority itself: admission takes none, CreatePlayer takes one in
// the same step as the player and refuses a full session as the door does, the availability the
// search answer shows is the players', and a participant that leaves without a player frees
// nothing and is announced to nobody.
#include <gtest/gtest.h>

#include "session/host/host_authority.h"

namespace parlix::session {
namespace {

struct Counting : Participant {
    std::size_t frames = 0;
    void Deliver(const wire::Frame&, const wire::SharedBytes&) override { ++frames; }
};

class HostPlaces : public ::testing::Test {
  protected:
    static constexpr DWORD kPlaces = 3;  // the host's player and two others
    HostPlaces() : host_({{}, {0x1234, 0, 0, {}}, kPlaces, "test"}) {
        own_.isHostOwn = true;
        EXPECT_EQ(host_.Admit(own_), HostAuthority::Admission::Admitted);
        EXPECT_EQ(Create(own_, "Admin").result, DP_OK);
    }
    wire::Reply Create(Participant& p, std::string_view name) {
        return host_.Handle(p,
                            wire::Request{++requests_, wire::RequestOp::CreatePlayer, 0, 0, name});
    }

    HostAuthority host_;
    Counting own_;
    std::uint32_t requests_ = 0;
};

TEST_F(HostPlaces, AConnectionWithoutAPlayerTakesNoPlace) {
    Counting a, b, c, d;
    for (Counting* p : {&a, &b, &c}) {
        ASSERT_EQ(host_.Admit(*p), HostAuthority::Admission::Admitted)
            << "three welcomed connections in a session with two free places";
    }
    EXPECT_TRUE(host_.Available());
    EXPECT_EQ(host_.CurrentPlayers(), 1u);
    EXPECT_EQ(Create(a, "Alice").result, DP_OK);
    EXPECT_TRUE(host_.Available());
    EXPECT_EQ(Create(b, "Bob").result, DP_OK);
    EXPECT_FALSE(host_.Available()) << "every place has its player";
    // The race lost after the Welcome: refused as a full session, and nobody hears of it.
    const std::size_t heard = own_.frames + a.frames + b.frames;
    EXPECT_EQ(Create(c, "Carol").result, DPERR_CANTCREATEPLAYER);
    EXPECT_EQ(own_.frames + a.frames + b.frames, heard);
    EXPECT_EQ(host_.Admit(d), HostAuthority::Admission::Full) << "the door agrees";
    // Leaving without a player frees nothing and is announced to nobody.
    host_.Leave(c);
    EXPECT_EQ(own_.frames + a.frames + b.frames, heard);
    EXPECT_FALSE(host_.Available());
    // A player's departure frees its place for the next player, whoever's.
    host_.Leave(a);
    EXPECT_TRUE(host_.Available());
    EXPECT_EQ(host_.Admit(d), HostAuthority::Admission::Admitted);
    EXPECT_EQ(Create(d, "Dave").result, DP_OK);
    EXPECT_EQ(host_.CurrentPlayers(), kPlaces);
}

}  // namespace
}  // namespace parlix::session
