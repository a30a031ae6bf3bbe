// A participant's place outlives its connection: a link cut under it (a reset) leaves its player
// in the session, announced to nobody, and what it is sent meanwhile is kept; it comes back on a
// new connection, from another address, with its secret and its count, and each side gets exactly
// what it missed, once and in order. What ends the place: a wrong, used or kicked secret, another
// instance or version, the window running out, the replay bound passed while the link is gone,
// and a participant that never acknowledges (it stays, but cannot come back). The host is a real
// one in its own process; the participants are raw wire peers, so that the counts are the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/recorder.h"

namespace parlix::robust {
namespace {

// What a peer reads until `count` lines other than heartbeats came (or a wait ran out), each as
// Describe writes it.
std::vector<std::string> ReadLines(WirePeer& p, std::size_t count) {
    std::vector<std::string> lines;
    while (lines.size() < count) {
        auto f = p.Read(10s);
        if (!f) {
            break;
        }
        if (f->Type() != wire::FrameType::Heartbeat) {
            lines.push_back(Describe(*f));
        }
    }
    return lines;
}

// Reads until `line` came, within a generous bound, keeping in `log` what it read (but
// heartbeats); whether it came.
bool ReadUntil(WirePeer& p, const std::string& line, std::vector<std::string>* log = nullptr) {
    auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        auto f = p.Read(2s);
        if (f && log && f->Type() != wire::FrameType::Heartbeat) {
            log->push_back(Describe(*f));
        }
        if (f && Describe(*f) == line) {
            return true;
        }
        if (!f && p.IsClosed()) {
            return false;
        }
    }
    return false;
}

std::size_t CountWith(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.find(part) != std::string::npos;
    }));
}

// The lines of `lines` that start with `prefix`, in order.
std::vector<std::string> Starting(const std::vector<std::string>& lines,
                                  const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l.rfind(prefix, 0) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

class Resume : public ::testing::Test {
  protected:
    // A host, a bystander in its root channel, and the roamer whose link the test cuts.
    void StartWith(std::map<std::string, std::string> environment) {
        host_ = std::make_unique<HostProcess>(FreePort(), WithoutSourcePacing(environment));
        ASSERT_TRUE(host_->Ready());
        bystanderId_ = EnterRoot(bystander_, *host_, LoopbackSource(20), "Bystander");
        ASSERT_NE(bystanderId_, 0u);
        roamerId_ = EnterRoot(roamer_, *host_, LoopbackSource(30), "Roamer");
        ASSERT_NE(roamerId_, 0u);
        // Both have read everything so far, so the roamer's count is exact.
        host_->Command("say ready");
        const std::string ready = "chat " + Id(host_->Player()) + " ready";
        ASSERT_TRUE(ReadUntil(bystander_, ready));
        ASSERT_TRUE(ReadUntil(roamer_, ready));
        host_->Events(10s, "add " + Id(host_->Root()) + " " + Id(roamerId_));
    }
    static std::string Id(DPID id) { return std::to_string(id); }
    // The link cut under the roamer, and the host's word that it keeps the place.
    void CutTheRoamer() {
        roamer_.Reset();
        ASSERT_TRUE(WaitFor(
            [&] {
                return host_->Process().ErrorOutput().find("its place is kept") !=
                       std::string::npos;
            },
            20s))
            << host_->Process().ErrorOutput();
    }
    // The bystander says `lines`, and the host has relayed the last of them (what the host's
    // program printed meanwhile goes to hostLog_).
    void BystanderSays(const std::vector<std::string>& lines) {
        for (const auto& l : lines) {
            ASSERT_TRUE(bystander_.Send(wire::ChatSend{bystanderId_, host_->Root(), l}));
        }
        const std::string last = "chat " + Id(bystanderId_) + " " + lines.back();
        auto heard = host_->Events(20s, last);
        hostLog_.insert(hostLog_.end(), heard.begin(), heard.end());
        ASSERT_FALSE(heard.empty());
        ASSERT_EQ(heard.back(), last);
    }
    // A fresh connection from a new address, which tries to resume the roamer's place.
    std::optional<wire::Resumed> ResumeFrom(WirePeer& p, unsigned source,
                                            std::optional<wire::ResumeSecret> secret = {},
                                            std::optional<std::uint64_t> received = {}) {
        p.hostFingerprint = host_->Fingerprint();
        EXPECT_TRUE(p.Connect(host_->Port(), LoopbackSource(source)));
        return p.Resume(host_->Instance(), secret, received);
    }

    std::unique_ptr<HostProcess> host_;
    WirePeer bystander_, roamer_;
    DPID bystanderId_ = 0, roamerId_ = 0;
    // What the bystander and the host's own program heard, from the gap on.
    std::vector<std::string> bystanderLog_, hostLog_;
};

TEST_F(Resume, AResetParticipantComesBackFromANewAddressAndNothingIsLostOrDoubled) {
    // One chat line a second (two at once): of the roamer's five lines, those past the first
    // few wait at the host when its link is cut, and are never handled on that connection.
    ASSERT_NO_FATAL_FAILURE(StartWith({{"PARLIX_CHAT_RATE", "1"}}));
    ASSERT_TRUE(roamer_.ticket) << "no resume ticket after the snapshot";
    EXPECT_EQ(roamer_.ticket->windowSeconds, 300u);
    const wire::ResumeSecret first = roamer_.ticket->secret;

    std::vector<wire::ChatSend> said;
    std::vector<std::string> texts = Numbered("r", 5);
    for (const auto& t : texts) {
        said.push_back(wire::ChatSend{roamerId_, host_->Root(), t});
        ASSERT_TRUE(roamer_.Send(said.back()));
    }
    const std::uint64_t sentBefore = roamer_.SessionFramesSent();
    const std::uint64_t readBefore = roamer_.SessionFramesRead();
    ASSERT_NO_FATAL_FAILURE(CutTheRoamer());
    // What the host and the bystander say meanwhile is kept for it.
    host_->Command("say h0");
    ASSERT_TRUE(ReadUntil(bystander_, "chat " + Id(host_->Player()) + " h0", &bystanderLog_));
    ASSERT_NO_FATAL_FAILURE(BystanderSays(Numbered("b", 3)));

    auto resumed = ResumeFrom(roamer_, 31);
    ASSERT_TRUE(resumed) << "refused: " << static_cast<int>(roamer_.refuseReason);
    EXPECT_FALSE(resumed->secret == first) << "the secret is replaced at every resume";
    // The host's count of the roamer's frames: its two requests at least, its lines at most.
    ASSERT_GE(resumed->received, sentBefore - said.size());
    ASSERT_LE(resumed->received, sentBefore);
    EXPECT_LT(resumed->received, sentBefore) << "no line was left for the roamer to send again";
    EXPECT_EQ(resumed->sent, readBefore + 4) << "the host's line and the bystander's three";

    // Exactly what it missed, in order.
    std::vector<std::string> expected{"chat " + Id(host_->Player()) + " h0"};
    for (const auto& b : Numbered("b", 3)) {
        expected.push_back("chat " + Id(bystanderId_) + " " + b);
    }
    EXPECT_EQ(ReadLines(roamer_, expected.size()), expected);
    // It sends again what the host did not handle.
    for (std::uint64_t n = resumed->received; n < sentBefore; ++n) {
        ASSERT_TRUE(roamer_.Send(said[static_cast<std::size_t>(n - (sentBefore - said.size()))]));
    }

    // Everyone heard each roamer line once, in order, and no leave or join of anyone.
    const std::string last = "chat " + Id(roamerId_) + " " + texts.back();
    ASSERT_TRUE(ReadUntil(bystander_, last, &bystanderLog_));
    auto heard = host_->Events(20s, last);
    hostLog_.insert(hostLog_.end(), heard.begin(), heard.end());
    std::vector<std::string> roamerLines;
    for (const auto& t : texts) {
        roamerLines.push_back("chat " + Id(roamerId_) + " " + t);
    }
    const std::string fromRoamer = "chat " + Id(roamerId_) + " ";
    EXPECT_EQ(Starting(bystanderLog_, fromRoamer), roamerLines);
    EXPECT_EQ(Starting(hostLog_, fromRoamer), roamerLines);
    for (const auto* log : {&bystanderLog_, &hostLog_}) {
        for (const char* change : {"create ", "destroy ", "add ", "delete "}) {
            EXPECT_EQ(CountWith(*log, change), 0u) << change << " in:\n"
                                                   << ::testing::PrintToString(*log);
        }
    }

    // The place is the roamer's again: it goes on both ways.
    ASSERT_TRUE(roamer_.Send(wire::ChatSend{roamerId_, host_->Root(), "after"}));
    EXPECT_TRUE(ReadUntil(bystander_, "chat " + Id(roamerId_) + " after"));
    host_->Command("say h1");
    EXPECT_TRUE(ReadUntil(roamer_, "chat " + Id(host_->Player()) + " h1"));

    // The first secret is used up.
    WirePeer reuse;
    EXPECT_FALSE(ResumeFrom(reuse, 40, first));
    EXPECT_EQ(reuse.refuseReason, wire::RefuseReason::ResumeRefused);
}

TEST_F(Resume, AResumeIsRefusedWithItsReason) {
    ASSERT_NO_FATAL_FAILURE(StartWith({}));
    ASSERT_TRUE(roamer_.ticket);
    const wire::ResumeSecret secret = roamer_.ticket->secret;
    ASSERT_NO_FATAL_FAILURE(CutTheRoamer());
    wire::ResumeSecret wrong = secret;
    wrong[15] ^= 1;  // one bit: every byte counts
    GUID otherInstance = host_->Instance();
    otherInstance.Data1 ^= 1;
    GUID otherApplication = kApp;
    otherApplication.Data1 ^= 1;
    struct Case {
        const char* what;
        GUID instance;
        GUID application;
        std::uint16_t version;
        wire::ResumeSecret secret;
        std::optional<std::uint64_t> received;
        wire::RefuseReason reason;
    };
    const std::vector<Case> cases{
        {"a wrong secret",
         host_->Instance(),
         kApp,
         wire::kVersion,
         wrong,
         {},
         wire::RefuseReason::ResumeRefused},
        {"another instance",
         otherInstance,
         kApp,
         wire::kVersion,
         secret,
         {},
         wire::RefuseReason::NoSuchSession},
        {"another application",
         host_->Instance(),
         otherApplication,
         wire::kVersion,
         secret,
         {},
         wire::RefuseReason::WrongApplication},
        {"version 3",
         host_->Instance(),
         kApp,
         wire::kUnresumableVersion,
         secret,
         {},
         wire::RefuseReason::Version},
        {"a count past what the host sent", host_->Instance(), kApp, wire::kVersion, secret,
         1000000, wire::RefuseReason::ResumeRefused},
    };
    unsigned source = 50;
    for (const Case& c : cases) {
        WirePeer p;
        p.hostFingerprint = host_->Fingerprint();
        ASSERT_TRUE(p.Connect(host_->Port(), LoopbackSource(source++)));
        EXPECT_FALSE(p.Resume(c.instance, c.secret, c.received, c.application, c.version))
            << c.what;
        EXPECT_EQ(p.refuseReason, c.reason) << c.what;
        EXPECT_TRUE(p.ClosedWithin(10s)) << c.what;
    }
    // A version-3 joiner is refused as another version, as before.
    WirePeer old;
    old.hostFingerprint = host_->Fingerprint();
    ASSERT_TRUE(old.Connect(host_->Port(), LoopbackSource(source++)));
    EXPECT_EQ(old.Join(host_->Instance(), kApp, wire::kUnresumableVersion), JoinOutcome::Refused);
    EXPECT_EQ(old.refuseReason, wire::RefuseReason::Version);
    // None of that cost the roamer its place: the right secret still resumes it.
    EXPECT_TRUE(ResumeFrom(roamer_, 31)) << static_cast<int>(roamer_.refuseReason);
}

TEST_F(Resume, AParticipantKickedDuringTheGapIsRefusedAsKicked) {
    ASSERT_NO_FATAL_FAILURE(StartWith({}));
    ASSERT_NO_FATAL_FAILURE(CutTheRoamer());
    host_->Command("kick " + Id(roamerId_));
    EXPECT_TRUE(ReadUntil(bystander_, "destroy player " + Id(roamerId_)))
        << "a kick ends a kept place at once, announced";
    auto resumed = ResumeFrom(roamer_, 31);
    EXPECT_FALSE(resumed);
    EXPECT_EQ(roamer_.refuseReason, wire::RefuseReason::Kicked);
}

TEST_F(Resume, TheWindowRunningOutEndsThePlaceAsADeparture) {
    ASSERT_NO_FATAL_FAILURE(StartWith({{"PARLIX_RESUME_WINDOW", "2"}}));
    ASSERT_TRUE(roamer_.ticket);
    EXPECT_EQ(roamer_.ticket->windowSeconds, 2u);
    ASSERT_NO_FATAL_FAILURE(CutTheRoamer());
    EXPECT_TRUE(ReadUntil(bystander_, "destroy player " + Id(roamerId_)));
    EXPECT_NE(host_->Process().ErrorOutput().find("its link was lost for 2 s"), std::string::npos)
        << host_->Process().ErrorOutput();
    EXPECT_FALSE(ResumeFrom(roamer_, 31));
    EXPECT_EQ(roamer_.refuseReason, wire::RefuseReason::ResumeRefused);
}

TEST_F(Resume, PassingTheReplayBoundWhileTheLinkIsGoneDropsThePlayer) {
    ASSERT_NO_FATAL_FAILURE(StartWith({{"PARLIX_BACKLOG_LIMIT", "16384"}}));
    ASSERT_NO_FATAL_FAILURE(CutTheRoamer());
    // About 25 KiB for the roamer to keep, past its 16 KiB.
    const std::string padding(200, '.');
    std::vector<std::string> lines;
    for (const auto& n : Numbered("b", 120)) {
        lines.push_back(n + padding);
    }
    ASSERT_NO_FATAL_FAILURE(BystanderSays(lines));
    EXPECT_TRUE(ReadUntil(bystander_, "destroy player " + Id(roamerId_)));
    EXPECT_FALSE(ResumeFrom(roamer_, 31));
    EXPECT_EQ(roamer_.refuseReason, wire::RefuseReason::ResumeRefused);
}

TEST_F(Resume, AParticipantThatNeverAcknowledgesStaysButCannotComeBack) {
    roamer_.acknowledge = false;
    ASSERT_NO_FATAL_FAILURE(StartWith({{"PARLIX_BACKLOG_LIMIT", "16384"}}));
    const std::string padding(200, '.');
    std::vector<std::string> lines;
    for (const auto& n : Numbered("b", 120)) {
        lines.push_back(n + padding);
    }
    ASSERT_NO_FATAL_FAILURE(BystanderSays(lines));
    // It reads every line: it keeps up, so it stays connected.
    EXPECT_TRUE(ReadUntil(roamer_, "chat " + Id(bystanderId_) + " " + lines.back()));
    EXPECT_FALSE(roamer_.IsClosed());
    auto r = roamer_.Ask(wire::RequestOp::SetPlayerName, 0, roamerId_, "Still");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, DP_OK);
    // Its link cut, its player leaves at once, as before resuming.
    roamer_.Reset();
    EXPECT_TRUE(ReadUntil(bystander_, "destroy player " + Id(roamerId_)));
    EXPECT_FALSE(ResumeFrom(roamer_, 31));
    EXPECT_EQ(roamer_.refuseReason, wire::RefuseReason::ResumeRefused);
}

// What a place kept for a lost link costs the host: many held at once, each keeping the same
// lines (shared among them, so that each costs its list of them, not the bytes again). A figure;
// the places are all still there afterwards, and the host ends cleanly with them held.
TEST_F(Resume, HeldPlacesCostTheirListOfFramesAndNoOneHearsOfThem) {
    ASSERT_NO_FATAL_FAILURE(StartWith({}));
    const int held = 40;
    std::vector<WirePeer> roamers(held);
    std::vector<DPID> ids;
    for (int i = 0; i < held; ++i) {
        ids.push_back(EnterRoot(roamers[i], *host_, LoopbackSource(100 + i), "Held"));
        ASSERT_NE(ids.back(), 0u);
    }
    ASSERT_TRUE(ReadUntil(bystander_, "add " + Id(host_->Root()) + " " + Id(ids.back())));
    // Their links cut: the host's descriptors for them close (its log lines are rate-limited,
    // so they are no count).
    const long fds = host_->Fds();
    for (auto& r : roamers) {
        r.Reset();
    }
    ASSERT_TRUE(WaitFor([&] { return host_->Fds() <= fds - held; }, 20s)) << host_->Fds();
    const long before = host_->RssKb();
    const std::string padding(200, '.');
    std::vector<std::string> lines;
    for (const auto& n : Numbered("b", 1000)) {
        lines.push_back(n + padding);
    }
    ASSERT_NO_FATAL_FAILURE(BystanderSays(lines));
    const long after = host_->RssKb();
    Figure("resume.held_places", held, "players");
    Figure("resume.kept_frames_per_held_place", static_cast<double>(lines.size()), "frames");
    Figure("resume.host_rss_per_held_place_kib",
           static_cast<double>(after - before) / static_cast<double>(held), "KiB");
    // Nobody left: the bystander's last listener, the roamer, still sees every place taken.
    EXPECT_TRUE(ResumeFrom(roamer_, 31));
    auto names = NamesAtTheHost(*host_, LoopbackSource(99));
    for (DPID id : ids) {
        EXPECT_EQ(names.count(id), 1u) << "held player " << id << " is gone";
    }
    // A host that ends its session with places held ends cleanly.
    host_->Command("quit");
    auto status = host_->Process().Wait(10s);
    ASSERT_TRUE(status.has_value()) << "the host did not end";
    EXPECT_EQ(*status, 0) << host_->Process().ErrorOutput();
}

}  // namespace
}  // namespace parlix::robust
