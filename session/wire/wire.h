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

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/session_interface.h"
#include "session/tls/fingerprint.h"

namespace parlix::wire {

inline constexpr std::uint32_t kMagic = 0x584C5250;  // "PRLX" in memory
// 4: a participant's place outlives its connection (ResumeTicket, Ack, Resume, Resumed).
inline constexpr std::uint16_t kVersion = 4;
// The version before it, whose frames are this one's without resuming; its searches are answered
// (in its number), so that such a joiner comes to be refused with a reason.
inline constexpr std::uint16_t kUnresumableVersion = 3;
// The TLS version before that. Its discovery layout is this version's, so a host answers its
// searches (in its version number), and such a joiner comes to be refused with a reason.
inline constexpr std::uint16_t kUnflaggedVersion = 2;
// The unencrypted version before it: a host still answers its searches in its layout, so that
// such a joiner comes to be refused with a reason it can read.
inline constexpr std::uint16_t kUnencryptedVersion = 1;
inline constexpr std::size_t kMaxText = 259;
inline constexpr std::uint32_t kMaxFrameBody = 1024;
inline constexpr std::size_t kFrameHeaderSize = 4;

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// A frame's type byte. A peer knows a frame only by this number, so each one is fixed for good:
// new types take the next number, none is ever renumbered or reused. Each frame struct names its
// own (kType), and the encoder and decoder go by that, never by the struct's place in Frame.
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
    // A Resume the host cannot take: no place held under that secret (a wrong or used one, the
    // window ran out, the player was dropped) or counts that do not fit what the host kept.
    ResumeRefused = 9,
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
    static constexpr FrameType kType = FrameType::Hello;
    std::uint16_t version = kVersion;
    GUID application{};
    GUID instance{};
};
// Host -> joiner; followed by the snapshot (SnapshotGroup/Player/Member...) and SnapshotEnd.
struct Welcome {
    static constexpr FrameType kType = FrameType::Welcome;
    GUID instance{};
    std::uint32_t maxPlayers = 0;
};
struct Refuse {
    static constexpr FrameType kType = FrameType::Refuse;
    RefuseReason reason = RefuseReason::Busy;
};
struct Heartbeat {
    static constexpr FrameType kType = FrameType::Heartbeat;
};
// Participant -> host. group/player/text are used as the op says; the others travel as zero.
struct Request {
    static constexpr FrameType kType = FrameType::Request;
    std::uint32_t requestId = 0;
    RequestOp op = RequestOp::CreatePlayer;
    DPID group = 0;
    DPID player = 0;
    std::string_view text;
};
// Host -> requester, after the announcements the request caused.
struct Reply {
    static constexpr FrameType kType = FrameType::Reply;
    std::uint32_t requestId = 0;
    HRESULT result = 0;
    DPID id = 0;
};
// Participant -> host: a chat line from one of its players to a player, a group or 0 (everyone).
struct ChatSend {
    static constexpr FrameType kType = FrameType::ChatSend;
    DPID from = 0;
    DPID to = 0;
    std::string_view text;
};
// A player's flags as the host states them (PlayerCreated, SnapshotPlayer): the bits of
// GetPlayerFlags, of which only these are defined; any other bit makes the frame malformed.
inline constexpr std::uint32_t kKnownPlayerFlags = DPPLAYER_SERVERPLAYER;

// Host -> participants: the ordered changes of the name table. `yours` marks the creator's copy,
// which shows the player in its table but puts no message in its queue.
struct PlayerCreated {
    static constexpr FrameType kType = FrameType::PlayerCreated;
    DPID id = 0;
    std::uint32_t currentPlayers = 0;
    bool yours = false;
    std::uint32_t flags = 0;
    std::string_view name;
};
struct GroupCreated {
    static constexpr FrameType kType = FrameType::GroupCreated;
    DPID id = 0;
    std::string_view name;
};
struct PlayerDestroyed {
    static constexpr FrameType kType = FrameType::PlayerDestroyed;
    DPID id = 0;
};
struct GroupDestroyed {
    static constexpr FrameType kType = FrameType::GroupDestroyed;
    DPID id = 0;
};
struct MemberAdded {
    static constexpr FrameType kType = FrameType::MemberAdded;
    DPID group = 0;
    DPID player = 0;
};
struct MemberRemoved {
    static constexpr FrameType kType = FrameType::MemberRemoved;
    DPID group = 0;
    DPID player = 0;
};
struct NameSet {
    static constexpr FrameType kType = FrameType::NameSet;
    std::uint32_t playerType = DPPLAYERTYPE_PLAYER;
    DPID id = 0;
    std::string_view name;
};
// Host -> each participant with at least one addressed player; it delivers to those itself.
struct Chat {
    static constexpr FrameType kType = FrameType::Chat;
    DPID from = 0;
    DPID toPlayer = 0;
    DPID toGroup = 0;
    std::string_view text;
};
struct SnapshotPlayer {
    static constexpr FrameType kType = FrameType::SnapshotPlayer;
    DPID id = 0;
    std::uint32_t flags = 0;
    std::string_view name;
};
struct SnapshotGroup {
    static constexpr FrameType kType = FrameType::SnapshotGroup;
    DPID id = 0;
    std::string_view name;
};
struct SnapshotMember {
    static constexpr FrameType kType = FrameType::SnapshotMember;
    DPID group = 0;
    DPID player = 0;
};
struct SnapshotEnd {
    static constexpr FrameType kType = FrameType::SnapshotEnd;
    std::uint32_t currentPlayers = 0;
};

// ---- Resuming ----
// Each side numbers the session frames it sends from 1 (a participant: Request and ChatSend after
// its Hello; the host: Reply, Chat and the table changes after SnapshotEnd), keeps those the other
// has not acknowledged, and acknowledges what it has handled. A participant whose link is gone
// comes back on a new connection with its secret and count, and each side sends again exactly
// what the other missed. The secret is the only proof of the place: 128 random bits, over TLS only.
using ResumeSecret = std::array<std::uint8_t, 16>;

// Host -> participant, once after SnapshotEnd (and not counted): how to come back. None when the
// host keeps no place for a lost link (its window is 0).
struct ResumeTicket {
    static constexpr FrameType kType = FrameType::ResumeTicket;
    std::uint32_t windowSeconds = 0;  // how long the host keeps the place after the link is gone
    ResumeSecret secret{};
};
// Either way, not counted: the number of the other side's session frames handled so far.
struct Ack {
    static constexpr FrameType kType = FrameType::Ack;
    std::uint64_t received = 0;
};
// Participant -> host, in place of a Hello on a new connection.
struct Resume {
    static constexpr FrameType kType = FrameType::Resume;
    std::uint16_t version = kVersion;
    GUID application{};
    GUID instance{};
    ResumeSecret secret{};
    std::uint64_t received = 0;  // the host's session frames it has handled
};
// Host -> participant, the answer to a Resume that it takes; the frames the participant missed
// (those after its `received`, up to `sent`) follow, then the session goes on. The participant
// sends again its own frames after `received`, and comes back with `secret` the next time.
struct Resumed {
    static constexpr FrameType kType = FrameType::Resumed;
    std::uint64_t received = 0;  // the participant's session frames the host has handled
    std::uint64_t sent = 0;      // the host's session frames so far
    ResumeSecret secret{};
};

using Frame = std::variant<Hello, Welcome, Refuse, Heartbeat, Request, Reply, ChatSend,
                           PlayerCreated, GroupCreated, PlayerDestroyed, GroupDestroyed,
                           MemberAdded, MemberRemoved, NameSet, Chat, SnapshotPlayer, SnapshotGroup,
                           SnapshotMember, SnapshotEnd, ResumeTicket, Ack, Resume, Resumed>;

// The numbers, pinned where they can be seen: a renumbered FrameType, a reordered Frame or a new
// alternative without a line here fails to compile. The variant keeps the wire's order so that
// it reads like the table in docs/protocol.md.
template <typename F, std::uint8_t Number>
inline constexpr bool kPinned = (static_cast<std::uint8_t>(F::kType) == Number) &&
                                std::is_same_v<std::variant_alternative_t<Number - 1, Frame>, F>;
static_assert(std::variant_size_v<Frame> == 23, "a new frame type is pinned below too");
static_assert(kPinned<Hello, 1>);
static_assert(kPinned<Welcome, 2>);
static_assert(kPinned<Refuse, 3>);
static_assert(kPinned<Heartbeat, 4>);
static_assert(kPinned<Request, 5>);
static_assert(kPinned<Reply, 6>);
static_assert(kPinned<ChatSend, 7>);
static_assert(kPinned<PlayerCreated, 8>);
static_assert(kPinned<GroupCreated, 9>);
static_assert(kPinned<PlayerDestroyed, 10>);
static_assert(kPinned<GroupDestroyed, 11>);
static_assert(kPinned<MemberAdded, 12>);
static_assert(kPinned<MemberRemoved, 13>);
static_assert(kPinned<NameSet, 14>);
static_assert(kPinned<Chat, 15>);
static_assert(kPinned<SnapshotPlayer, 16>);
static_assert(kPinned<SnapshotGroup, 17>);
static_assert(kPinned<SnapshotMember, 18>);
static_assert(kPinned<SnapshotEnd, 19>);
static_assert(kPinned<ResumeTicket, 20>);
static_assert(kPinned<Ack, 21>);
static_assert(kPinned<Resume, 22>);
static_assert(kPinned<Resumed, 23>);

// Whether a frame is one of the numbered session frames (see "Resuming" above).
constexpr bool IsSessionFrame(FrameType type) {
    switch (type) {
        case FrameType::Request:
        case FrameType::ChatSend:
        case FrameType::Reply:
        case FrameType::PlayerCreated:
        case FrameType::GroupCreated:
        case FrameType::PlayerDestroyed:
        case FrameType::GroupDestroyed:
        case FrameType::MemberAdded:
        case FrameType::MemberRemoved:
        case FrameType::NameSet:
        case FrameType::Chat:
            return true;
        default:
            return false;
    }
}

// The type byte a frame travels with.
constexpr FrameType TypeOf(const Frame& frame) {
    return std::visit([](const auto& f) { return std::remove_cvref_t<decltype(f)>::kType; }, frame);
}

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
    // kVersion, kUnresumableVersion, kUnflaggedVersion or kUnencryptedVersion
    std::uint16_t version = kVersion;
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
// In `version`'s layout: kUnencryptedVersion's has no fingerprint (kUnflaggedVersion's and
// kUnresumableVersion's are this version's, with their own numbers).
Bytes EncodeAnswer(const SessionAnswer& answer, std::uint16_t version = kVersion);
std::optional<SessionAnswer> DecodeAnswer(std::span<const std::uint8_t> packet);

}  // namespace parlix::wire
