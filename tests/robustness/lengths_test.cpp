// Lengths and bytes that are not our protocol, inside TLS (where the host's decoder reads them)
// and, as a connection's first bytes, bare before any TLS: a frame header outside 1..cap closes its
// connection at once, one within the cap waits for its body, bytes of other protocols (HTTP, TLS,
// SSH) close only their own connection, and bad sockets cost the host a small, bounded amount of
// memory each.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "session/host/host_server.h"
#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/recorder.h"

namespace parlix::robust {
namespace {

wire::Bytes Header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

// Bytes that have reached the host's end of its connections on `port` but that it has not read
// yet: the receive queues the kernel lists in /proc/net/tcp and tcp6 (this test shares the
// host's network namespace).
std::uint64_t UnreadAtHost(std::uint16_t port) {
    std::uint64_t unread = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            // "sl local_address rem_address st tx_queue:rx_queue ...", addresses as HEX:PORT.
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const auto portAt = local.rfind(':');
            const auto rxAt = queues.find(':');
            if (portAt == std::string::npos || rxAt == std::string::npos ||
                std::stoul(local.substr(portAt + 1), nullptr, 16) != port) {
                continue;
            }
            unread += std::stoull(queues.substr(rxAt + 1), nullptr, 16);
        }
    }
    return unread;
}

class LengthsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host_ = std::make_unique<HostProcess>(
            FreePort(), WithoutSourcePacing({{"PARLIX_CONNECTIONS_PER_ADDRESS", "1000"},
                                             {"PARLIX_HANDSHAKE_LIMIT", "1000"}}));
        ASSERT_TRUE(host_->Ready());
        // A participant that must notice nothing of what the others do.
        ASSERT_TRUE(bystander_.Connect(host_->Port()));
        bystanderPlayer_ = bystander_.JoinAsPlayer(host_->Instance(), "Bystander");
        ASSERT_NE(bystanderPlayer_, 0u);
        auto joined =
            bystander_.Ask(wire::RequestOp::AddPlayerToGroup, host_->Root(), bystanderPlayer_);
        ASSERT_TRUE(joined && joined->result == DP_OK);
        bystander_.KeepAliveInBackground();
    }

    // The host still serves: a new participant joins and the bystander hears the host speak.
    void ExpectStillServing(const std::string& marker) {
        WirePeer fresh;
        ASSERT_TRUE(fresh.Connect(host_->Port()));
        EXPECT_NE(fresh.JoinAsPlayer(host_->Instance(), "Fresh"), 0u);
        host_->Command("say " + marker);
        bool heard = false;
        auto deadline = Clock::now() + 5s;
        while (!heard && Clock::now() < deadline) {
            auto f = bystander_.Read(1000ms);
            if (!f) {
                continue;
            }
            if (auto* chat = f->As<wire::Chat>()) {
                heard = chat->text == marker;
            }
        }
        EXPECT_TRUE(heard) << "the bystander was disturbed";
        EXPECT_TRUE(host_->Alive());
    }

    std::unique_ptr<HostProcess> host_;
    WirePeer bystander_;
    DPID bystanderPlayer_ = 0;
};

struct LengthCase {
    const char* name;
    std::uint32_t length;
};

// When a header comes: as a connection's first bytes (before any TLS: the host reads them as
// unencrypted frames), in TLS before the Hello, or in TLS after the join.
enum class When { BeforeTls, BeforeTheJoin, AfterTheJoin };

TEST_F(LengthsTest, HeadersOutsideTheCapCloseTheirConnectionAtOnce) {
    const LengthCase cases[] = {{"zero", 0},
                                {"cap+1", wire::kMaxFrameBody + 1},
                                {"2^31", 0x80000000u},
                                {"2^32-1", 0xFFFFFFFFu}};
    const std::pair<When, const char*> whens[] = {{When::BeforeTls, " bare, before TLS"},
                                                  {When::BeforeTheJoin, " before the join"},
                                                  {When::AfterTheJoin, " after the join"}};
    double slowest = 0;
    for (auto [when, words] : whens) {
        for (const LengthCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + words);
            WirePeer bad;
            bad.keepAlive = false;
            if (when == When::BeforeTls) {
                ASSERT_TRUE(bad.ConnectBare(host_->Port()));
            } else {
                ASSERT_TRUE(bad.Connect(host_->Port()));
            }
            if (when == When::AfterTheJoin) {
                ASSERT_EQ(bad.Join(host_->Instance()), JoinOutcome::Joined);
            }
            auto start = Clock::now();
            ASSERT_TRUE(bad.SendBytes(Header(c.length)));
            // Well inside the handshake and silence time-outs: closed for the header itself.
            EXPECT_TRUE(bad.ClosedWithin(2000ms));
            slowest = std::max(
                slowest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    Figure("lengths.outside_cap.close_ms.max", slowest, "ms");
    ExpectStillServing("after-bad-lengths");
}

TEST_F(LengthsTest, LengthsWithinTheCapWaitForTheirBody) {
    const LengthCase cases[] = {
        {"one", 1}, {"cap-1", wire::kMaxFrameBody - 1}, {"cap", wire::kMaxFrameBody}};
    for (unsigned i = 0; i < std::size(cases); ++i) {
        const LengthCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // A source of its own: the host reports a dropped player once per source and minute.
        const std::string source = LoopbackSource(i);
        WirePeer peer;
        peer.keepAlive = false;
        ASSERT_TRUE(peer.Connect(host_->Port(), source));
        DPID player = peer.JoinAsPlayer(host_->Instance(), "Waiting");
        ASSERT_NE(player, 0u);
        ASSERT_TRUE(peer.SendBytes(Header(c.length)));
        // The header alone is a frame still arriving, not an error: what the host does next is
        // about the body. A heartbeat for the one-byte frame (valid, the peer goes on); for the
        // long ones a chat frame with bytes after its fields, which no sender writes.
        wire::Bytes body(c.length, 0x20);
        body[0] = static_cast<std::uint8_t>(c.length == 1 ? wire::FrameType::Heartbeat
                                                          : wire::FrameType::ChatSend);
        ASSERT_TRUE(peer.SendBytes(body));
        if (c.length == 1) {
            auto reply = peer.Ask(wire::RequestOp::SetPlayerName, 0, player, "StillHere");
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->result, DP_OK);
        } else {
            EXPECT_TRUE(peer.ClosedWithin(2000ms));
            // Closed for its body, not for the header before it.
            const std::string dropped =
                "dropped player " + std::to_string(player) + " (" + source + "): ";
            EXPECT_TRUE(WaitFor(
                [&] { return host_->Process().ErrorOutput().find(dropped) != std::string::npos; },
                5s));
            EXPECT_NE(host_->Process().ErrorOutput().find(dropped + "malformed frame"),
                      std::string::npos)
                << host_->Process().ErrorOutput();
        }
    }
    // The largest frame a sender writes: a chat line of the longest text.
    WirePeer talker;
    ASSERT_TRUE(talker.Connect(host_->Port()));
    DPID player = talker.JoinAsPlayer(host_->Instance(), "Talker");
    ASSERT_NE(player, 0u);
    auto entered = talker.Ask(wire::RequestOp::AddPlayerToGroup, host_->Root(), player);
    ASSERT_TRUE(entered && entered->result == DP_OK);
    std::string longest(wire::kMaxText, 'x');
    ASSERT_TRUE(talker.Send(wire::ChatSend{player, host_->Root(), longest}));
    std::optional<Received> got;
    while ((got = bystander_.Read(3000ms)) && got->Type() != wire::FrameType::Chat) {
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->As<wire::Chat>()->text, longest);
    ExpectStillServing("after-cap-lengths");
}

TEST_F(LengthsTest, HeaderWithoutBodyIsClosedByTheTimeOuts) {
    WirePeer bare, before, after;
    bare.keepAlive = before.keepAlive = after.keepAlive = false;
    ASSERT_TRUE(bare.ConnectBare(host_->Port()));
    ASSERT_TRUE(before.Connect(host_->Port()));
    ASSERT_TRUE(after.Connect(host_->Port()));
    ASSERT_EQ(after.Join(host_->Instance()), JoinOutcome::Joined);
    auto start = Clock::now();
    ASSERT_TRUE(bare.SendBytes(Header(40)));
    ASSERT_TRUE(before.SendBytes(Header(40)));
    ASSERT_TRUE(after.SendBytes(Header(40)));
    // Handshake time-out for the first two (bare, and in TLS), silence time-out for the other;
    // never kept for ever.
    const auto within = std::max<std::chrono::milliseconds>(session::kHandshakeTimeout,
                                                            session::kSilentPeerFoundWithin) +
                        3s;
    EXPECT_TRUE(bare.ClosedWithin(within));
    Figure("lengths.no_body.before_tls.close_ms",
           std::chrono::duration<double, std::milli>(Clock::now() - start).count(), "ms");
    EXPECT_TRUE(before.ClosedWithin(within));
    Figure("lengths.no_body.before_join.close_ms",
           std::chrono::duration<double, std::milli>(Clock::now() - start).count(), "ms");
    EXPECT_TRUE(after.ClosedWithin(within));
    Figure("lengths.no_body.after_join.close_ms",
           std::chrono::duration<double, std::milli>(Clock::now() - start).count(), "ms");
    ExpectStillServing("after-no-body");
}

TEST_F(LengthsTest, OtherProtocolsCloseOnlyTheirOwnConnection) {
    const std::vector<std::pair<const char*, wire::Bytes>> cases = {
        {"HTTP",
         [] {
             std::string s = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
             return wire::Bytes(s.begin(), s.end());
         }()},
        {"TLS client hello", {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03}},
        {"SSH banner",
         [] {
             std::string s = "SSH-2.0-OpenSSH_9.2\r\n";
             return wire::Bytes(s.begin(), s.end());
         }()},
        {"zeros", wire::Bytes(64, 0)},
        {"a frame of an unknown type", {1, 0, 0, 0, 0xEE}},
        {"a heartbeat instead of a hello", {1, 0, 0, 0, 4}},
    };
    // In TLS the host's decoder meets them at once. Bare, as a connection's first bytes, they
    // are read as unencrypted frames and closed as fast, but for the bytes that begin a TLS
    // record (0x16), which the host takes for a TLS handshake's start and waits for the rest of
    // until the handshake's time-out.
    double slowest = 0, slowestBare = 0;
    for (bool bare : {false, true}) {
        for (const auto& [name, bytes] : cases) {
            SCOPED_TRACE(std::string(name) + (bare ? ", bare" : ", in TLS"));
            WirePeer stranger;
            if (bare) {
                ASSERT_TRUE(stranger.ConnectBare(host_->Port()));
            } else {
                ASSERT_TRUE(stranger.Connect(host_->Port()));
            }
            const bool handshakeStart = bare && bytes.front() == 0x16;
            auto start = Clock::now();
            ASSERT_TRUE(stranger.SendBytes(bytes));
            EXPECT_TRUE(
                stranger.ClosedWithin(handshakeStart ? session::kHandshakeTimeout + 3s : 2000ms));
            if (handshakeStart) {
                continue;
            }
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            double& max = bare ? slowestBare : slowest;
            max = std::max(max, ms);
        }
    }
    Figure("lengths.foreign_protocol.close_ms.max", slowest, "ms");
    Figure("lengths.foreign_protocol.before_tls.close_ms.max", slowestBare, "ms");
    ExpectStillServing("after-foreign-bytes");
}

TEST_F(LengthsTest, BadSocketsCostASmallBoundedAmountOfMemoryEach) {
    // Each holds the largest partial frame the host will buffer: a header of the cap and all
    // of its body but the last byte.
    const int sockets = TestScale().Pick(200, 1000);
    wire::Bytes partial = Header(wire::kMaxFrameBody);
    partial.resize(4 + wire::kMaxFrameBody - 1, 0x41);
    const long before = host_->RssKb();
    const long fdsBefore = host_->Fds();
    std::vector<WirePeer> bad(static_cast<std::size_t>(sockets));
    for (int i = 0; i < sockets; ++i) {
        ASSERT_TRUE(bad[i].Connect(host_->Port(), LoopbackSource(static_cast<unsigned>(i % 500))));
        ASSERT_TRUE(bad[i].SendBytes(partial));
    }
    // Measured once the host has read every partial frame into its buffers.
    EXPECT_TRUE(WaitFor([&] { return UnreadAtHost(host_->Port()) == 0; }, 10s))
        << UnreadAtHost(host_->Port()) << " bytes still unread at the host";
    long during = host_->RssKb();
    double perSocket = static_cast<double>(during - before) / sockets;
    Figure("lengths.bad_socket.rss_kib_each", perSocket, "KiB");
    // The read buffer of a connection, its TLS stream and its bookkeeping; never the frame's
    // claimed length times anything. Under AddressSanitizer every allocation carries redzones
    // and freed ones wait in quarantine: measured there, not bounded.
    if (kFreedMemoryReturns) {
        EXPECT_LT(perSocket, 96.0);
    }
    bad.clear();
    EXPECT_TRUE(WaitFor([&] { return host_->Fds() <= fdsBefore; }, 10s))
        << "the host kept descriptors of closed connections";
    Figure("lengths.bad_socket.rss_kib_after_close", static_cast<double>(host_->RssKb() - before),
           "KiB");
    ExpectStillServing("after-partial-frames");
}

}  // namespace
}  // namespace parlix::robust
