// The wire protocol between a session's host and its participants, and the discovery packets.
// docs/protocol.md has the byte layouts; in short:
//   frame  = u32 length (1..kMaxFrameBody) | body;  body = u8 type | payload
//   text   = u16 length (0..kMaxText) | bytes      (UTF-8 without NUL: the host checks, not here)
//   ids u32, results i32, GUIDs in their memory layout (u32 u16 u16 u8[8]); all little-endian,
//   no padding. Every field is read through a bounds-checked Reader, never by casting a struct.
// Frame types are only ever appended. An unknown type, a payload that is short, long or carries
// a text over kMaxText, or a length outside the cap is malformed and closes its connection.
// Plain structs and pure functions: safe from any thread. Decoded texts are views into the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/direct_play.h"
#include "session/fingerprint.h"

namespace parlix::wire {

inline constexpr std::uint32_t kMagic = 0x584C5250;  // "PRLX" in memory
// 2: connections in TLS 1.3, and the discovery answer carries the certificate's fingerprint.
inline constexpr std::uint16_t kVersion = 2;
// The unencrypted version before it: a host still answers its searches in its layout, so that
// such a joiner comes to be refused with a reason it can read.
inline constexpr std::uint16_t kUnencryptedVersion = 1;
inline constexpr std::size_t kMaxText = 259;
inline constexpr std::uint32_t kMaxFrameBody = 1024;
inline constexpr std::size_t kFrameHeaderSize = 4;

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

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
};

// Why a host turns a joiner away (Refuse.reason), or, Kicked and Banned, why it ends a
// participant's session (then the Refuse comes after the join, and the connection closes).
enum class RefuseReason : std::uint32_t {
    Version = 1,
    WrongApplication = 2,
    NoSuchSession = 3,
    Full = 4,
    Busy = 5,
    Kicked = 6,
    Banned = 7,
    AtAddressLimit = 8,  // the joiner's source has as many connections as it may
};

enum class RequestOp : std::uint8_t {
    CreatePlayer = 1,
    CreateGroup = 2,
    DestroyGroup = 3,
    AddPlayerToGroup = 4,
    DeletePlayerFromGroup = 5,
    SetPlayerName = 6,
};

// Participant -> host. Its layout stays as it is in every version, so that any host can refuse
// any joiner with a reason.
struct Hello {
    std::uint16_t version = kVersion;
    GUID application{};
    GUID instance{};
};
// Host -> joiner; followed by the snapshot (SnapshotGroup/Player/Member...) and SnapshotEnd.
struct Welcome {
    GUID instance{};
    std::uint32_t maxPlayers = 0;
};
struct Refuse {
    RefuseReason reason = RefuseReason::Busy;
};
struct Heartbeat {};
// Participant -> host. group/player/text are used as the op says; the others travel as zero.
struct Request {
    std::uint32_t requestId = 0;
    RequestOp op = RequestOp::CreatePlayer;
    DPID group = 0;
    DPID player = 0;
    std::string_view text;
};
// Host -> requester, after the announcements the request caused.
struct Reply {
    std::uint32_t requestId = 0;
    HRESULT result = 0;
    DPID id = 0;
};
// Participant -> host: a chat line from one of its players to a player, a group or 0 (everyone).
struct ChatSend {
    DPID from = 0;
    DPID to = 0;
    std::string_view text;
};
// Host -> participants: the ordered changes of the name table. `yours` marks the creator's copy,
// which shows the player in its table but puts no message in its queue.
struct PlayerCreated {
    DPID id = 0;
    std::uint32_t currentPlayers = 0;
    bool yours = false;
    std::string_view name;
};
struct GroupCreated {
    DPID id = 0;
    std::string_view name;
};
struct PlayerDestroyed {
    DPID id = 0;
};
struct GroupDestroyed {
    DPID id = 0;
};
struct MemberAdded {
    DPID group = 0;
    DPID player = 0;
};
struct MemberRemoved {
    DPID group = 0;
    DPID player = 0;
};
struct NameSet {
    std::uint32_t playerType = DPPLAYERTYPE_PLAYER;
    DPID id = 0;
    std::string_view name;
};
// Host -> each participant with at least one addressed player; it delivers to those itself.
struct Chat {
    DPID from = 0;
    DPID toPlayer = 0;
    DPID toGroup = 0;
    std::string_view text;
};
struct SnapshotPlayer {
    DPID id = 0;
    std::string_view name;
};
struct SnapshotGroup {
    DPID id = 0;
    std::string_view name;
};
struct SnapshotMember {
    DPID group = 0;
    DPID player = 0;
};
struct SnapshotEnd {
    std::uint32_t currentPlayers = 0;
};

using Frame =
    std::variant<Hello, Welcome, Refuse, Heartbeat, Request, Reply, ChatSend, PlayerCreated,
                 GroupCreated, PlayerDestroyed, GroupDestroyed, MemberAdded, MemberRemoved, NameSet,
                 Chat, SnapshotPlayer, SnapshotGroup, SnapshotMember, SnapshotEnd>;

// The whole frame, header included. Texts longer than kMaxText are cut at kMaxText bytes (callers
// check lengths before; the cut keeps an encoder from ever writing a frame a peer must refuse).
Bytes EncodeFrame(const Frame& frame);
SharedBytes EncodeShared(const Frame& frame);

// The body length from a frame header, or nothing when it is outside 1..kMaxFrameBody.
std::optional<std::uint32_t> DecodeFrameLength(
    std::span<const std::uint8_t, kFrameHeaderSize> header);
// One frame body (type byte first). Nothing when malformed. Texts view into `body`.
std::optional<Frame> DecodeFrame(std::span<const std::uint8_t> body);

// ---- Discovery (UDP) ----
// A search is padded to kSearchSize so that an answer (at most kMaxAnswerSize) always fits within
// it: a host never answers with more bytes than it was sent.
inline constexpr std::size_t kSearchSize = 512;
inline constexpr std::size_t kMinSearchSize = 28;
inline constexpr std::uint8_t kSearchKind = 1;
inline constexpr std::uint8_t kAnswerKind = 2;

struct SessionSearch {
    GUID application{};
    std::uint32_t nonce = 0;
    std::uint16_t version = kVersion;  // kVersion or kUnencryptedVersion
};
struct SessionAnswer {
    GUID application{};
    GUID instance{};
    std::uint32_t nonce = 0;
    bool available = false;
    std::uint32_t maxPlayers = 0;
    std::uint32_t currentPlayers = 0;
    std::uint16_t tcpPort = 0;
    session::Fingerprint fingerprint{};  // of the host's certificate (not in version 1)
    std::string_view name;
};
inline constexpr std::size_t kAnswerFixedSize = 4 + 2 + 1 + 1 + 16 + 16 + 4 + 4 + 4 + 2 + 32 + 2;
inline constexpr std::size_t kMaxAnswerSize = kAnswerFixedSize + kMaxText;

Bytes EncodeSearch(const SessionSearch& search);
std::optional<SessionSearch> DecodeSearch(std::span<const std::uint8_t> packet);
// In `version`'s layout: kUnencryptedVersion's has no fingerprint.
Bytes EncodeAnswer(const SessionAnswer& answer, std::uint16_t version = kVersion);
std::optional<SessionAnswer> DecodeAnswer(std::span<const std::uint8_t> packet);

}  // namespace parlix::wire
