// A host in TLS 1.3 among peers that do not speak it: a joiner of the unencrypted version, a
// peer that sends frames unencrypted, bytes that are neither, and TLS gone wrong (a ClientHello
// cut short, garbage after the handshake, a flood of handshakes never finished). Each is turned
// away or closed, alone: a real joiner in the same session goes on chatting with the host
// throughout. Host and joiner are parlix-cli processes; the others are bare sockets.
#include <poll.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/application_identity.h"
#include "session/host/host_server.h"
#include "session/wire/wire.h"
#include "tests/cli/cli_participant.h"
#include "tests/cli/host_output.h"
#include "tests/cli/loopback_socket.h"
#include "tests/cli/tls_test_client.h"
#include "tests/support/wire_peer.h"

namespace parlix::testing {
namespace {

using namespace std::chrono_literals;
using Settings = std::map<std::string, std::string>;

constexpr std::uint32_t kSearchNonce = 0x51A7E;
constexpr std::size_t kFingerprintSize = 32;
// Where an answer's fingerprint starts: magic, version, kind, flags, two GUIDs, nonce, the two
// player counts and the TCP port come before it.
constexpr std::size_t kAnswerFingerprintAt = 4 + 2 + 1 + 1 + 16 + 16 + 4 + 4 + 4 + 2;

// Little-endian fields, as the frames and packets carry them.
class Bytes {
  public:
    Bytes& U8(std::uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    Bytes& U16(std::uint16_t v) { return U8(v & 0xFF).U8(v >> 8); }
    Bytes& U32(std::uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
    Bytes& Guid(const GUID& g) {
        U32(g.Data1).U16(g.Data2).U16(g.Data3);
        bytes_.insert(bytes_.end(), std::begin(g.Data4), std::end(g.Data4));
        return *this;
    }
    Bytes& Text(const std::string& text) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return *this;
    }
    const ByteString& Get() const { return bytes_; }

  private:
    ByteString bytes_;
};

// A Hello frame as docs/protocol.md lays it out, unencrypted: what a version-1 joiner sends.
ByteString PlaintextHello(std::uint16_t version, const GUID& instance) {
    Bytes body;
    body.U8(1).U32(wire::kMagic).U16(version).Guid(parlix::kApplicationGuid).Guid(instance);
    Bytes frame;
    frame.U32(static_cast<std::uint32_t>(body.Get().size()));
    ByteString bytes = frame.Get();
    bytes.insert(bytes.end(), body.Get().begin(), body.Get().end());
    return bytes;
}

// A Refuse frame with the reason, as the host must send it unencrypted.
ByteString PlaintextRefuse(wire::RefuseReason reason) {
    return Bytes().U32(5).U8(3).U32(static_cast<std::uint32_t>(reason)).Get();
}

// A session search in `version`'s layout (EncodeSearch writes the current version only).
ByteString Search(std::uint16_t version) {
    ByteString search = wire::EncodeSearch({parlix::kApplicationGuid, kSearchNonce});
    search[4] = static_cast<std::uint8_t>(version);
    search[5] = static_cast<std::uint8_t>(version >> 8);
    return search;
}

// A host with a real joiner ("Steady") in its session.
class SessionUnderTest : public ::testing::Test {
  protected:
    virtual Settings HostSettings() const { return {}; }

    void SetUp() override {
        Settings hostSettings = session_;
        for (const auto& [name, value] : HostSettings()) {
            hostSettings[name] = value;
        }
        host_ = std::make_unique<CliParticipant>(std::vector<std::string>{"host"}, hostSettings);
        ASSERT_TRUE(host_->WaitFor(Event("joined"))) << host_->Process().ErrorOutput();
        fingerprint_ = HostFingerprint(*host_);
        joiner_ = std::make_unique<CliParticipant>(
            std::vector<std::string>{"join", "--name", "Steady"}, session_);
        const auto joined = joiner_->WaitFor(Event("joined"));
        ASSERT_TRUE(joined) << joiner_->Process().ErrorOutput();
        ASSERT_TRUE(host_->WaitFor(Event("player_created", {{"player", (*joined)["player"]}})));
    }

    // A line each way between the host and the joiner.
    void ExpectTheSessionGoesOn(const std::string& after) {
        SCOPED_TRACE("after " + after);
        const std::string up = "from Steady after " + after;
        joiner_->Send("say " + up);
        EXPECT_TRUE(host_->WaitFor(Event("chat", {{"text", up}})));
        const std::string down = "from the host after " + after;
        host_->Send("say " + down);
        EXPECT_TRUE(joiner_->WaitFor(Event("chat", {{"text", down}})));
        EXPECT_FALSE(joiner_->Saw(Event("session_lost")));
    }

    // The session's answer to a search in `version`'s layout.
    ByteString Answer(std::uint16_t version) {
        return AskUdp(port_, Search(version), kEventWait).value_or(ByteString{});
    }

    const std::uint16_t port_ = FreePort();
    const Settings session_ = LoopbackSession(port_);
    std::unique_ptr<CliParticipant> host_;
    std::unique_ptr<CliParticipant> joiner_;
    std::string fingerprint_;
};

using UnencryptedPeers = SessionUnderTest;

TEST_F(UnencryptedPeers, AVersion1SearchGetsTheAnswerInVersion1sLayout) {
    const ByteString current = Answer(wire::kVersion);
    const auto decoded = wire::DecodeAnswer(current);
    ASSERT_TRUE(decoded) << "no answer to a version-2 search";
    EXPECT_EQ(session::FingerprintHex(decoded->fingerprint), fingerprint_);

    // The same answer without the fingerprint, and saying version 1.
    const ByteString old = Answer(wire::kUnencryptedVersion);
    ASSERT_EQ(old.size(), current.size() - kFingerprintSize);
    EXPECT_EQ(old[4] | (old[5] << 8), wire::kUnencryptedVersion);
    EXPECT_TRUE(std::equal(old.begin(), old.begin() + 4, current.begin()));
    EXPECT_TRUE(
        std::equal(old.begin() + 6, old.begin() + kAnswerFingerprintAt, current.begin() + 6));
    EXPECT_TRUE(std::equal(old.begin() + kAnswerFingerprintAt, old.end(),
                           current.begin() + kAnswerFingerprintAt + kFingerprintSize));
    ExpectTheSessionGoesOn("the searches");
}

// The TLS version before players carried their flags: it finds the session (its searches are
// answered in its own version number) and is then refused for its version, in words on each side.
TEST_F(UnencryptedPeers, AVersion2JoinerFindsTheSessionAndIsRefusedForItsVersion) {
    const ByteString current = Answer(wire::kVersion);
    const ByteString older = Answer(wire::kUnflaggedVersion);
    ASSERT_EQ(older.size(), current.size()) << "no answer in version 2's layout";
    EXPECT_EQ(older[4] | (older[5] << 8), wire::kUnflaggedVersion);
    EXPECT_TRUE(std::equal(older.begin() + 6, older.end(), current.begin() + 6));
    const auto decoded = wire::DecodeAnswer(current);
    ASSERT_TRUE(decoded);

    parlix::test::WirePeer peer;
    ASSERT_TRUE(peer.Connect(port_, "127.0.0.14"));
    EXPECT_EQ(peer.Join(decoded->instance, parlix::kApplicationGuid, wire::kUnflaggedVersion),
              parlix::test::JoinOutcome::Refused);
    EXPECT_EQ(peer.refuseReason, wire::RefuseReason::Version);
    EXPECT_TRUE(WaitForErrorOutput(*host_,
                                   "refused a join from 127.0.0.14: protocol version 2, "
                                   "this host speaks " +
                                       std::to_string(wire::kVersion)))
        << host_->Process().ErrorOutput();
    ExpectTheSessionGoesOn("a version-2 joiner");
}

struct PlaintextPeer {
    std::string what;
    const char* source;  // each its own, as the host reports each kind once a minute per source
    ByteString sends;
    ByteString answer;   // all it gets before the close
    std::string logged;  // what the host says of it, if anything
};

TEST_F(UnencryptedPeers, AreRefusedInPlaintextWhileTheSessionGoesOn) {
    const auto decoded = wire::DecodeAnswer(Answer(wire::kVersion));
    ASSERT_TRUE(decoded);
    const GUID instance = decoded->instance;
    const std::string refused = "refused a join from ";
    const std::string unencrypted = ": unencrypted, protocol version ";
    const PlaintextPeer peers[] = {
        {"an unencrypted Hello of version 1", "127.0.0.11", PlaintextHello(1, instance),
         PlaintextRefuse(wire::RefuseReason::Version),
         refused + "127.0.0.11" + unencrypted + "1; this host speaks " +
             std::to_string(wire::kVersion) + " over TLS"},
        {"an unencrypted Hello of version 2", "127.0.0.12", PlaintextHello(2, instance),
         PlaintextRefuse(wire::RefuseReason::Version),
         refused + "127.0.0.12" + unencrypted + "2; this host speaks " +
             std::to_string(wire::kVersion) + " over TLS"},
        // Its first four bytes are a length far past any frame's.
        {"bytes that are neither TLS nor a frame",
         "127.0.0.13",
         Bytes().U32(0xFFFFFFF0).Text("neither TLS nor a frame").Get(),
         {},
         ""},
    };
    for (const PlaintextPeer& peer : peers) {
        SCOPED_TRACE(peer.what);
        LoopbackTcp connection(port_, peer.source);
        ASSERT_TRUE(connection.Connected());
        ASSERT_TRUE(connection.Send(peer.sends));
        const Ending ending = connection.ReadUntilClosed(kEventWait);
        EXPECT_TRUE(ending.closed) << "the host kept the connection open";
        EXPECT_EQ(ending.received, peer.answer);
        if (!peer.logged.empty()) {
            EXPECT_TRUE(WaitForErrorOutput(*host_, peer.logged)) << host_->Process().ErrorOutput();
        }
        ExpectTheSessionGoesOn(peer.what);
    }
}

using BrokenTls = SessionUnderTest;

TEST_F(BrokenTls, AClientHelloCutShortIsClosedAtTheHandshakeTimeOut) {
    const ByteString hello = RealClientHello();
    ASSERT_GT(hello.size(), 100u);
    LoopbackTcp connection(port_);
    ASSERT_TRUE(connection.Connected());
    ASSERT_TRUE(connection.Send(std::span(hello).first(hello.size() / 2)));
    ExpectTheSessionGoesOn("half a ClientHello");
    // Then silence: the host waits out its handshake time-out, and says nothing first.
    const Ending ending = connection.ReadUntilClosed(session::kHandshakeTimeout + kEventWait);
    EXPECT_TRUE(ending.closed) << "still open after the handshake time-out";
    EXPECT_TRUE(ending.received.empty());
    ExpectTheSessionGoesOn("the close");
}

TEST_F(BrokenTls, AGarbageRecordAfterTheHandshakeClosesThatConnectionOnly) {
    // Two finished handshakes; the one opened first stays quiet and is the witness that the
    // other's close came from its garbage, not from a time-out, which would close it first.
    LoopbackTcp witness(port_);
    LoopbackTcp garbled(port_);
    ASSERT_TRUE(witness.Connected() && garbled.Connected());
    TlsTestClient witnessTls(witness.Fd());
    TlsTestClient garbledTls(garbled.Fd());
    ASSERT_TRUE(witnessTls.Handshake(kEventWait)) << witnessTls.Error();
    ASSERT_TRUE(garbledTls.Handshake(kEventWait)) << garbledTls.Error();

    // An application-data record of the right shape whose ciphertext no key made.
    Bytes record;
    record.U8(0x17).U8(0x03).U8(0x03).U8(0x00).U8(0x40);
    for (int i = 0; i < 0x40; ++i) {
        record.U8(static_cast<std::uint8_t>(0xA5 ^ i));
    }
    ASSERT_TRUE(garbled.Send(record.Get()));
    EXPECT_TRUE(garbled.ReadUntilClosed(kEventWait).closed) << "the host kept it open";
    EXPECT_TRUE(witness.StillOpen()) << "the host closed the other connection too";
    ExpectTheSessionGoesOn("the garbage record");
}

// Waits until at least `count` of the connections are closed; returns how many are.
std::size_t WaitUntilClosed(std::vector<std::unique_ptr<LoopbackTcp>>& connections,
                            std::size_t count, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<bool> closed(connections.size(), false);
    while (true) {
        std::vector<pollfd> open;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (!closed[i] && !connections[i]->StillOpen()) {
                closed[i] = true;
            }
            if (!closed[i]) {
                open.push_back({connections[i]->Fd(), POLLIN, 0});
            }
        }
        const auto done = static_cast<std::size_t>(std::count(closed.begin(), closed.end(), true));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (done >= count || left.count() <= 0 || open.empty()) {
            return done;
        }
        poll(open.data(), open.size(), static_cast<int>(left.count()));
    }
}

constexpr std::size_t kHandshakeLimit = 16;
constexpr std::size_t kFlood = 100;

class HandshakeFlood : public SessionUnderTest {
  protected:
    // Every connection comes from 127.0.0.1: without a per-address limit or rate the flood
    // meets the handshake cap alone.
    Settings HostSettings() const override {
        return {{"PARLIX_HANDSHAKE_LIMIT", std::to_string(kHandshakeLimit)},
                {"PARLIX_CONNECTIONS_PER_ADDRESS", "0"},
                {"PARLIX_CONNECTION_RATE", "0"}};
    }
};

TEST_F(HandshakeFlood, OfUnfinishedHandshakesKeepsNoRealJoinerOut) {
    std::vector<std::unique_ptr<LoopbackTcp>> flood;
    for (std::size_t i = 0; i < kFlood; ++i) {
        flood.push_back(std::make_unique<LoopbackTcp>(port_));
        ASSERT_TRUE(flood.back()->Connected()) << "connection " << i;
        ASSERT_TRUE(flood.back()->Send(RealClientHello())) << "connection " << i;
    }
    // The host makes room by closing the oldest: all but the cap's worth go.
    EXPECT_GE(WaitUntilClosed(flood, kFlood - kHandshakeLimit, kEventWait),
              kFlood - kHandshakeLimit);
    EXPECT_TRUE(WaitForErrorOutput(*host_, "over PARLIX_HANDSHAKE_LIMIT (16)"))
        << host_->Process().ErrorOutput();

    // With the cap full of unfinished handshakes, a real joiner still gets in and talks.
    CliParticipant latecomer({"join", "--name", "Latecomer"}, session_);
    const auto joined = latecomer.WaitFor(Event("joined"));
    ASSERT_TRUE(joined) << latecomer.Process().ErrorOutput();
    EXPECT_TRUE(host_->WaitFor(Event("player_created", {{"name", "Latecomer"}})));
    latecomer.Send("say made it past the flood");
    EXPECT_TRUE(host_->WaitFor(Event("chat", {{"text", "made it past the flood"}})));
    ExpectTheSessionGoesOn("the flood");

    // The cap held: no more unfinished handshakes than it allows are open.
    std::size_t open = 0;
    for (auto& connection : flood) {
        open += connection->StillOpen() ? 1 : 0;
    }
    EXPECT_LE(open, kHandshakeLimit);
}

}  // namespace
}  // namespace parlix::testing
