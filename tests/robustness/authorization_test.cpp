// The access rules, from a participant written by hand (so that it can claim anything): every
// request and chat line × (the host's player, its own player, another participant's player, an
// unknown id). What the rules refuse gets a negative result or is not relayed, and nobody, the
// host included, ever hears of it; what they allow reaches everyone.
#include <gtest/gtest.h>

#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"

namespace parlix::robust {
namespace {

enum class Subject { HostPlayer, OwnPlayer, OthersPlayer, Unknown };
const char* Name(Subject s) {
    switch (s) {
        case Subject::HostPlayer:
            return "the host's player";
        case Subject::OwnPlayer:
            return "its own player";
        case Subject::OthersPlayer:
            return "another's player";
        case Subject::Unknown:
            return "an unknown id";
    }
    return "?";
}
constexpr Subject kSubjects[] = {Subject::HostPlayer, Subject::OwnPlayer, Subject::OthersPlayer,
                                 Subject::Unknown};

class Authorization : public ::testing::Test {
  protected:
    void SetUp() override {
        // Pacing is not what these tests are about: every participant comes from 127.0.0.1.
        host_ = std::make_unique<HostProcess>(FreePort(), WithoutSourcePacing());
        ASSERT_TRUE(host_->Ready());
        for (WirePeer* p : {&attacker_, &other_, &watcher_}) {
            ASSERT_TRUE(p->Connect(host_->Port()));
            DPID id = p->JoinAsPlayer(host_->Instance(), "P");
            ASSERT_NE(id, 0u);
            auto r = p->Ask(wire::RequestOp::AddPlayerToGroup, host_->Root(), id);
            ASSERT_TRUE(r && r->result == DP_OK);
            ids_.push_back(id);
        }
        Quiet();
    }

    DPID Id(Subject s) const {
        switch (s) {
            case Subject::HostPlayer:
                return host_->Player();
            case Subject::OwnPlayer:
                return ids_[0];
            case Subject::OthersPlayer:
                return ids_[1];
            case Subject::Unknown:
                return 4000000;
        }
        return 0;
    }

    // Everything each observer heard up to the marker: the others through their connection,
    // the host through its own queue (the watcher's line to the root group is its marker).
    void Quiet(std::vector<std::string>* heard = nullptr) {
        // A round trip first: the host handles a connection's frames in order, so once this
        // is answered whatever the attacker sent before has been relayed, or refused.
        auto fence = attacker_.Ask(wire::RequestOp::DestroyGroup, 4000002);
        ASSERT_TRUE(fence && FAILED(fence->result));
        std::string marker = "sync-" + std::to_string(++syncs_);
        host_->Command("all " + marker);
        for (WirePeer* p : {&attacker_, &other_, &watcher_}) {
            auto deadline = Clock::now() + 5s;
            bool found = false;
            while (!found && Clock::now() < deadline) {
                auto f = p->Read(1000ms);
                if (!f) {
                    continue;
                }
                auto* c = f->As<wire::Chat>();
                if (c && c->text == marker) {
                    found = true;
                } else if (c && c->text.starts_with("sync-")) {
                    continue;  // the watcher's marker of an earlier round
                } else if (heard && p != &attacker_ && f->Type() != wire::FrameType::Heartbeat &&
                           f->Type() != wire::FrameType::Reply) {
                    heard->push_back("participant heard frame type " +
                                     std::to_string(static_cast<int>(f->Type())));
                }
            }
            ASSERT_TRUE(found) << "marker " << marker << " lost";
        }
        // The watcher stays in the root group, and speaks only once the attacker's fence is
        // answered, so whatever the attacker caused reaches the host's queue first.
        watcher_.Send(wire::ChatSend{ids_[2], host_->Root(), marker});
        bool found = false;
        const std::string hostMarker = "chat " + std::to_string(ids_[2]) + " " + marker;
        for (auto& line : host_->Events(5000ms, hostMarker)) {
            if (line == hostMarker) {
                found = true;
            } else if (heard) {
                heard->push_back("host heard: " + line);
            }
        }
        ASSERT_TRUE(found) << "host marker " << marker << " lost";
    }

    std::unique_ptr<HostProcess> host_;
    WirePeer attacker_, other_, watcher_;
    std::vector<DPID> ids_;
    int syncs_ = 0;
};

TEST_F(Authorization, RequestsMatchTheRulesAndRefusalsAreNeverAnnounced) {
    using Op = wire::RequestOp;
    struct Row {
        const char* what;
        Op op;
        bool allowedOnOwn;  // allowed when the subject is the attacker's own player
    };
    const Row rows[] = {{"remove from the root group", Op::DeletePlayerFromGroup, true},
                        {"add to the root group", Op::AddPlayerToGroup, true},
                        {"rename", Op::SetPlayerName, true},
                        {"destroy a group named by the player's id", Op::DestroyGroup, false}};
    for (const Row& row : rows) {
        for (Subject s : kSubjects) {
            SCOPED_TRACE(std::string(row.what) + " as " + Name(s));
            const bool allowed = row.allowedOnOwn && s == Subject::OwnPlayer;
            DPID group = row.op == Op::DestroyGroup ? Id(s) : host_->Root();
            auto reply = attacker_.Ask(row.op, group, Id(s), "Renamed");
            ASSERT_TRUE(reply.has_value()) << "no answer";
            if (allowed) {
                EXPECT_EQ(reply->result, DP_OK);
                Quiet();  // its announcements, which everyone hears
            } else {
                EXPECT_TRUE(FAILED(reply->result)) << std::hex << reply->result;
                const bool existing = s == Subject::HostPlayer || s == Subject::OthersPlayer;
                if (existing && row.op != Op::AddPlayerToGroup && row.op != Op::DestroyGroup) {
                    EXPECT_EQ(reply->result, DPERR_ACCESSDENIED) << std::hex << reply->result;
                }
                std::vector<std::string> heard;
                Quiet(&heard);
                EXPECT_TRUE(heard.empty()) << heard.front();
            }
        }
    }
    // Rights the host alone has, whatever the subject.
    std::vector<std::pair<const char*, wire::Request>> hostOnly = {
        {"create a group", {0, Op::CreateGroup, 0, 0, "Mine"}},
        {"destroy the root group", {0, Op::DestroyGroup, host_->Root(), 0, {}}},
        {"a text that is not UTF-8", {0, Op::SetPlayerName, 0, ids_[0], "\xC3\x28"}},
        {"a name with a NUL", {0, Op::SetPlayerName, 0, ids_[0], std::string_view("a\0b", 3)}},
    };
    for (auto& [what, r] : hostOnly) {
        SCOPED_TRACE(what);
        auto reply = attacker_.Ask(r.op, r.group, r.player, r.text);
        ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(FAILED(reply->result));
        std::vector<std::string> heard;
        Quiet(&heard);
        EXPECT_TRUE(heard.empty()) << heard.front();
    }
}

TEST_F(Authorization, ChatLinesAreRelayedOnlyFromTheSendersOwnPlayer) {
    struct Row {
        const char* to;
        DPID id;
    };
    const Row targets[] = {{"the root group", host_->Root()},
                           {"every player", DPID_ALLPLAYERS},
                           {"the watcher's player", ids_[2]},
                           {"an unknown id", 4000001}};
    for (const Row& to : targets) {
        for (Subject s : kSubjects) {
            SCOPED_TRACE(std::string("to ") + to.to + " as " + Name(s));
            // A participant speaks in its own channel only: no line to one player or to all.
            const bool allowed = s == Subject::OwnPlayer && to.id == host_->Root();
            ASSERT_TRUE(attacker_.Send(wire::ChatSend{Id(s), to.id, "forged?"}));
            std::vector<std::string> heard;
            Quiet(&heard);
            if (allowed) {
                EXPECT_FALSE(heard.empty()) << "an allowed line was not relayed";
            } else {
                EXPECT_TRUE(heard.empty()) << heard.front();
            }
        }
    }
}

// Lines that a receiver could not show are relayed to nobody, even from the sender's own player.
TEST_F(Authorization, ChatLinesThatAreNotTextAreRelayedToNobody) {
    const std::pair<const char*, std::string_view> lines[] = {
        {"not UTF-8", "caf\xC3"},
        {"a NUL inside", std::string_view("a\0b", 3)},
        {"an overlong encoding", "\xC0\xAF"},
    };
    for (auto& [what, text] : lines) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(attacker_.Send(wire::ChatSend{ids_[0], host_->Root(), text}));
        std::vector<std::string> heard;
        Quiet(&heard);
        EXPECT_TRUE(heard.empty()) << heard.front();
    }
}

// Frames only a host sends, and a second Hello, close the participant that sends them; nothing
// they claim is applied or announced.
TEST_F(Authorization, HostFramesFromAParticipantCloseItAndChangeNothing) {
    const std::vector<std::pair<const char*, wire::Frame>> frames = {
        {"player created", wire::PlayerCreated{77, 2, false, 0, "Ghost"}},
        {"group destroyed", wire::GroupDestroyed{host_->Root()}},
        {"member removed", wire::MemberRemoved{host_->Root(), host_->Player()}},
        {"name set", wire::NameSet{DPPLAYERTYPE_PLAYER, host_->Player(), "Pwned"}},
        {"chat as the host", wire::Chat{host_->Player(), 0, 0, "forged"}},
        {"welcome", wire::Welcome{}},
        {"a second hello", wire::Hello{wire::kVersion, kApp, host_->Instance()}},
        {"a reply", wire::Reply{1, DP_OK, 5}},
    };
    for (auto& [what, frame] : frames) {
        SCOPED_TRACE(what);
        WirePeer rogue;
        ASSERT_TRUE(rogue.Connect(host_->Port()));
        DPID id = rogue.JoinAsPlayer(host_->Instance(), "Rogue");
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(rogue.Send(frame));
        EXPECT_TRUE(rogue.ClosedWithin(2000ms));
        // Its player's creation and destruction are all that anyone hears.
        std::vector<std::string> heard;
        Quiet(&heard);
        for (auto& h : heard) {
            EXPECT_TRUE(h.find("frame type 8") != std::string::npos ||
                        h.find("frame type 10") != std::string::npos ||
                        h.find("create player") != std::string::npos ||
                        h.find("destroy player") != std::string::npos)
                << h;
        }
    }
}

}  // namespace
}  // namespace parlix::robust
