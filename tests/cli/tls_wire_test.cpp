// What a session looks like on the wire: a host and a joiner, both parlix-cli processes, talk
// through a relay that records every byte. The recording must be TLS 1.3 from the first byte each
// way, and nothing the participants said or named may show in it.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/cli_participant.h"
#include "tests/cli/tls_records.h"
#include "tests/cli/wire_relay.h"

namespace parlix::testing {
namespace {

using namespace std::chrono_literals;

// Distinctive enough that no key, nonce or ciphertext holds one by chance.
const std::string kHostName = "Hostwarden Quillby";
const std::string kJoinerName = "Marrowlight Fenn";
const std::string kNewName = "Obsidian Tarragon";
const std::string kChannel = "Velvet Lantern Room";
const std::string kJoinerLine = "the heron flies at dawn 4471";
const std::string kHostLine = "copper kettles sing at noon 9920";

bool Holds(const ByteString& stream, const std::string& text) {
    return std::search(stream.begin(), stream.end(), text.begin(), text.end()) != stream.end();
}

// The stream opens with the hello of `type` in TLS 1.3 (a ClientHello offers it; a ServerHello
// selects it and nothing else), and goes on in whole records, all of them encrypted after it.
void ExpectTls13(const ByteString& stream, std::uint8_t type, const char* who) {
    SCOPED_TRACE(who);
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(stream.front(), kHandshakeRecord);
    const HelloRead read = ReadFirstHello(stream);
    ASSERT_TRUE(read.hello) << read.error;
    EXPECT_EQ(read.hello->handshakeType, type);
    // TLS 1.3 keeps 1.2's number in the legacy field and says 1.3 in the extension alone.
    EXPECT_EQ(read.hello->legacyVersion, 0x0303);
    if (type == kClientHello) {
        EXPECT_NE(std::find(read.hello->supportedVersions.begin(),
                            read.hello->supportedVersions.end(), kTls13),
                  read.hello->supportedVersions.end());
    } else {
        EXPECT_EQ(read.hello->supportedVersions, std::vector<std::uint16_t>{kTls13});
    }

    const RecordSplit split = SplitRecords(stream);
    ASSERT_TRUE(split.error.empty()) << split.error;
    ASSERT_GE(split.records.size(), 2u);
    EXPECT_EQ(split.records.front().type, kHandshakeRecord);
    // After the hello only ciphertext (and the empty change_cipher_spec kept for middleboxes).
    for (std::size_t i = 1; i < split.records.size(); ++i) {
        const std::uint8_t recordType = split.records[i].type;
        EXPECT_TRUE(recordType == kApplicationDataRecord || recordType == kChangeCipherSpecRecord)
            << "record " << i << " of type " << int{recordType};
    }
}

TEST(SessionOnTheWire, IsTls13FromTheFirstByteAndShowsNoTextOrName) {
    const std::uint16_t port = FreePort();
    const auto session = LoopbackSession(port);
    CliParticipant host({"host", "--name", kHostName}, session);
    const auto hostJoined = host.WaitFor(Event("joined"));
    ASSERT_TRUE(hostJoined) << host.Process().ErrorOutput();

    WireRelay relay(port);
    ASSERT_NE(relay.Port(), 0);
    auto throughRelay = session;
    throughRelay["PARLIX_SEARCH"] = "127.0.0.1:" + std::to_string(relay.Port());
    CliParticipant joiner({"join", "--name", kJoinerName}, throughRelay);
    const auto joined = joiner.WaitFor(Event("joined"));
    ASSERT_TRUE(joined) << joiner.Process().ErrorOutput();
    const std::uint32_t joinerId = (*joined)["player"];
    ASSERT_TRUE(host.WaitFor(Event("added_to_group", {{"player", joinerId}})));

    // A line each way, a rename and a new channel: texts and names in both directions.
    joiner.Send("say " + kJoinerLine);
    EXPECT_TRUE(host.WaitFor(Event("chat", {{"from_name", kJoinerName}, {"text", kJoinerLine}})));
    host.Send("say " + kHostLine);
    EXPECT_TRUE(joiner.WaitFor(Event("chat", {{"from_name", kHostName}, {"text", kHostLine}})));
    joiner.Send("name " + kNewName);
    EXPECT_TRUE(host.WaitFor(Event("renamed", {{"player", joinerId}, {"name", kNewName}})));
    host.Send("add " + kChannel);
    EXPECT_TRUE(joiner.WaitFor(Event("group_created", {{"name", kChannel}})));
    joiner.Send("quit");
    EXPECT_EQ(joiner.Process().Wait(10s), 0);
    // The leave reached the host through the relay, so the relay recorded everything before it.
    EXPECT_TRUE(host.WaitFor(Event("player_destroyed", {{"player", joinerId}})));

    const std::vector<WireRelay::Capture> captures = relay.Captures();
    ASSERT_EQ(captures.size(), 1u) << "the join did not go through the relay once";
    const WireRelay::Capture& wire = captures.front();
    ExpectTls13(wire.fromJoiner, kClientHello, "joiner to host");
    ExpectTls13(wire.fromHost, kServerHello, "host to joiner");
    for (const std::string& secret :
         {kHostName, kJoinerName, kNewName, kChannel, kJoinerLine, kHostLine}) {
        EXPECT_FALSE(Holds(wire.fromJoiner, secret)) << "joiner to host shows \"" << secret << "\"";
        EXPECT_FALSE(Holds(wire.fromHost, secret)) << "host to joiner shows \"" << secret << "\"";
    }
}

}  // namespace
}  // namespace parlix::testing
