/*
 * Builds outgoing frames and splits and checks incoming ones. A frame is a little-endian 4-byte
 * length, a type byte and a payload; the length counts the type byte and payload but not itself.
 * The Append functions add a whole frame to the end of the caller's string, so several can be sent
 * together. NextFrame checks a payload's size before returning it, and PayloadReader relies on
 * that, as it tests no bounds. The helpers at the end convert GUIDs, bytes and refusal codes to or
 * from text.
 */
#include "bench/wire_frames.h"

#include <cctype>

namespace bench::wire {

namespace {

void PutU8(std::string& out, std::uint8_t value) {
    out.push_back(static_cast<char>(value));
}

void PutU16(std::string& out, std::uint16_t value) {
    PutU8(out, static_cast<std::uint8_t>(value));
    PutU8(out, static_cast<std::uint8_t>(value >> 8));
}

void PutU32(std::string& out, std::uint32_t value) {
    PutU16(out, static_cast<std::uint16_t>(value));
    PutU16(out, static_cast<std::uint16_t>(value >> 16));
}

void PutU64(std::string& out, std::uint64_t value) {
    PutU32(out, static_cast<std::uint32_t>(value));
    PutU32(out, static_cast<std::uint32_t>(value >> 32));
}

// The count before the text has 16 bits, so it matches the text only up to 65535 bytes. Callers
// add its two bytes to the frame length themselves.
void PutText(std::string& out, std::string_view text) {
    PutU16(out, static_cast<std::uint16_t>(text.size()));
    out.append(text);
}

void PutHeader(std::string& out, std::size_t length, FrameType type) {
    PutU32(out, static_cast<std::uint32_t>(length));
    PutU8(out, static_cast<std::uint8_t>(type));
}

// Each byte goes through an unsigned type first, or one of 0x80 and above could be sign-extended
// and set all the higher bits. The bytes 01 02 00 00 give 513. The caller must know that four
// bytes exist at the offset.
std::uint32_t GetU32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + i])) << (8 * i);
    }
    return value;
}

// The size rule for one frame type. The fixed part leaves out the text's own 2-byte count:
// ChatSend has 8 fixed bytes, so its payload is at least 10, and exactly 12 with the text "hi".
struct Layout {
    std::size_t fixed;  // bytes before the text, or the whole payload
    bool text;          // a text ends the payload
};

// Indexed by type; type 0 is never valid.
constexpr Layout kLayouts[] = {
    {0, false},   // 0: none
    {38, false},  // Hello
    {20, false},  // Welcome
    {4, false},   // Refuse
    {0, false},   // Heartbeat
    {13, true},   // Request
    {12, false},  // Reply
    {8, true},    // ChatSend
    {13, true},   // PlayerCreated
    {4, true},    // GroupCreated
    {4, false},   // PlayerDestroyed
    {4, false},   // GroupDestroyed
    {8, false},   // MemberAdded
    {8, false},   // MemberRemoved
    {8, true},    // NameSet
    {12, true},   // Chat
    {8, true},    // SnapshotPlayer
    {4, true},    // SnapshotGroup
    {8, false},   // SnapshotMember
    {4, false},   // SnapshotEnd
    {20, false},  // ResumeTicket
    {8, false},   // Ack
    {62, false},  // Resume
    {32, false},  // Resumed
};
// The table has 24 rows including the unused row 0, so the highest valid type is 23. The rows must
// stay in the order of the type numbers, since the type is the index.
constexpr std::size_t kLastType = std::size(kLayouts) - 1;

// Returns an empty string when the payload is acceptable, otherwise the reason. The type must
// already be known to lie within the table. Sizes are checked first, so that the field checks
// below can read at fixed offsets.
std::string CheckLayout(FrameType type, std::string_view payload) {
    const Layout& layout = kLayouts[static_cast<std::size_t>(type)];
    if (!layout.text) {
        if (payload.size() != layout.fixed) {
            return "a payload of " + std::to_string(payload.size()) + " bytes for type " +
                   std::to_string(static_cast<int>(type));
        }
    } else {
        // Both count bytes must be present before they are read.
        if (payload.size() < layout.fixed + 2) {
            return "a payload too short for its text, type " +
                   std::to_string(static_cast<int>(type));
        }
        const auto n =
            static_cast<std::size_t>(static_cast<std::uint8_t>(payload[layout.fixed])) |
            static_cast<std::size_t>(static_cast<std::uint8_t>(payload[layout.fixed + 1])) << 8;
        // The size must match exactly, so bytes left over after the text are refused as well as a
        // text cut short.
        if (n > kMaxText || payload.size() != layout.fixed + 2 + n) {
            return "a text of " + std::to_string(n) + " bytes in a payload of " +
                   std::to_string(payload.size()) + ", type " +
                   std::to_string(static_cast<int>(type));
        }
    }
    // The enumerated fields.
    switch (type) {
        case FrameType::Hello:
            return GetU32(payload, 0) == kMagic ? "" : "a Hello without the magic";
        case FrameType::Refuse: {
            const std::uint32_t reason = GetU32(payload, 0);
            return reason >= 1 && reason <= 8 ? "" : "Refuse reason " + std::to_string(reason);
        }
        case FrameType::Request: {
            // The op follows the 4-byte request id.
            const auto op = static_cast<std::uint8_t>(payload[4]);
            return op >= 1 && op <= 6 ? "" : "Request op " + std::to_string(op);
        }
        case FrameType::PlayerCreated: {
            const auto yours = static_cast<std::uint8_t>(payload[8]);
            if (yours > 1) {
                return "PlayerCreated yours " + std::to_string(yours);
            }
            // Two 4-byte fields and the one-byte flag before it put this value at offset 9, which
            // fills the 13 fixed bytes. Any bit other than the server player flag is refused.
            const std::uint32_t flags = GetU32(payload, 9);
            return (flags & ~kServerPlayerFlag) == 0
                       ? ""
                       : "PlayerCreated flags " + std::to_string(flags);
        }
        case FrameType::SnapshotPlayer: {
            const std::uint32_t flags = GetU32(payload, 4);
            return (flags & ~kServerPlayerFlag) == 0
                       ? ""
                       : "SnapshotPlayer flags " + std::to_string(flags);
        }
        case FrameType::NameSet: {
            const std::uint32_t kind = GetU32(payload, 0);
            return kind <= 1 ? "" : "NameSet playerType " + std::to_string(kind);
        }
        default:
            return "";
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // plain char can hold. 'F' becomes 'f' and yields 15; a character that is no hex digit yields
    // -1.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

void AppendHello(std::string& out, const Guid& instance) {
    // 39 is the type byte, 4 for the magic, 2 for the version and 16 for each of the two GUIDs.
    // The receiver's table holds one less, 38, because it counts the payload alone.
    PutHeader(out, 39, FrameType::Hello);
    PutU32(out, kMagic);
    PutU16(out, kVersion);
    out.append(reinterpret_cast<const char*>(kApplicationGuid.data()), kApplicationGuid.size());
    out.append(reinterpret_cast<const char*>(instance.data()), instance.size());
}

void AppendHeartbeat(std::string& out) {
    PutHeader(out, 1, FrameType::Heartbeat);
}

void AppendRequest(std::string& out, std::uint32_t requestId, RequestOp op, std::uint32_t group,
                   std::uint32_t player, std::string_view text) {
    // 16 is the type byte, the id (4), the op (1), group and player (4 each) and the text's count
    // (2).
    PutHeader(out, 16 + text.size(), FrameType::Request);
    PutU32(out, requestId);
    PutU8(out, static_cast<std::uint8_t>(op));
    PutU32(out, group);
    PutU32(out, player);
    PutText(out, text);
}

void AppendChatSend(std::string& out, std::uint32_t from, std::uint32_t to, std::string_view text) {
    // 11 is the type byte, two 4-byte ids and the text's count. The text "hi" gives a length of 13
    // and 17 bytes on the wire.
    PutHeader(out, 11 + text.size(), FrameType::ChatSend);
    PutU32(out, from);
    PutU32(out, to);
    PutText(out, text);
}

void AppendAck(std::string& out, std::uint64_t received) {
    PutHeader(out, 9, FrameType::Ack);
    PutU64(out, received);
}

// Takes one frame from the front of the buffer. The consumed count is set only for a whole frame;
// the caller drops that many bytes and calls again. Partial changes none of the outputs and means
// more bytes are needed. After Malformed the frame must not be used, even though it may have been
// filled in.
Split NextFrame(std::string_view buffer, Frame& frame, std::size_t& consumed, std::string& error) {
    if (buffer.size() < 4) {
        return Split::Partial;
    }
    const std::uint32_t length = GetU32(buffer, 0);
    // Checked before waiting for the rest, so an impossible length is reported at once instead of
    // leaving the caller to collect bytes for it.
    if (length < 1 || length > kMaxFrameLength) {
        error = "a frame length of " + std::to_string(length);
        return Split::Malformed;
    }
    if (buffer.size() < 4 + static_cast<std::size_t>(length)) {
        return Split::Partial;
    }
    const auto type = static_cast<std::uint8_t>(buffer[4]);
    if (type == 0 || type > kLastType) {
        error = "a frame of unknown type " + std::to_string(type);
        return Split::Malformed;
    }
    frame.type = static_cast<FrameType>(type);
    // The payload is a view into the caller's buffer, valid only while those bytes stay in place.
    // An Ack has length 9, so its payload is the 8 bytes from offset 5, and 13 bytes are consumed.
    frame.payload = buffer.substr(5, length - 1);
    error = CheckLayout(frame.type, frame.payload);
    if (!error.empty()) {
        error = "malformed frame: " + error;
        return Split::Malformed;
    }
    consumed = 4 + static_cast<std::size_t>(length);
    return Split::Whole;
}

// Reading past the end is undefined, so callers must read only the fields that the frame's type
// provides, in order.
std::uint8_t PayloadReader::U8() {
    const auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
}

std::uint32_t PayloadReader::U32() {
    const std::uint32_t value = GetU32(rest_, 0);
    rest_.remove_prefix(4);
    return value;
}

Guid PayloadReader::ReadGuid() {
    Guid guid{};
    for (auto& byte : guid) {
        byte = U8();
    }
    return guid;
}

std::string_view PayloadReader::Text() {
    const std::size_t n = U8() | static_cast<std::size_t>(U8()) << 8;
    const std::string_view text = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return text;
}

// Accepts 36 characters with hyphens, with or without braces, in either letter case; anything else
// gives nullopt.
std::optional<Guid> ParseGuidText(std::string_view text) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            continue;
        }
        digits.push_back(text[i]);
    }
    // The loop accepts short or long input, so the length is settled here: 36 characters less 4
    // hyphens leave 32 digits.
    if (text.size() != 36 || digits.size() != 32) {
        return std::nullopt;
    }
    // The bytes are first read in the order written and then rearranged:
    // 00112233-4455-6677-8899-aabbccddeeff is returned as 33 22 11 00 55 44 77 66 88 99 and so on
    // to ff.
    std::array<std::uint8_t, 16> asWritten{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int high = HexDigit(digits[2 * i]);
        const int low = HexDigit(digits[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        asWritten[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    // Data1, Data2 and Data3 travel little-endian; Data4 as written.
    return Guid{asWritten[3],  asWritten[2],  asWritten[1],  asWritten[0],
                asWritten[5],  asWritten[4],  asWritten[7],  asWritten[6],
                asWritten[8],  asWritten[9],  asWritten[10], asWritten[11],
                asWritten[12], asWritten[13], asWritten[14], asWritten[15]};
}

std::string LowerHex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    // The high half of each byte comes first and leading zeros are kept, so 0x0A becomes "0a".
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0xF]);
    }
    return text;
}

// Covers the reasons 1 to 8 that CheckLayout lets through; the default serves a number from
// elsewhere.
const char* RefuseReasonText(std::uint32_t reason) {
    switch (reason) {
        case 1:
            return "version";
        case 2:
            return "wrong application";
        case 3:
            return "no such session";
        case 4:
            return "full";
        case 5:
            return "busy";
        case 6:
            return "kicked";
        case 7:
            return "banned";
        case 8:
            return "at the per-address limit";
        default:
            return "unknown";
    }
}

}  // namespace bench::wire
