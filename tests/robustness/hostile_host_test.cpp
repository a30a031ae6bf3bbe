// A hostile host, as a participant on the Internet may meet one: it answers the search, then
// sends a snapshot without end, falls silent, floods players, or sends bytes that are no frame.
// The participant's service never grows past what a session can hold, never hangs beyond its
// time-outs, reports the loss once, and never crashes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>

#include "session/tls/tls_identity.h"
#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/real_joiner.h"

namespace parlix::robust {
namespace {

// Answers every search on 127.0.0.1:port and accepts participants on the same port, in TLS with
// an identity of its own, whose fingerprint its answers carry: the joiner takes it for a host.
class FakeHost {
  public:
    // `answers` distinct sessions answer each search (a network full of forged answers).
    explicit FakeHost(std::uint16_t port, int answers = 1)
        : port_(port), identity_(session::MakeHostIdentity("", "").identity) {
        if (!identity_) {
            return;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ok_ = bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(tcp_, 8) == 0;
        answering_ = std::jthread([this, answers](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd p{udp_, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) {
                    continue;
                }
                std::uint8_t packet[1500];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(udp_, packet, sizeof packet, 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
                auto search = wire::DecodeSearch({packet, static_cast<std::size_t>(n > 0 ? n : 0)});
                if (!search) {
                    continue;
                }
                for (int i = 0; i < answers; ++i) {
                    GUID forged = instance;
                    forged.Data1 += static_cast<std::uint32_t>(i);
                    wire::SessionAnswer answer{kApp, forged, search->nonce,          true,  200,
                                               1,    port_,  identity_->fingerprint, "Fake"};
                    auto bytes = wire::EncodeAnswer(answer);
                    sendto(udp_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           len);
                }
            }
        });
    }
    ~FakeHost() {
        answering_ = {};
        if (udp_ >= 0) {
            close(udp_);
        }
        if (tcp_ >= 0) {
            close(tcp_);
        }
    }
    bool Ok() const { return ok_; }

    // The next participant's connection, its TLS handshake done and its Hello read.
    bool Accept(WirePeer& peer) {
        pollfd p{tcp_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            return false;
        }
        peer.keepAlive = false;
        if (!peer.Adopt(accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC),
                        identity_->context->native_handle())) {
            return false;
        }
        auto hello = peer.Read(5000ms);
        return hello && hello->As<wire::Hello>();
    }
    // Welcome and a proper snapshot: the root group, the host's player in it.
    static void SendSnapshot(WirePeer& peer) {
        peer.Send(wire::Welcome{instance, 200});
        peer.Send(wire::SnapshotGroup{1, "Parlix"});
        peer.Send(wire::SnapshotPlayer{2, DPPLAYER_SERVERPLAYER, "Admin"});
        peer.Send(wire::SnapshotMember{1, 2});
        peer.Send(wire::SnapshotEnd{1});
    }

    static constexpr GUID instance = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

  private:
    std::uint16_t port_;
    std::optional<session::HostIdentity> identity_;
    int udp_ = -1, tcp_ = -1;
    bool ok_ = false;
    std::jthread answering_;
};

// Forged answers without end: one search reports a bounded number of sessions.
TEST(HostileNetwork, AFloodOfForgedAnswersIsCutAtTheSearchesBound) {
    std::uint16_t port = FreePort();
    const session::Settings settings = SearchOnLoopback(port);
    FakeHost fake(port, 3000);
    ASSERT_TRUE(fake.Ok());
    RealPeer searcher{settings};
    searcher.dp = parlix::test::NewObject(settings);
    DPSESSIONDESC2 sd{};
    sd.dwSize = kDpSessionDescSize;
    sd.guidApplication = kApp;
    int reported = 0;
    searcher.dp->EnumSessions(
        &sd, 1500,
        [](const DPSESSIONDESC2* d, DWORD*, DWORD, void* c) -> BOOL {
            if (!d) {
                return FALSE;
            }
            ++*static_cast<int*>(c);
            return TRUE;
        },
        &reported, 0);
    EXPECT_GE(reported, 1);
    EXPECT_LE(reported, 256) << "a search grew with every forged answer";
    Figure("hostile_network.forged_answers.sessions_reported", reported, "sessions");
}

// What the joiner's queue held before the fake host's barrier: a group it creates after the frames
// under test. The joiner's service applies one connection's frames in order, so once the group
// shows, every frame sent before it has been applied; when those frames ended the session, its
// loss shows instead.
struct BeforeBarrier {
    std::vector<Msg> messages;
    bool lost = false;
};

BeforeBarrier UntilBarrier(WirePeer& link, RealPeer& joiner) {
    constexpr DPID kBarrierGroup = 9999;
    link.Send(wire::GroupCreated{kBarrierGroup, "Barrier"});
    const Msg barrier = parlix::test::Created(DPPLAYERTYPE_GROUP, kBarrierGroup, "Barrier");
    BeforeBarrier before;
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
        for (const Msg& m : joiner.Take(1, 100ms)) {
            if (m == barrier) {
                return before;
            }
            before.messages.push_back(m);
            if (m.type == DPSYS_SESSIONLOST) {
                before.lost = true;
                return before;
            }
        }
    }
    ADD_FAILURE() << "neither the barrier nor the session's loss reached the joiner";
    return before;
}

class HostileHost : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_ = std::make_unique<FakeHost>(port_);
        ASSERT_TRUE(fake_->Ok());
        joining_ = std::async(std::launch::async, [this] { return joiner_.TryJoin(); });
        ASSERT_TRUE(fake_->Accept(link_)) << "the participant never came";
    }
    void TearDown() override {
        if (joining_.valid()) {
            joining_.wait();
        }
    }

    std::uint16_t port_ = FreePort();
    std::unique_ptr<FakeHost> fake_;
    RealPeer joiner_{SearchOnLoopback(port_)};
    WirePeer link_;
    std::future<HRESULT> joining_;
};

TEST_F(HostileHost, ASnapshotWithoutEndIsRefusedWithinTheSessionsSize) {
    link_.Send(wire::Welcome{FakeHost::instance, 200});
    link_.Send(wire::SnapshotGroup{1, "Parlix"});
    int sent = 0;
    for (DPID id = 100; id < 100100 && !link_.ClosedWithin(0ms); ++id, ++sent) {
        if (!link_.Send(wire::SnapshotPlayer{id, 0, "Flood"})) {
            break;
        }
    }
    EXPECT_TRUE(FAILED(joining_.get())) << "the join was taken with an endless snapshot";
    EXPECT_TRUE(link_.ClosedWithin(2000ms));
    EXPECT_LT(sent, 100000) << "the participant read an endless snapshot to its end";
    Figure("hostile_host.endless_snapshot.frames_before_close", sent, "frames");
}

TEST_F(HostileHost, AHostThatFallsSilentInTheJoinFailsItInTime) {
    link_.Send(wire::Welcome{FakeHost::instance, 200});
    auto start = Clock::now();
    EXPECT_TRUE(FAILED(joining_.get()));
    Figure("hostile_host.silent_join.fails_after_ms",
           std::chrono::duration<double, std::milli>(Clock::now() - start).count(), "ms");
}

// A host that turns the joiner away: the participant's standard error says why, in words.
struct Refusal {
    wire::RefuseReason reason;
    const char* words;
};
class RefusingHost : public HostileHost, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusingHost, TheJoinerSaysWhyInWords) {
    ::testing::internal::CaptureStderr();
    link_.Send(wire::Refuse{GetParam().reason});
    EXPECT_TRUE(FAILED(joining_.get()));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("parlix: cannot join the session at 127.0.0.1:"), std::string::npos)
        << said;
    EXPECT_NE(said.find(GetParam().words), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, RefusingHost,
    ::testing::Values(Refusal{wire::RefuseReason::Version, "a version mismatch"},
                      Refusal{wire::RefuseReason::Full, "the session is full"},
                      Refusal{wire::RefuseReason::AtAddressLimit, "per-address limit"},
                      Refusal{wire::RefuseReason::Banned, "banned this address"},
                      Refusal{wire::RefuseReason::Busy, "too busy"}),
    [](const ::testing::TestParamInfo<Refusal>& info) {
        return "Reason" + std::to_string(static_cast<unsigned>(info.param.reason));
    });

TEST_F(HostileHost, AFloodOfPlayersNeverGrowsTheTablePastTheSession) {
    FakeHost::SendSnapshot(link_);
    ASSERT_EQ(joining_.get(), DP_OK);
    for (DPID id = 100; id < 10100; ++id) {
        if (!link_.Send(wire::PlayerCreated{id, 2, false, 0, "Flood"})) {
            break;
        }
    }
    std::vector<Msg> messages = UntilBarrier(link_, joiner_).messages;
    EXPECT_LE(joiner_.PlayerEntries().size(), 200u) << "more players than the session holds";
    for (const Msg& m : joiner_.Drain()) {
        messages.push_back(m);
    }
    std::size_t lost = 0;
    for (const Msg& m : messages) {
        lost += m.type == DPSYS_SESSIONLOST;
    }
    EXPECT_LE(lost, 1u);
}

TEST_F(HostileHost, InconsistentChangesLeaveTheTableSoundAndBytesThatAreNoFrameEndIt) {
    FakeHost::SendSnapshot(link_);
    ASSERT_EQ(joining_.get(), DP_OK);
    // Changes about what does not exist, or exists already.
    link_.Send(wire::MemberAdded{77, 2});
    link_.Send(wire::MemberAdded{1, 77});
    link_.Send(wire::PlayerDestroyed{77});
    link_.Send(wire::GroupDestroyed{77});
    link_.Send(wire::PlayerCreated{2, 2, false, 0, "Twin"});
    link_.Send(wire::GroupCreated{1, "Twin"});
    link_.Send(wire::NameSet{DPPLAYERTYPE_PLAYER, 77, "Nobody"});
    link_.Send(wire::Chat{77, 0, 0, "from nobody"});
    ASSERT_FALSE(UntilBarrier(link_, joiner_).lost) << "changes about nothing ended the session";
    auto players = joiner_.PlayerEntries();
    std::set<DPID> ids;
    for (auto& [id, name] : players) {
        EXPECT_TRUE(ids.insert(id).second) << "player " << id << " listed twice";
    }
    auto groups = joiner_.GroupEntries();
    ids.clear();
    for (auto& [id, name] : groups) {
        EXPECT_TRUE(ids.insert(id).second) << "group " << id << " listed twice";
    }
    for (DPID m : joiner_.Members(1)) {
        EXPECT_NE(m, 77u) << "a member that is no player";
    }
    // Then bytes that are no frame: the session is lost, once, and calls say so.
    const std::uint8_t junk[] = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
    link_.SendBytes(junk);
    std::size_t lost = 0;
    for (const Msg& m : joiner_.Take(20)) {
        lost += m.type == DPSYS_SESSIONLOST;
    }
    for (const Msg& m : joiner_.Drain()) {
        lost += m.type == DPSYS_SESSIONLOST;
    }
    EXPECT_EQ(lost, 1u);
    EXPECT_EQ(joiner_.Say(1, "anyone?"), DPERR_SESSIONLOST);
}

}  // namespace
}  // namespace parlix::robust
