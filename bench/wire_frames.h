// The session protocol's TCP frames as a peer of its own sees them, written from docs/protocol.md:
// encoders for what a joiner sends and a checked splitter for what a host sends. Nothing here
// touches a socket. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench::wire {

using Guid = std::array<std::uint8_t, 16>;

// {6DFA4F0C-9605-11D3-82FA-00009482AAC4} in its wire order.
inline constexpr Guid kApplicationGuid = {0x0C, 0x4F, 0xFA, 0x6D, 0x05, 0x96, 0xD3, 0x11,
                                          0x82, 0xFA, 0x00, 0x00, 0x94, 0x82, 0xAA, 0xC4};
inline constexpr std::uint32_t kMagic = 0x584C5250;  // "PRLX"
inline constexpr std::uint16_t kVersion = 4;
// The flags a host may state for a player (PlayerCreated, SnapshotPlayer): its own player.
inline constexpr std::uint32_t kServerPlayerFlag = 0x100;
inline constexpr std::size_t kMaxFrameLength = 1024;  // the type byte and the payload
inline constexpr std::size_t kMaxText = 259;

enum class FrameType : std::uint8_t {
    Hello = 1,
    Welcome = 2,
    Refuse = 3,
    Heartbeat = 4,
    Request = 5,
    Reply = 6,
    ChatSend = 7,
    PlayerCreated = 8,
    GroupCreated = 9,
    PlayerDestroyed = 10,
    GroupDestroyed = 11,
    MemberAdded = 12,
    MemberRemoved = 13,
    NameSet = 14,
    Chat = 15,
    SnapshotPlayer = 16,
    SnapshotGroup = 17,
    SnapshotMember = 18,
    SnapshotEnd = 19,
    ResumeTicket = 20,
    Ack = 21,
    Resume = 22,
    Resumed = 23,
};

// Whether the host numbers a frame of this type (the ones a participant acknowledges).
constexpr bool IsSessionFrame(FrameType type) {
    return type == FrameType::Reply ||
           (type >= FrameType::PlayerCreated && type <= FrameType::Chat);
}
// A participant acknowledges the host's session frames at least every this many.
inline constexpr std::uint64_t kAckEvery = 32;

enum class RequestOp : std::uint8_t {
    CreatePlayer = 1,
    CreateGroup = 2,
    DestroyGroup = 3,
    AddPlayerToGroup = 4,
    DeletePlayerFromGroup = 5,
    SetPlayerName = 6,
};

// Each appends one whole frame, length first. Texts must be at most kMaxText bytes.
void AppendHello(std::string& out, const Guid& instance);
void AppendHeartbeat(std::string& out);
void AppendRequest(std::string& out, std::uint32_t requestId, RequestOp op, std::uint32_t group,
                   std::uint32_t player, std::string_view text);
void AppendChatSend(std::string& out, std::uint32_t from, std::uint32_t to, std::string_view text);
void AppendAck(std::string& out, std::uint64_t received);

struct Frame {
    FrameType type;
    std::string_view payload;  // points into the buffer given to NextFrame
};

enum class Split {
    Whole,      // frame and consumed are set
    Partial,    // the buffer ends inside a frame
    Malformed,  // error says why; the connection must close
};

// Takes the first frame off buffer, checking its length, its type, its payload's size for that
// type (texts included) and its enumerated fields.
Split NextFrame(std::string_view buffer, Frame& frame, std::size_t& consumed, std::string& error);

// Reads a payload whose layout NextFrame has checked, field by field.
class PayloadReader {
  public:
    explicit PayloadReader(std::string_view payload) : rest_(payload) {}
    std::uint8_t U8();
    std::uint32_t U32();
    Guid ReadGuid();
    std::string_view Text();

  private:
    std::string_view rest_;
};

// "{6DFA4F0C-9605-11D3-82FA-00009482AAC4}" (braces optional, either case) in wire order.
std::optional<Guid> ParseGuidText(std::string_view text);
std::string LowerHex(const std::uint8_t* bytes, std::size_t size);
const char* RefuseReasonText(std::uint32_t reason);

}  // namespace bench::wire
