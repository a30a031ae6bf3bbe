/*
 * Turns the protocol's structs into bytes and back, both for framed connections and for discovery
 * packets. Encoders append fields through a Writer; decoders pull them in the same order through a
 * Reader whose first failure sticks, so a Get may read on and the outcome is judged once at the
 * end. The payload carries no field tags, so a Put and its Get must list the same fields in the
 * same order. A frame's type byte picks the Get that reads it. Nothing here outlives a call, but
 * decoded texts point into the caller's buffer, which must outlast them.
 */
#include "session/wire/wire.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace parlix::wire {
namespace {

// Field writers: little-endian, byte by byte, so the layout never depends on the host's.
class Writer {
  public:
    explicit Writer(wire::Bytes& out) : out_(out) {}
    void U8(std::uint8_t v) { out_.push_back(v); }
    // Low byte first: 0x1234 goes out as 34 12. U32 and U64 are built from this, so the byte order
    // is decided here alone.
    void U16(std::uint16_t v) {
        U8(static_cast<std::uint8_t>(v));
        U8(static_cast<std::uint8_t>(v >> 8));
    }
    void U32(std::uint32_t v) {
        U16(static_cast<std::uint16_t>(v));
        U16(static_cast<std::uint16_t>(v >> 16));
    }
    void U64(std::uint64_t v) {
        U32(static_cast<std::uint32_t>(v));
        U32(static_cast<std::uint32_t>(v >> 32));
    }
    // The first three parts are integers and go through the little-endian writers; Data4 is
    // already a byte array and is copied as it stands. 16 bytes in all.
    void Guid(const GUID& g) {
        U32(g.Data1);
        U16(g.Data2);
        U16(g.Data3);
        out_.insert(out_.end(), std::begin(g.Data4), std::end(g.Data4));
    }
    // Writes no length, so the reader has to know the size from its array type. The method's name
    // hides the type Bytes inside this class, which is why the buffer is spelled wire::Bytes.
    void Bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void Text(std::string_view t) {
        // The cut comes before the length is written, so that prefix and bytes agree: a text of
        // 300 bytes goes out as length 259 and 259 bytes.
        t = t.substr(0, kMaxText);
        U16(static_cast<std::uint16_t>(t.size()));
        out_.insert(out_.end(), t.begin(), t.end());
    }

  private:
    wire::Bytes& out_;
};

// Field readers: every read checks the remaining length first; a short read poisons the reader,
// and the decode fails as a whole.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
    std::uint8_t U8() {
        if (!Need(1)) {
            return 0;
        }
        return in_[pos_++];
    }
    std::uint16_t U16() {
        if (!Need(2)) {
            return 0;
        }
        auto v = static_cast<std::uint16_t>(in_[pos_] | (in_[pos_ + 1] << 8));
        pos_ += 2;
        return v;
    }
    // The halves are read in two statements because the order matters: in one expression the
    // compiler could call the second U16 first and swap them. If only the low half is there, the
    // value is wrong but the reader is poisoned, so the decode still fails.
    std::uint32_t U32() {
        std::uint32_t lo = U16();
        std::uint32_t hi = U16();
        return lo | (hi << 16);
    }
    std::uint64_t U64() {
        std::uint64_t lo = U32();
        std::uint64_t hi = U32();
        return lo | (hi << 32);
    }
    GUID Guid() {
        GUID g{};
        g.Data1 = U32();
        g.Data2 = U16();
        g.Data3 = U16();
        if (Need(8)) {
            std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), 8, g.Data4);
            pos_ += 8;
        }
        return g;
    }
    // N comes from the array's type. On a short read the array keeps what it held.
    template <std::size_t N>
    void Bytes(std::array<std::uint8_t, N>& into) {
        if (Need(N)) {
            std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), N, into.begin());
            pos_ += N;
        }
    }
    std::string_view Text() {
        std::uint16_t n = U16();
        // A length over the cap fails even when that many bytes are present. A failed U16 gives 0,
        // which passes this test, so ok_ is looked at again below.
        if (n > kMaxText) {
            ok_ = false;
        }
        if (!ok_ || !Need(n)) {
            return {};
        }
        std::string_view t(reinterpret_cast<const char*>(in_.data() + pos_), n);
        pos_ += n;
        return t;
    }
    // True when every read succeeded and nothing is left over.
    bool Finished() const { return ok_ && pos_ == in_.size(); }
    // For input that may have bytes left over, such as a padded search, where Finished would say
    // no.
    bool Ok() const { return ok_; }

  private:
    // pos_ never passes the end, so the subtraction cannot wrap. Once ok_ is false it stays false:
    // after a failed U32, a U8 that would still fit fails too, and no later field is read from the
    // wrong place.
    bool Need(std::size_t n) {
        if (!ok_ || in_.size() - pos_ < n) {
            ok_ = false;
            return false;
        }
        return true;
    }
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// One put and one get per frame type.
void Put(Writer& w, const Hello& f) {
    w.U32(kMagic);
    w.U16(f.version);
    w.Guid(f.application);
    w.Guid(f.instance);
}
bool Get(Reader& r, Hello& f) {
    if (r.U32() != kMagic) {
        return false;
    }
    // The version is handed on unjudged, so that the caller can still refuse another version with
    // a reason.
    f.version = r.U16();
    f.application = r.Guid();
    f.instance = r.Guid();
    return true;
}
void Put(Writer& w, const Welcome& f) {
    w.Guid(f.instance);
    w.U32(f.maxPlayers);
}
bool Get(Reader& r, Welcome& f) {
    f.instance = r.Guid();
    f.maxPlayers = r.U32();
    return true;
}
void Put(Writer& w, const Refuse& f) {
    w.U32(static_cast<std::uint32_t>(f.reason));
}
bool Get(Reader& r, Refuse& f) {
    std::uint32_t v = r.U32();
    // Relies on the reasons running from 1 to ResumeRefused without gaps; a reason appended after
    // it has to become the new upper bound, or it is refused here.
    if (v < 1 || v > static_cast<std::uint32_t>(RefuseReason::ResumeRefused)) {
        return false;
    }
    f.reason = static_cast<RefuseReason>(v);
    return true;
}
// No payload: the body is the type byte alone, and the Finished check in DecodeAs rejects anything
// after it.
void Put(Writer&, const Heartbeat&) {}
bool Get(Reader&, Heartbeat&) {
    return true;
}
void Put(Writer& w, const Request& f) {
    w.U32(f.requestId);
    w.U8(static_cast<std::uint8_t>(f.op));
    w.U32(f.group);
    w.U32(f.player);
    w.Text(f.text);
}
bool Get(Reader& r, Request& f) {
    f.requestId = r.U32();
    std::uint8_t op = r.U8();
    // Checked before the cast, so a decoded op is one of the named ones. The upper bound must
    // follow when an op is appended.
    if (op < 1 || op > static_cast<std::uint8_t>(RequestOp::SetPlayerName)) {
        return false;
    }
    f.op = static_cast<RequestOp>(op);
    f.group = r.U32();
    f.player = r.U32();
    f.text = r.Text();
    return true;
}
void Put(Writer& w, const Reply& f) {
    w.U32(f.requestId);
    // HRESULT is signed; its bit pattern travels as a u32, and the cast back in Get restores a
    // negative failure code.
    w.U32(static_cast<std::uint32_t>(f.result));
    w.U32(f.id);
}
bool Get(Reader& r, Reply& f) {
    f.requestId = r.U32();
    f.result = static_cast<HRESULT>(r.U32());
    f.id = r.U32();
    return true;
}
void Put(Writer& w, const ChatSend& f) {
    w.U32(f.from);
    w.U32(f.to);
    w.Text(f.text);
}
bool Get(Reader& r, ChatSend& f) {
    f.from = r.U32();
    f.to = r.U32();
    f.text = r.Text();
    return true;
}
bool KnownPlayerFlags(std::uint32_t flags) {
    return (flags & ~kKnownPlayerFlags) == 0;
}
void Put(Writer& w, const PlayerCreated& f) {
    w.U32(f.id);
    w.U32(f.currentPlayers);
    w.U8(f.yours ? 1 : 0);
    w.U32(f.flags);
    w.Text(f.name);
}
bool Get(Reader& r, PlayerCreated& f) {
    f.id = r.U32();
    f.currentPlayers = r.U32();
    std::uint8_t yours = r.U8();
    // Only 0 and 1 are valid, so a stray value fails the frame instead of counting as true.
    if (yours > 1) {
        return false;
    }
    f.yours = yours == 1;
    f.flags = r.U32();
    f.name = r.Text();
    // A short read leaves flags at 0, which passes here; Finished in DecodeAs then catches it.
    return KnownPlayerFlags(f.flags);
}
void Put(Writer& w, const GroupCreated& f) {
    w.U32(f.id);
    w.Text(f.name);
}
bool Get(Reader& r, GroupCreated& f) {
    f.id = r.U32();
    f.name = r.Text();
    return true;
}
void Put(Writer& w, const PlayerDestroyed& f) {
    w.U32(f.id);
}
bool Get(Reader& r, PlayerDestroyed& f) {
    f.id = r.U32();
    return true;
}
void Put(Writer& w, const GroupDestroyed& f) {
    w.U32(f.id);
}
bool Get(Reader& r, GroupDestroyed& f) {
    f.id = r.U32();
    return true;
}
// Shared by the three frames that are just a group and a player; only their type byte tells them
// apart on the wire.
template <typename Membership>
void PutMembership(Writer& w, const Membership& f) {
    w.U32(f.group);
    w.U32(f.player);
}
template <typename Membership>
bool GetMembership(Reader& r, Membership& f) {
    f.group = r.U32();
    f.player = r.U32();
    return true;
}
void Put(Writer& w, const MemberAdded& f) {
    PutMembership(w, f);
}
bool Get(Reader& r, MemberAdded& f) {
    return GetMembership(r, f);
}
void Put(Writer& w, const MemberRemoved& f) {
    PutMembership(w, f);
}
bool Get(Reader& r, MemberRemoved& f) {
    return GetMembership(r, f);
}
void Put(Writer& w, const SnapshotMember& f) {
    PutMembership(w, f);
}
bool Get(Reader& r, SnapshotMember& f) {
    return GetMembership(r, f);
}
void Put(Writer& w, const NameSet& f) {
    w.U32(f.playerType);
    w.U32(f.id);
    w.Text(f.name);
}
bool Get(Reader& r, NameSet& f) {
    f.playerType = r.U32();
    if (f.playerType != DPPLAYERTYPE_PLAYER && f.playerType != DPPLAYERTYPE_GROUP) {
        return false;
    }
    f.id = r.U32();
    f.name = r.Text();
    return true;
}
void Put(Writer& w, const Chat& f) {
    w.U32(f.from);
    w.U32(f.toPlayer);
    w.U32(f.toGroup);
    w.Text(f.text);
}
bool Get(Reader& r, Chat& f) {
    f.from = r.U32();
    f.toPlayer = r.U32();
    f.toGroup = r.U32();
    f.text = r.Text();
    return true;
}
// Fits structs that are an id and a name. SnapshotPlayer has its flags between the two, so it
// needs its own pair.
template <typename Entry>
void PutEntry(Writer& w, const Entry& f) {
    w.U32(f.id);
    w.Text(f.name);
}
template <typename Entry>
bool GetEntry(Reader& r, Entry& f) {
    f.id = r.U32();
    f.name = r.Text();
    return true;
}
void Put(Writer& w, const SnapshotPlayer& f) {
    w.U32(f.id);
    w.U32(f.flags);
    w.Text(f.name);
}
bool Get(Reader& r, SnapshotPlayer& f) {
    f.id = r.U32();
    f.flags = r.U32();
    f.name = r.Text();
    return KnownPlayerFlags(f.flags);
}
void Put(Writer& w, const SnapshotGroup& f) {
    PutEntry(w, f);
}
bool Get(Reader& r, SnapshotGroup& f) {
    return GetEntry(r, f);
}
void Put(Writer& w, const SnapshotEnd& f) {
    w.U32(f.currentPlayers);
}
bool Get(Reader& r, SnapshotEnd& f) {
    f.currentPlayers = r.U32();
    return true;
}
void Put(Writer& w, const ResumeTicket& f) {
    w.U32(f.windowSeconds);
    w.Bytes(f.secret);
}
bool Get(Reader& r, ResumeTicket& f) {
    f.windowSeconds = r.U32();
    r.Bytes(f.secret);
    return true;
}
void Put(Writer& w, const Ack& f) {
    w.U64(f.received);
}
bool Get(Reader& r, Ack& f) {
    f.received = r.U64();
    return true;
}
void Put(Writer& w, const Resume& f) {
    w.U32(kMagic);
    w.U16(f.version);
    w.Guid(f.application);
    w.Guid(f.instance);
    w.Bytes(f.secret);
    w.U64(f.received);
}
bool Get(Reader& r, Resume& f) {
    if (r.U32() != kMagic) {
        return false;
    }
    f.version = r.U16();
    f.application = r.Guid();
    f.instance = r.Guid();
    r.Bytes(f.secret);
    f.received = r.U64();
    return true;
}
void Put(Writer& w, const Resumed& f) {
    w.U64(f.received);
    w.U64(f.sent);
    w.Bytes(f.secret);
}
bool Get(Reader& r, Resumed& f) {
    f.received = r.U64();
    f.sent = r.U64();
    r.Bytes(f.secret);
    return true;
}

// Get rejects bad values, Finished rejects bad sizes; both are needed. An Ack payload of 7 bytes
// poisons the reader although Get returns true, and one of 9 leaves a byte over.
template <typename F>
std::optional<Frame> DecodeAs(Reader& r) {
    F f{};
    if (!Get(r, f) || !r.Finished()) {
        return std::nullopt;
    }
    return Frame{std::move(f)};
}

// The alternative whose kType is `type` reads the payload; nothing when no alternative has it.
template <std::size_t... I>
std::optional<Frame> DecodeByType(std::uint8_t type, Reader& r, std::index_sequence<I...>) {
    // The fold stops at the first match, because the comma expression is true even when DecodeAs
    // fails. A malformed payload thus leaves this empty, and no other alternative tries the reader
    // that has already moved on.
    std::optional<Frame> frame;  // stays empty for an unknown type
    (void)((type == static_cast<std::uint8_t>(std::variant_alternative_t<I, Frame>::kType) &&
            (frame = DecodeAs<std::variant_alternative_t<I, Frame>>(r), true)) ||
           ...);
    return frame;
}

}  // namespace

Bytes EncodeFrame(const Frame& frame) {
    Bytes out;
    out.reserve(32);
    Writer w(out);
    w.U32(0);  // length, patched below
    w.U8(static_cast<std::uint8_t>(TypeOf(frame)));
    // The overload is chosen by the alternative's type, so a new frame struct without a Put does
    // not compile.
    std::visit([&](const auto& f) { Put(w, f); }, frame);
    // Counts the type byte and payload but not the header. An Ack makes 13 bytes in all, so body
    // is 9 and the header becomes 09 00 00 00.
    auto body = static_cast<std::uint32_t>(out.size() - kFrameHeaderSize);
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(body >> (8 * i));
    }
    return out;
}

// Encodes once into bytes that can no longer change, so several connections' queues can hold the
// same frame.
SharedBytes EncodeShared(const Frame& frame) {
    return std::make_shared<const Bytes>(EncodeFrame(frame));
}

std::optional<std::uint32_t> DecodeFrameLength(
    std::span<const std::uint8_t, kFrameHeaderSize> header) {
    std::uint32_t n = static_cast<std::uint32_t>(header[0]) |
                      (static_cast<std::uint32_t>(header[1]) << 8) |
                      (static_cast<std::uint32_t>(header[2]) << 16) |
                      (static_cast<std::uint32_t>(header[3]) << 24);
    // Zero is out because a body has at least its type byte. The cap bounds how much a caller has
    // to buffer for one frame.
    if (n < 1 || n > kMaxFrameBody) {
        return std::nullopt;
    }
    return n;
}

std::optional<Frame> DecodeFrame(std::span<const std::uint8_t> body) {
    // The empty check has to come before body[0] and subspan(1) below.
    if (body.empty() || body.size() > kMaxFrameBody) {
        return std::nullopt;
    }
    Reader r(body.subspan(1));
    return DecodeByType(body[0], r, std::make_index_sequence<std::variant_size_v<Frame>>{});
}

Bytes EncodeSearch(const SessionSearch& search) {
    Bytes out;
    out.reserve(kSearchSize);
    Writer w(out);
    w.U32(kMagic);
    w.U16(search.version);
    w.U8(kSearchKind);
    w.U8(0);
    w.Guid(search.application);
    w.U32(search.nonce);
    // The fields take 4 + 2 + 1 + 1 + 16 + 4 = 28 bytes, which is kMinSearchSize; zeros fill the
    // rest up to 512.
    out.resize(kSearchSize, 0);
    return out;
}

std::optional<SessionSearch> DecodeSearch(std::span<const std::uint8_t> packet) {
    if (packet.size() < kMinSearchSize) {
        return std::nullopt;
    }
    Reader r(packet);
    SessionSearch s;
    if (r.U32() != kMagic) {
        return std::nullopt;
    }
    s.version = r.U16();
    // Older versions are let through with their number kept, so that the answer can be encoded in
    // the layout the searcher reads.
    if ((s.version != kVersion && s.version != kUnresumableVersion &&
         s.version != kUnflaggedVersion && s.version != kUnencryptedVersion) ||
        r.U8() != kSearchKind) {
        return std::nullopt;
    }
    // The byte EncodeSearch writes as 0 is stepped over, whatever its value, to reach the GUID.
    r.U8();
    s.application = r.Guid();
    s.nonce = r.U32();
    if (!r.Ok()) {
        return std::nullopt;
    }
    return s;  // the padding after the fields is not looked at
}

Bytes EncodeAnswer(const SessionAnswer& a, std::uint16_t version) {
    Bytes out;
    // Enough for the longest name, since Text cuts at kMaxText: 88 fixed bytes + 259 = 347, below
    // the 512 of a padded search.
    out.reserve(kMaxAnswerSize);
    Writer w(out);
    w.U32(kMagic);
    w.U16(version);
    w.U8(kAnswerKind);
    w.U8(a.available ? 1 : 0);
    w.Guid(a.application);
    w.Guid(a.instance);
    w.U32(a.nonce);
    w.U32(a.maxPlayers);
    w.U32(a.currentPlayers);
    w.U16(a.tcpPort);
    // In this version's layout the name follows the port directly. The other versions differ only
    // in the number written above.
    if (version != kUnencryptedVersion) {
        w.Bytes(a.fingerprint);
    }
    w.Text(a.name);
    return out;
}

std::optional<SessionAnswer> DecodeAnswer(std::span<const std::uint8_t> packet) {
    if (packet.size() > kMaxAnswerSize) {
        return std::nullopt;
    }
    Reader r(packet);
    // Unlike DecodeSearch, takes only the current version, whose layout the reads below assume.
    if (r.U32() != kMagic || r.U16() != kVersion || r.U8() != kAnswerKind) {
        return std::nullopt;
    }
    SessionAnswer a;
    std::uint8_t flags = r.U8();
    if (flags > 1) {
        return std::nullopt;
    }
    a.available = flags == 1;
    a.application = r.Guid();
    a.instance = r.Guid();
    a.nonce = r.U32();
    a.maxPlayers = r.U32();
    a.currentPlayers = r.U32();
    a.tcpPort = r.U16();
    r.Bytes(a.fingerprint);
    a.name = r.Text();
    // An answer has no padding, so it must end exactly with the name. Port 0 cannot be connected
    // to, so such an answer is dropped.
    if (!r.Finished() || a.tcpPort == 0) {
        return std::nullopt;
    }
    return a;
}

}  // namespace parlix::wire
