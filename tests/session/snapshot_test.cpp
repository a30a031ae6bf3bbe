// The snapshot a remote joiner gets as one shared piece of bytes must be exactly the frames any
// other participant gets one by one, and must follow every change of the table.
#include <gtest/gtest.h>

#include "session/host/host_authority.h"

namespace parlix::session {
namespace {

// Takes frames one by one and keeps their bytes, as a participant that reads them would.
struct FrameByFrame : Participant {
    wire::Bytes bytes;
    void Deliver(const wire::Frame&, const wire::SharedBytes& encoded) override {
        bytes.insert(bytes.end(), encoded->begin(), encoded->end());
    }
};

// Takes the snapshot whole, as a remote joiner's connection does.
struct Encoded : FrameByFrame {
    std::vector<wire::SharedBytes> snapshots;
    bool TakesEncodedSnapshot() const override { return true; }
    void DeliverEncoded(const wire::SharedBytes& bytes) override { snapshots.push_back(bytes); }
};

class Snapshot : public ::testing::Test {
  protected:
    Snapshot() : host_({{}, {0x1234, 0, 0, {}}, 0, "test"}) {
        own_.isHostOwn = true;
        EXPECT_EQ(host_.Admit(own_), HostAuthority::Admission::Admitted);
    }

    wire::Reply Ask(Participant& p, wire::RequestOp op, DPID group = 0, DPID player = 0,
                    std::string_view text = {}) {
        return host_.Handle(p, wire::Request{++requests_, op, group, player, text});
    }

    // What a participant reading frame by frame gets now.
    wire::Bytes FramesNow() {
        FrameByFrame reader;
        host_.SendSnapshot(reader);
        return reader.bytes;
    }

    HostAuthority host_;
    FrameByFrame own_;
    std::uint32_t requests_ = 0;
};

TEST_F(Snapshot, SharedBytesAreTheFramesAndFollowEveryChange) {
    Encoded joiner;
    host_.SendSnapshot(joiner);
    ASSERT_EQ(joiner.snapshots.size(), 1u);
    EXPECT_EQ(*joiner.snapshots.back(), FramesNow()) << "an empty table";

    DPID root = Ask(own_, wire::RequestOp::CreateGroup, 0, 0, "Lobby").id;
    DPID admin = Ask(own_, wire::RequestOp::CreatePlayer, 0, 0, "Admin").id;
    ASSERT_NE(root, 0u);
    ASSERT_NE(admin, 0u);
    // Each change in turn; after each the shared bytes must be those of the table as it is.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"member added", [&] { Ask(own_, wire::RequestOp::AddPlayerToGroup, root, admin); }},
        {"player renamed", [&] { Ask(own_, wire::RequestOp::SetPlayerName, 0, admin, "Boss"); }},
        {"group added", [&] { Ask(own_, wire::RequestOp::CreateGroup, 0, 0, "Side"); }},
        {"member removed", [&] { Ask(own_, wire::RequestOp::DeletePlayerFromGroup, root, admin); }},
        {"group destroyed", [&] { Ask(own_, wire::RequestOp::DestroyGroup, root); }},
    };
    for (const auto& [what, change] : changes) {
        change();
        host_.SendSnapshot(joiner);
        EXPECT_EQ(*joiner.snapshots.back(), FramesNow()) << "after: " << what;
    }

    // Unchanged, the next joiner shares the same bytes rather than a copy.
    Encoded next;
    host_.SendSnapshot(next);
    EXPECT_EQ(next.snapshots.back(), joiner.snapshots.back());
}

}  // namespace
}  // namespace parlix::session
