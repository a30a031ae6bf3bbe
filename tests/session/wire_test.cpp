// The wire format, pinned byte by byte: every frame type and the discovery packets against their
// layouts in docs/protocol.md (the bytes are written out from the document, never taken from the
// encoder), and one changed, missing or extra byte against the decoder's refusal.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/wire/wire.h"

namespace parlix::test {
namespace {

using wire::Bytes;

// "27000000 01 ..." as bytes: the spaces only separate the fields for the reader.
Bytes FromHex(std::string_view hex) {
    Bytes out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ') {
            digits += c;
        }
    }
    // Two digits make one byte, so "2700" gives 0x27 and 0x00. A last digit without a partner is
    // dropped silently, so a row with an odd number of digits loses half a byte instead of failing
    // here.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        // Two digits and the terminating null that snprintf writes.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", b);
        out += pair;
    }
    return out;
}

// The form ToHex writes, so that a mismatch shows both sides alike.
std::string Compact(std::string_view hex) {
    // Going through bytes removes the spaces and makes the digits upper case, so rows may be
    // spaced by field and still compare equal to ToHex's output.
    return ToHex(FromHex(hex));
}

// The count is in copies of the text, so with a two-digit text it is a number of bytes:
// Repeat("78", 259) stands for 259 bytes.
std::string Repeat(std::string_view hex, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += hex;
    }
    return out;
}

// The span has a fixed size and is built from a bare pointer, so nothing checks the length: frame
// must hold at least kFrameHeaderSize bytes. It is a view into frame, good only as long as frame
// lives.
std::span<const std::uint8_t, wire::kFrameHeaderSize> Header(const Bytes& frame) {
    return std::span<const std::uint8_t, wire::kFrameHeaderSize>(frame.data(),
                                                                 wire::kFrameHeaderSize);
}

// Parlix's application GUID, and an instance whose bytes all differ, so that a field in the wrong
// place or byte order shows.
constexpr GUID kApplication{
    0x6DFA4F0C, 0x9605, 0x11D3, {0x82, 0xFA, 0x00, 0x00, 0x94, 0x82, 0xAA, 0xC4}};
constexpr GUID kInstance{
    0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
// A GUID travels with its first three fields in little-endian order and its last eight bytes as
// they stand: 0x6DFA4F0C becomes 0C4FFA6D and 0x9605 becomes 0596. The spaces at both ends only
// keep joined strings readable, since FromHex drops them.
const std::string kApplicationHex = " 0C4FFA6D 0596 D311 82FA00009482AAC4 ";
const std::string kInstanceHex = " 04030201 0605 0807 090A0B0C0D0E0F10 ";
// A plain run of bytes with no byte order to turn, so kSecretHex lists them in the same sequence.
constexpr wire::ResumeSecret kSecret{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                     0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
const std::string kSecretHex = " A0A1A2A3A4A5A6A7A8A9AAABACADAEAF ";

// One good frame in both forms. The round-trip test uses both members, and the refusal test cuts
// and lengthens the bytes.
struct FrameCase {
    wire::Frame frame;
    std::string bytes;  // the whole frame: u32 length, u8 type, payload
};

// One row per frame type, in the document's order.
std::vector<FrameCase> FrameCases() {
    // The leading length counts the type byte and the payload but not itself: the Request row is 1
    // + 4 + 1 + 4 + 4 + 2 + 4 = 20, or 0x14. Numbers are little-endian, so DPERR_INVALIDPARAMS,
    // 0x80070057, is written 57000780. A text follows a 16-bit count of its bytes, not its
    // characters: the Request's name shows three letters but takes four bytes, hence 0400.
    return {
        {wire::Hello{wire::kVersion, kApplication, kInstance},
         "27000000 01 50524C58 0400" + kApplicationHex + kInstanceHex},
        {wire::Welcome{kInstance, 200}, "15000000 02" + kInstanceHex + "C8000000"},
        {wire::Refuse{wire::RefuseReason::Kicked}, "05000000 03 06000000"},
        {wire::Heartbeat{}, "01000000 04"},
        {wire::Request{7, wire::RequestOp::SetPlayerName, 0, 0x11223344, "Zo\xC3\xAB"},
         "14000000 05 07000000 06 00000000 44332211 0400 5A6FC3AB"},
        {wire::Reply{7, DPERR_INVALIDPARAMS, 0}, "0D000000 06 07000000 57000780 00000000"},
        {wire::ChatSend{10, 0, "hi"}, "0D000000 07 0A000000 00000000 0200 6869"},
        {wire::PlayerCreated{0x0B, 3, true, 0, "Newbie"},
         "16000000 08 0B000000 03000000 01 00000000 0600 4E6577626965"},
        {wire::GroupCreated{2, "Lobby"}, "0C000000 09 02000000 0500 4C6F626279"},
        {wire::PlayerDestroyed{0x0B}, "05000000 0A 0B000000"},
        {wire::GroupDestroyed{2}, "05000000 0B 02000000"},
        {wire::MemberAdded{2, 0x0B}, "09000000 0C 02000000 0B000000"},
        {wire::MemberRemoved{2, 0x0B}, "09000000 0D 02000000 0B000000"},
        {wire::NameSet{DPPLAYERTYPE_GROUP, 2, "Hall"},
         "0F000000 0E 00000000 02000000 0400 48616C6C"},
        {wire::Chat{10, 0, 2, ""}, "0F000000 0F 0A000000 00000000 02000000 0000"},
        {wire::SnapshotPlayer{10, DPPLAYER_SERVERPLAYER, "Admin"},
         "10000000 10 0A000000 00010000 0500 41646D696E"},
        {wire::SnapshotGroup{1, "Lobby"}, "0C000000 11 01000000 0500 4C6F626279"},
        {wire::SnapshotMember{1, 10}, "09000000 12 01000000 0A000000"},
        {wire::SnapshotEnd{1}, "05000000 13 01000000"},
        {wire::ResumeTicket{300, kSecret}, "15000000 14 2C010000" + kSecretHex},
        {wire::Ack{0x0102030405060708}, "09000000 15 0807060504030201"},
        {wire::Resume{wire::kVersion, kApplication, kInstance, kSecret, 0x1234},
         "3F000000 16 50524C58 0400" + kApplicationHex + kInstanceHex + kSecretHex +
             "3412000000000000"},
        {wire::Resumed{5, 0x100000000, kSecret},
         "21000000 17 0500000000000000 0000000001000000" + kSecretHex},
    };
}

// Each row is checked in both directions: the frame must encode to the written bytes, and those
// bytes must decode to a frame that encodes to them again. A mistake made alike in encoder and
// decoder would survive a round trip alone, but not the comparison with bytes written by hand.
TEST(Wire, EachFrameTypeHasTheBytesTheProtocolGives) {
    std::set<wire::FrameType> covered;
    for (const auto& c : FrameCases()) {
        SCOPED_TRACE(c.bytes);
        covered.insert(wire::TypeOf(c.frame));
        EXPECT_EQ(ToHex(wire::EncodeFrame(c.frame)), Compact(c.bytes));

        const Bytes bytes = FromHex(c.bytes);
        auto length = wire::DecodeFrameLength(Header(bytes));
        ASSERT_TRUE(length);
        EXPECT_EQ(*length, bytes.size() - wire::kFrameHeaderSize);
        // DecodeFrame takes the body from its type byte on; the length in front is read separately
        // by DecodeFrameLength.
        auto decoded = wire::DecodeFrame(std::span(bytes).subspan(wire::kFrameHeaderSize));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(wire::TypeOf(*decoded), wire::TypeOf(c.frame));
        // Encoded again, every field shows that it was read back into its own member.
        EXPECT_EQ(ToHex(wire::EncodeFrame(*decoded)), Compact(c.bytes));
    }
    // The set holds a type once however many rows it has, so its size reaches the number of the
    // variant's alternatives only when each of them has a row.
    EXPECT_EQ(covered.size(), std::variant_size_v<wire::Frame>) << "a new frame type needs a row";
}

TEST(Wire, ATextOf259BytesTravelsAndALongerOneIsCutThere) {
    const std::string longer(300, 'x');
    // The cut shows in both lengths: the text's is 0301, which is 259, and the frame's is 1 + 4 +
    // 4 + 2 + 259 = 270, or 0x010E, written 0E010000.
    const std::string expected = "0E010000 07 0A000000 00000000 0301" + Repeat("78", 259);
    const Bytes bytes = wire::EncodeFrame(wire::ChatSend{10, 0, longer});
    EXPECT_EQ(ToHex(bytes), Compact(expected));
    auto decoded = wire::DecodeFrame(std::span(bytes).subspan(wire::kFrameHeaderSize));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<wire::ChatSend>(*decoded).text, longer.substr(0, 259));
}

// In the manner of LevelDB's log_test: a good frame with one thing wrong.
TEST(Wire, AFrameWithOneThingWrongIsRefused) {
    // The bodies are written without a length, so a refusal comes from the body's content alone.
    // The last rows try a text's count from three sides: 260 is over the limit although all its
    // bytes are there, 3 with two bytes left runs past the end, and 1 with two bytes left leaves
    // one unread.
    struct Refusal {
        const char* what;
        std::string body;  // type byte first, no length
    } cases[] = {
        {"no type byte", ""},
        {"type 0", "00"},
        {"type 24, the first not given", "18"},
        {"type 255", "FF"},
        {"a Heartbeat with a payload", "04 00"},
        {"a Hello with another magic", "01 50524C59 0200" + kApplicationHex + kInstanceHex},
        {"a Refuse for reason 0", "03 00000000"},
        {"a Refuse for reason 10", "03 0A000000"},
        {"a Resume with another magic",
         "16 50524C59 0400" + kApplicationHex + kInstanceHex + kSecretHex + "0000000000000000"},
        {"a Request of op 0", "05 07000000 00 00000000 0B000000 0000"},
        {"a Request of op 7", "05 07000000 07 00000000 0B000000 0000"},
        {"a PlayerCreated with yours 2", "08 0B000000 03000000 02 00000000 0000"},
        {"a PlayerCreated with a flag no version defines", "08 0B000000 03000000 00 01000000 0000"},
        {"a SnapshotPlayer with the top flag bit", "10 0A000000 00000080 0000"},
        {"a SnapshotPlayer in the layout before flags", "10 0A000000 0500 41646D696E"},
        {"a NameSet of player type 2", "0E 02000000 02000000 0000"},
        {"a text of 260 bytes", "07 0A000000 00000000 0401" + Repeat("78", 260)},
        {"a text longer than what is left", "07 0A000000 00000000 0300 6869"},
        {"a text shorter than what is left", "07 0A000000 00000000 0100 6869"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(wire::DecodeFrame(FromHex(c.body)));
    }
    // Every good frame cut anywhere, or with a byte more, is refused as well.
    for (const auto& c : FrameCases()) {
        SCOPED_TRACE(c.bytes);
        Bytes body = FromHex(c.bytes);
        body.erase(body.begin(), body.begin() + wire::kFrameHeaderSize);
        // The cuts run from no byte at all to one byte short, so each proper prefix is tried. The
        // whole body is left out, since that one is good.
        for (std::size_t cut = 0; cut < body.size(); ++cut) {
            EXPECT_FALSE(wire::DecodeFrame(std::span(body).first(cut))) << "cut to " << cut;
        }
        // Done after the cuts, because it changes body, whose size bounds the loop above.
        body.push_back(0);
        EXPECT_FALSE(wire::DecodeFrame(body)) << "a byte more";
    }

    // The accepted range is pinned at both ends: 1, a lone type byte, and 1024 pass, while 0 and
    // 1025 do not. "00000001" is 16777216 in little-endian order but would be 1 if read the other
    // way round, so that row also catches a wrong byte order.
    struct Length {
        const char* header;
        std::optional<std::uint32_t> length;  // nothing: the connection is closed
    } lengths[] = {
        {"00000000", std::nullopt}, {"01000000", 1},
        {"00040000", 1024},         {"01040000", std::nullopt},
        {"00000001", std::nullopt}, {"FFFFFFFF", std::nullopt},
    };
    for (const auto& l : lengths) {
        SCOPED_TRACE(l.header);
        EXPECT_EQ(wire::DecodeFrameLength(Header(FromHex(l.header))), l.length);
    }
}

// The 32 bytes 00 to 1F, the same values that Answer() fills in from its loop index.
const std::string kFingerprintHex =
    " 000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F ";

// The decoded side of what AnswerHex() writes out with its default arguments; the two must be
// changed together. For instance the nonce 0xA1B2C3D4 stands there as D4C3B2A1, and port 29170,
// which is 0x71F2, as F271.
wire::SessionAnswer Answer(std::string_view name = "Parlix") {
    wire::SessionAnswer a;
    a.application = kApplication;
    a.instance = kInstance;
    a.nonce = 0xA1B2C3D4;
    a.available = true;
    a.maxPlayers = 200;
    a.currentPlayers = 3;
    a.tcpPort = 29170;
    for (std::size_t i = 0; i < a.fingerprint.size(); ++i) {
        a.fingerprint[i] = static_cast<std::uint8_t>(i);
    }
    a.name = name;
    return a;
}

// The answer's bytes from its version on; `fingerprint` is empty in version 1's layout.
std::string AnswerHex(std::string_view version = "0400", std::string_view kindAndFlags = "02 01",
                      std::string_view port = "F271",
                      std::string_view fingerprint = kFingerprintHex,
                      std::string_view name = "0600 5061726C6978") {
    // The parameters are the pieces that the tests vary; the magic, both GUIDs, the nonce and the
    // two player counts stay fixed. In the default "02 01" the first byte is the answer's kind and
    // the second says that the session is available.
    return "50524C58 " + std::string(version) + " " + std::string(kindAndFlags) + kApplicationHex +
           kInstanceHex + "D4C3B2A1 C8000000 03000000 " + std::string(port) +
           std::string(fingerprint) + std::string(name);
}

// Searches are both encoded and decoded in four versions, while answers are encoded in four but
// decoded only in the current one.
TEST(Wire, TheSearchAndBothAnswerLayoutsHaveTheBytesTheProtocolGives) {
    for (std::uint16_t version : {wire::kVersion, wire::kUnresumableVersion,
                                  wire::kUnflaggedVersion, wire::kUnencryptedVersion}) {
        SCOPED_TRACE(version);
        // The version is put together as text, "0" + "4" + "00" giving 0400, which works only
        // while versions have a single digit. The fields take 4 + 2 + 1 + 1 + 16 + 4 = 28 bytes,
        // and zeros fill the packet up to 512.
        const std::string search = "50524C58 0" + std::to_string(version) + "00 01 00" +
                                   kApplicationHex + "D4C3B2A1" + Repeat("00", 512 - 28);
        EXPECT_EQ(ToHex(wire::EncodeSearch({kApplication, 0xA1B2C3D4, version})), Compact(search));
        // The smallest search a host takes: the fields without the padding.
        const Bytes bytes = FromHex(search);
        auto decoded = wire::DecodeSearch(std::span(bytes).first(wire::kMinSearchSize));
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(decoded->application == kApplication);
        EXPECT_EQ(decoded->nonce, 0xA1B2C3D4u);
        EXPECT_EQ(decoded->version, version);
    }

    const std::string answer = AnswerHex();
    EXPECT_EQ(ToHex(wire::EncodeAnswer(Answer())), Compact(answer));
    // Versions 3 and 2 differ from the current answer in the version field alone; version 1 also
    // leaves out the fingerprint.
    EXPECT_EQ(ToHex(wire::EncodeAnswer(Answer(), wire::kUnresumableVersion)),
              Compact(AnswerHex("0300")));
    EXPECT_EQ(ToHex(wire::EncodeAnswer(Answer(), wire::kUnflaggedVersion)),
              Compact(AnswerHex("0200")));
    EXPECT_EQ(ToHex(wire::EncodeAnswer(Answer(), wire::kUnencryptedVersion)),
              Compact(AnswerHex("0100", "02 01", "F271", "")));
    const Bytes bytes = FromHex(answer);
    auto decoded = wire::DecodeAnswer(bytes);
    ASSERT_TRUE(decoded);
    // Comparing the bytes again checks all the fields of the decoded answer at once, without
    // naming each.
    ASSERT_EQ(ToHex(wire::EncodeAnswer(*decoded)), Compact(answer));
    EXPECT_EQ(decoded->name, "Parlix");

    // The largest answer, which a search's 512 bytes always hold.
    const std::string longest(259, 'n');
    // Everything but the name takes 4 + 2 + 1 + 1 + 16 + 16 + 4 + 4 + 4 + 2 + 32 + 2 = 88 bytes,
    // and a name of 259 bytes makes 347.
    EXPECT_EQ(wire::EncodeAnswer(Answer(longest)).size(), 347u);
    EXPECT_TRUE(wire::DecodeAnswer(wire::EncodeAnswer(Answer(longest))));
}

TEST(Wire, ADiscoveryPacketWithOneThingWrongIsRefused) {
    // The shortest good search, 28 bytes without padding, so that taking off two digits leaves 27.
    // The cases edit it as text and count the spaces: substr(8) goes on after the magic,
    // substr(13) after the version and substr(16) after the kind. Moving a space here would shift
    // those cuts.
    const std::string search = "50524C58 0400 01 00" + kApplicationHex + "D4C3B2A1";
    struct Refusal {
        const char* what;
        // Selects the decoder for the packet. The two differ in the versions they take: a search
        // of version 1, 2 or 3 is decoded, while an answer of those versions is refused even when
        // its layout is right.
        bool answer;  // else a search
        std::string packet;
    } cases[] = {
        {"a search of 27 bytes", false, search.substr(0, search.size() - 2)},
        {"a search with another magic", false, "50524C59" + search.substr(8)},
        {"a search of version 0", false, "50524C58 0000" + search.substr(13)},
        {"a search of version 5", false, "50524C58 0500" + search.substr(13)},
        {"a search of an answer's kind", false, "50524C58 0400 02" + search.substr(16)},
        {"an answer of version 1, which this searcher cannot join", true,
         AnswerHex("0100", "02 01", "F271", "")},
        {"an answer of version 2, which this searcher cannot join", true, AnswerHex("0200")},
        {"an answer of version 3, which this searcher cannot join", true, AnswerHex("0300")},
        {"an answer with another magic", true, "50524C59" + AnswerHex().substr(8)},
        {"an answer of a search's kind", true, AnswerHex("0400", "01 01")},
        {"an answer with flags 2", true, AnswerHex("0400", "02 02")},
        {"an answer of TCP port 0", true, AnswerHex("0400", "02 01", "0000")},
        {"an answer cut by a byte", true, AnswerHex().substr(0, AnswerHex().size() - 2)},
        {"an answer with a byte more", true, AnswerHex() + "00"},
        {"an answer whose name runs past its end", true,
         AnswerHex("0400", "02 01", "F271", kFingerprintHex, "0700 5061726C6978")},
        {"an answer with a name of 260 bytes", true,
         AnswerHex("0400", "02 01", "F271", kFingerprintHex, "0401" + Repeat("6E", 260))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes packet = FromHex(c.packet);
        if (c.answer) {
            EXPECT_FALSE(wire::DecodeAnswer(packet));
        } else {
            EXPECT_FALSE(wire::DecodeSearch(packet));
        }
    }
}

}  // namespace
}  // namespace parlix::test
