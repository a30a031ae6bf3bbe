// What the host does with input the service never sends: malformed and out-of-order frames,
// inside TLS and, for the first bytes on a connection, bare before any TLS (each closes only its
// own connection), forged senders and rights (refused, unseen by anyone), and a participant that
// stops reading (dropped while the others go on).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "session/host/host_server.h"
#include "tests/session/session_fixture.h"
#include "tests/support/wire_peer.h"

namespace parlix::test {
namespace {

using wire::Bytes;

Bytes Frame(std::uint32_t length, Bytes body) {
    Bytes out(4 + body.size());
    for (std::size_t i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

class RawSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host_.Host();
        a_.Join("A");
        instance_ = FindSessionInstance(settings_);
        SyncAll(host_, {&a_});
        host_.Drain();
        a_.Drain();
    }
    // The session goes on for the others: a line each way, and nothing else in their queues.
    void ExpectSessionUnharmed(const std::string& tag) {
        ASSERT_EQ(a_.Say(a_.root, "from A " + tag), DP_OK);
        EXPECT_THAT(host_.Take(1),
                    ::testing::ElementsAre(ChatMsg(a_.player, a_.root, 0, "from A " + tag)))
            << tag;
        EXPECT_TRUE(SyncAll(host_, {&a_})[0].empty()) << tag;
        EXPECT_TRUE(host_.Drain().empty()) << tag;
    }

    session::Settings settings_ = OwnPortSettings();
    std::uint16_t port_ = settings_.port;
    Peer host_{settings_};
    Peer a_{settings_};
    GUID instance_{};
};

TEST_F(RawSocketTest, EachMalformedInputClosesOnlyItsConnection) {
    Bytes hello = wire::EncodeFrame(wire::Hello{wire::kVersion, kApp, instance_});
    Bytes truncatedHello(hello.begin() + 4, hello.end() - 5);
    GUID otherApp = kApp;
    otherApp.Data4[7] ^= 0xFF;
    Bytes badText = wire::EncodeFrame(wire::Request{1, wire::RequestOp::CreatePlayer, 0, 0, "x"});
    badText[4 + 1 + 4 + 1 + 4 + 4] = 0x2C;  // the name's length: 300 > 259
    badText[4 + 1 + 4 + 1 + 4 + 4 + 1] = 0x01;
    Bytes longText = wire::EncodeFrame(wire::Request{1, wire::RequestOp::CreatePlayer, 0, 0, "x"});
    longText[4 + 1 + 4 + 1 + 4 + 4] = 50;  // says 50 bytes, the frame holds 1
    struct Case {
        const char* what;
        bool joinFirst;
        Bytes bytes;
    } cases[] = {
        {"garbage before the handshake", false,
         Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'}},
        {"a TLS client hello", false, Bytes{0x16, 0x03, 0x01, 0x00, 0xA5, 0x01, 0x00, 0x00}},
        {"a zero length", false, Frame(0, {})},
        {"one over the cap", false, Frame(wire::kMaxFrameBody + 1, Bytes(16, 0))},
        {"2^32-1", false, Frame(0xFFFFFFFFu, Bytes(16, 0))},
        {"an unknown type", false, Frame(1, {200})},
        {"a truncated hello", false,
         Frame(static_cast<std::uint32_t>(truncatedHello.size()), truncatedHello)},
        {"a hello with a byte too many", false,
         [&] {
             Bytes b(hello.begin() + 4, hello.end());
             b.push_back(0);
             return Frame(static_cast<std::uint32_t>(b.size()), b);
         }()},
        {"the wrong application", false,
         wire::EncodeFrame(wire::Hello{wire::kVersion, otherApp, instance_})},
        {"the wrong session", false, wire::EncodeFrame(wire::Hello{wire::kVersion, kApp, kApp})},
        {"the wrong version", false,
         wire::EncodeFrame(
             wire::Hello{static_cast<std::uint16_t>(wire::kVersion + 1), kApp, instance_})},
        {"a request before the handshake", false,
         wire::EncodeFrame(wire::Request{1, wire::RequestOp::CreatePlayer, 0, 0, "early"})},
        {"a text length over 259", true, badText},
        {"a text longer than its frame", true, longText},
        {"a second hello", true, hello},
        {"a host's frame from a participant", true,
         wire::EncodeFrame(wire::PlayerCreated{77, 1, false, 0, "fake"})},
        {"a request with an unknown operation", true,
         [] {
             Bytes b = wire::EncodeFrame(wire::Request{1, wire::RequestOp::CreatePlayer, 0, 0, ""});
             b[4 + 1 + 4] = 9;
             return b;
         }()},
    };
    for (const auto& c : cases) {
        // What a joiner sends first also comes bare, before any TLS, as from an older version or
        // another program: the host reads it as unencrypted, or as a TLS handshake that never
        // completes (the client hello, which waits for the handshake's time-out).
        for (bool bare : {false, true}) {
            if (bare && c.joinFirst) {
                continue;
            }
            const std::string what = std::string(c.what) + (bare ? ", bare" : ", in TLS");
            WirePeer raw;
            raw.keepAlive = false;  // nothing on the connection but the case's bytes
            ASSERT_TRUE(bare ? raw.ConnectBare(port_) : raw.Connect(port_)) << what;
            if (c.joinFirst) {
                ASSERT_EQ(raw.Join(instance_, kApp), JoinOutcome::Joined) << what;
            }
            raw.SendBytes(c.bytes);
            const auto within = !bare ? std::chrono::milliseconds(std::chrono::seconds(3))
                                      : session::kHandshakeTimeout + std::chrono::seconds(3);
            EXPECT_TRUE(raw.ClosedWithin(within)) << what;
            ExpectSessionUnharmed(what);
        }
    }
    // And a well-formed joiner still gets in.
    Peer b{settings_};
    b.Join("B");
    EXPECT_EQ(b.PlayerEntries().size(), 3u);
}

TEST_F(RawSocketTest, ForgedSendersAndRightsAreRefusedAndUnseen) {
    WirePeer raw;
    raw.keepAlive = false;  // only what the test sends
    ASSERT_TRUE(raw.Connect(port_));
    ASSERT_EQ(raw.Join(instance_, kApp), JoinOutcome::Joined);
    auto mine = raw.Ask({1, wire::RequestOp::CreatePlayer, 0, 0, "Raw"});
    ASSERT_TRUE(mine && SUCCEEDED(mine->result));
    DPID own = mine->id;
    auto entered = raw.Ask({8, wire::RequestOp::AddPlayerToGroup, a_.root, own, {}});
    ASSERT_TRUE(entered && SUCCEEDED(entered->result));
    EXPECT_THAT(
        SyncAll(host_, {&a_})[0],
        ::testing::ElementsAre(Created(DPPLAYERTYPE_PLAYER, own, "Raw"), Added(a_.root, own)));
    host_.Drain();
    struct Case {
        const char* what;
        wire::Request request;
    } refused[] = {
        {"rename another's player", {2, wire::RequestOp::SetPlayerName, 0, a_.player, "pwned"}},
        {"move another's player",
         {3, wire::RequestOp::DeletePlayerFromGroup, a_.root, a_.player, {}}},
        {"destroy a group", {4, wire::RequestOp::DestroyGroup, a_.root, 0, {}}},
        {"create a group", {5, wire::RequestOp::CreateGroup, 0, 0, "Mine"}},
        {"a name that is not UTF-8", {6, wire::RequestOp::SetPlayerName, 0, own, "\xc0\x80"}},
        {"a name with a NUL",
         {7, wire::RequestOp::SetPlayerName, 0, own, std::string_view("a\0b", 3)}},
    };
    for (const auto& c : refused) {
        auto reply = raw.Ask(c.request);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_TRUE(FAILED(reply->result)) << c.what;
        EXPECT_EQ(reply->requestId, c.request.requestId) << c.what;
    }
    raw.Send(wire::ChatSend{a_.player, a_.root, "as A"});
    raw.Send(wire::ChatSend{host_.player, host_.player, "as the host"});
    raw.Send(wire::ChatSend{own, DPID_ALLPLAYERS, "to all"});
    raw.Send(wire::ChatSend{own, a_.player, "to A alone"});
    raw.Send(wire::ChatSend{own, a_.root, "bad \xff text"});
    raw.Send(wire::ChatSend{own, a_.root, "fine"});
    EXPECT_THAT(a_.Take(1), ::testing::ElementsAre(ChatMsg(own, a_.root, 0, "fine")));
    EXPECT_TRUE(SyncAll(host_, {&a_})[0].empty());
    EXPECT_THAT(host_.Drain(), ::testing::ElementsAre(ChatMsg(own, a_.root, 0, "fine")));
    EXPECT_EQ(a_.PlayerEntries(), host_.PlayerEntries());
    EXPECT_EQ(a_.Members(a_.root), (std::vector<DPID>{host_.player, a_.player, own}));
}

TEST(SlowConsumer, APeerThatStopsReadingIsDroppedWhileOthersGoOn) {
    const session::Settings settings = OwnPortSettings();
    const std::uint16_t port = settings.port;
    session::Settings smallBacklog = settings;
    smallBacklog.backlogLimit = 262144;
    Peer host{smallBacklog};
    host.Host();
    Peer a{settings};
    a.Join("A");
    GUID instance = FindSessionInstance(settings);
    WirePeer raw;
    raw.keepAlive = false;  // its heartbeats are the test's own, below
    raw.receiveBuffer = 4096;
    ASSERT_TRUE(raw.Connect(port));
    ASSERT_EQ(raw.Join(instance, kApp), JoinOutcome::Joined);
    auto mine = raw.Ask({1, wire::RequestOp::CreatePlayer, 0, 0, "Sleepy"});
    ASSERT_TRUE(mine && SUCCEEDED(mine->result));
    ASSERT_TRUE(raw.Ask({2, wire::RequestOp::AddPlayerToGroup, host.root, mine->id, {}}));
    // It keeps its heartbeats going but never reads again.
    std::atomic<bool> stop{false};
    std::thread beats([&] {
        while (!stop) {
            raw.Send(wire::Heartbeat{});
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    SyncAll(host, {&a});
    host.Drain();
    constexpr int kLines = 20000;
    std::size_t chats = 0;
    std::optional<Msg> lastChat;
    auto count = [&](const std::vector<Msg>& got) {
        for (auto& m : got) {
            if (m.type == DPSYS_CHAT) {
                ++chats;
                lastChat = m;
            }
        }
    };
    std::string pad(200, '.');
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < kLines && std::chrono::steady_clock::now() < deadline;) {
        if (SUCCEEDED(host.Say(host.root, std::to_string(i) + pad))) {
            ++i;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // outgoing queue full
        }
        if (i % 100 == 0) {  // a busy session, not a tight loop: a reader can keep up
            count(a.Drain());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::vector<Msg> rest = SyncAll(host, {&a})[0];
    stop = true;
    beats.join();
    EXPECT_THAT(host.Take(2), ::testing::ElementsAre(Removed(host.root, mine->id),
                                                     Destroyed(DPPLAYERTYPE_PLAYER, mine->id)));
    EXPECT_TRUE(raw.ClosedWithin(std::chrono::seconds(1)));
    // `a` lost nothing, and the last line came last (the drain in the loop may have taken it).
    count(rest);
    EXPECT_EQ(chats, static_cast<std::size_t>(kLines)) << "the reader lost nothing";
    ASSERT_TRUE(lastChat.has_value());
    EXPECT_EQ(*lastChat, ChatMsg(host.player, host.root, 0, std::to_string(kLines - 1) + pad));
}

}  // namespace
}  // namespace parlix::test
