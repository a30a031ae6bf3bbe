// libFuzzer target: the host's admission and its real connections. Each input starts a HostServer
// on 127.0.0.1 (in this thread, on an io_context of its own) and is read as up to kMaxSteps
// operations: on up to twelve client sockets from four source addresses (open, a right or wrong
// Hello, requests, chat lines, raw bytes, heartbeats, close, half-close, reset), TLS-level ones
// through a client's OpenSSL (a key update, asking for one back or not; a frame as 1-byte
// records; many frames in one large record; half a frame, then a close_notify or a raw fatal
// alert; a whole frame, then a close_notify) and the host's own (kick, ban, a channel created or
// destroyed, a line to everyone). A client speaks TLS 1.3 (OpenSSL on its socket, driven between
// the host's handlers), or leaves its handshake unfinished, or offers TLS 1.2 only, or speaks
// unencrypted frames as a joiner of version 1 does. A model of admission says what the host must
// do with each connection: count it, refuse it (AtAddressLimit) at its source's limit and
// (Banned) when its source is banned, once its handshake is done, close at the cap the oldest
// handshake of those that came least far, welcome or refuse a Hello, refuse an unencrypted one
// (Version, in plaintext), turn down TLS 1.2, close what breaks the protocol, tell an expelled
// participant why, close a connection past 4 key updates a minute (and none at 4 or fewer),
// close one whose stream ends mid-frame, still handle the frames before a close_notify (a
// CreatePlayer reaches the host's own participant), take a good CreatePlayer while a place is
// left and refuse one at a full session with DPERR_CANTCREATEPLAYER, telling nobody of a player.
// A welcomed connection that never asks for a player is reached in two steps; its close at the
// player time-out is too slow for a step, so the model lets the host close it only once that
// time can have passed.
// After every step, once the host and the clients are quiet: the per-source counts equal the
// connections the clients hold and stay within the limit, a banned source has none, the host
// closed only what the model let it close (so no client's action closes another's connection),
// each client's copy of the name table is the host's, no connection has a second player, a
// participant's lines reach its own channel only, and the session is available exactly while its
// players leave a place (a welcomed connection without a player takes none); a finished
// handshake is TLS 1.3 with the certificate the host's fingerprint names. Frames in 1-byte or
// large records are checked as any others: the host's answers and the table agree with the
// model. At the end every count is back to 0 and no operation of the server outlives it.

#include <asio.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "session/fuzz/tls_client.h"
#include "session/host/host_server.h"
#include "session/settings/settings.h"
#include "session/tls/tls_identity.h"
#include "session/view/event_queue.h"
#include "session/view/participant_view.h"
#include "session/wire/wire.h"

using namespace parlix;
using namespace parlix::session;

namespace {

// Small limits, so that a short input reaches each of them.
constexpr unsigned kPerSource = 3;
constexpr unsigned kHandshakeCap = 4;
constexpr DWORD kMaxPlayers = 6;
constexpr std::size_t kSlots = 12;
constexpr std::size_t kSources = 4;  // 127.0.0.2 to 127.0.0.5
constexpr std::size_t kMaxSteps = 64;
constexpr std::size_t kMaxFuzzText = 48;
constexpr std::size_t kMaxRawBytes = 64;
// The first byte of a TLS connection; the host tells TLS from unencrypted frames by it.
constexpr std::uint8_t kTlsHandshakeRecord = 0x16;
// How long the host and the clients may take to agree again after a step. Loopback hands a
// segment over within the sending call, so only an event that is lost, or a count that never
// comes back, gets near it.
constexpr auto kAgreeWithin = std::chrono::seconds(2);

constexpr GUID kApplication = {
    0x3C1F7A52, 0x9E04, 0x4D6B, {0x8A, 0x37, 0x51, 0xC2, 0x0B, 0x9D, 0x64, 0xE8}};
constexpr GUID kInstance = {
    0x7B2D90E1, 0x46C8, 0x4F13, {0x9B, 0x05, 0xD7, 0x2E, 0x81, 0x3A, 0xC6, 0x4F}};
constexpr GUID kOther = {
    0x0E5A33C7, 0x1B7F, 0x4A90, {0xA4, 0x6D, 0x2C, 0x98, 0xF1, 0x07, 0x5B, 0xD3}};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_admission: %s\n", what);
    std::abort();
}

void Require(bool ok, const char* what) {
    if (!ok) {
        Fail(what);
    }
}

template <typename C, typename V>
bool Contains(const C& c, const V& v) {
    return std::find(c.begin(), c.end(), v) != c.end();
}

asio::ip::address SourceAddress(std::size_t source) {
    return asio::ip::address_v4(0x7F000002u + static_cast<std::uint32_t>(source));
}

// The input as operations; past its end every byte reads as 0.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Done() const { return pos_ >= size_; }
    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // A length byte, then that many bytes (as many as are left).
    std::string Text(std::size_t max) {
        std::size_t n = std::min<std::size_t>(Byte() % (max + 1), size_ - pos_);
        std::string text(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return text;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

enum class Op : std::uint8_t {
    Open,
    Hello,
    CreatePlayer,
    JoinChannel,
    Request,
    Chat,
    Raw,
    Heartbeat,
    Close,
    Reset,
    HalfClose,
    Kick,
    Ban,
    Host,
    Tls,
    Count
};

// A TLS-level action of a client whose handshake is done; Tls's next byte chooses it.
enum class TlsAction : std::uint8_t {
    KeyUpdateAsking,  // a key update that asks the host for one too
    KeyUpdate,        // a key update alone
    TinyRecords,      // a frame as 1-byte records
    LargeRecord,      // many frames in one record of up to 16 KiB
    HalfFrameNotify,  // half a frame, then a close_notify
    HalfFrameAlert,   // half a frame, then a raw fatal alert record on the socket
    FrameThenNotify,  // a whole frame, then a close_notify: the frame is still handled
    Count
};
// OpenSSL makes no empty record through its API (a 0-byte SSL_write sends nothing), so there is
// no action for one.

// The host allows this many key updates a minute (kKeyUpdatesPerMinute): a connection younger
// than kKeyUpdateWindow cannot have earned one more.
constexpr unsigned kKeyUpdates = 4;
constexpr auto kKeyUpdateWindow = std::chrono::seconds(14);
// A fatal alert (handshake_failure) as an unencrypted record; after the handshake it is not
// even a record the host may read.
constexpr std::array<std::uint8_t, 7> kFatalAlert = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
// The host closes a welcomed connection without a player after kPlayerTimeout; the client reads
// its Welcome a little after the host sent it, so it may see the close a little sooner.
constexpr auto kPlayerTimeoutSeen = kPlayerTimeout - std::chrono::milliseconds(500);
// A name the host takes for a remote player; a CreatePlayer with it at a full session is
// refused for the places alone.
constexpr std::string_view kGoodName = "Joiner";

// How a client's connection begins; Open's source byte chooses it.
enum class Transport : std::uint8_t {
    Tls,                     // a joiner of this version: TLS 1.3, then its frames inside
    StallBeforeClientHello,  // connected, nothing sent: the handshake waits (for a Hello op)
    StallAfterClientHello,   // its ClientHello sent, the host's answer left unread (likewise)
    Tls12Only,               // offers TLS 1.2 alone, which the host must turn down
    Plain,                   // unencrypted frames, as a joiner of version 1 speaks
    Count
};

enum class Awaiting { Nothing, Welcome, Refuse };

// What a request's reply must say, as far as the model knows.
enum class Expect {
    Anything,
    Success,          // a good name, no player yet, a place left
    Failure,          // it cannot succeed (a fuzzed name at a full session, a second player)
    CantCreatePlayer  // a good name, no player yet, and the session full
};

struct Outstanding {
    std::uint32_t id;
    wire::RequestOp op;
    Expect expect;
};

// One client socket and what the model knows of its connection.
struct Client {
    int fd = -1;
    std::size_t source = 0;
    std::unique_ptr<fuzz::TlsClient> tls;  // none: it speaks unencrypted frames
    bool stalled = false;                  // its TLS handshake waits for a Hello op
    bool tls12 = false;                    // it offered TLS 1.2 only
    bool garbled = false;     // unencrypted, but its first byte is a TLS record's: the host reads a
                              // handshake that is not one, and may wait for more of it
    bool door = false;        // refused at the door: not counted, told why after its handshake
    std::uint64_t order = 0;  // of admission: the handshake cap closes the oldest first (of those
                              // that came least far)
    bool counted = false;     // the host must count it (the model admitted it)
    bool sent = false;
    bool tainted = false;  // raw bytes went out: what the host read from it is unknown
    bool halfClosed = false;
    bool welcomed = false;
    bool inSnapshot = false;
    bool snapshotDone = false;
    bool refused = false;
    bool closeExpected = false;  // the host must close it within the step
    bool closeAllowed = false;   // the host may close it
    Awaiting awaiting = Awaiting::Nothing;
    wire::RefuseReason awaitedReason = wire::RefuseReason::Busy;
    wire::Bytes in;
    wire::Bytes out;
    std::deque<Outstanding> outstanding;
    std::uint32_t nextRequest = 1;
    std::vector<DPID> own;           // its players, as the host told it (PlayerCreated, yours)
    std::uint64_t acknowledged = 0;  // the host's last Ack
    unsigned created = 0;            // players ever created on this connection
    NameTable copy;                  // the name table as the host's frames describe it
    std::chrono::steady_clock::time_point openedAt;
    std::chrono::steady_clock::time_point welcomedAt;
    unsigned keyUpdates = 0;       // sent, so the host gets them
    unsigned keyUpdatesMaybe = 0;  // left for a later write, or not
    std::size_t tinyBytes = 0;     // of `out`, from its front: written 1 byte per record
    bool alerted = false;          // a raw alert went out: the host may answer with one

    bool Open() const { return fd >= 0; }
};

class Harness {
  public:
    explicit Harness(const HostIdentity& identity) {
        Settings s;
        s.search.clear();
        s.bind = "127.0.0.1";
        s.port = 0;
        s.connectionsPerAddress = kPerSource;
        s.handshakeLimit = kHandshakeCap;
        s.playersPerConnection = 1;
        // Unlimited pacers: a held frame would wait on a real timer.
        s.joinRate = 0;
        s.requestRate = 0;
        s.chatRate = 0;
        s.fanOutBudget = 0;
        s.connectionRate = 0;
        s.inputRate = 0;
        // The model ends a place with its connection: a reset one leaves at once, its source's
        // count given back (resuming has its own tests, with a host in its own process).
        s.resumeWindow = 0;
        HostAuthority::Config config;
        config.application = kApplication;
        config.instance = kInstance;
        config.maxPlayers = kMaxPlayers;
        config.name = "fuzz";
        server_ = std::make_unique<HostServer>(io_, config, s, identity, view_, queue_);
        if (server_->Start()) {
            Fail("the host cannot listen on loopback");
        }
        port_ = server_->TcpPort();
        Require(port_ != 0, "the host listens on no port");
        // The root channel and the host's player in it, as the host program sets them up.
        auto& authority = server_->Authority();
        auto group = authority.Handle(
            server_->Own(), wire::Request{1, wire::RequestOp::CreateGroup, 0, 0, "Parlix"});
        auto player = authority.Handle(
            server_->Own(), wire::Request{2, wire::RequestOp::CreatePlayer, 0, 0, "Host"});
        Require(SUCCEEDED(group.result) && SUCCEEDED(player.result), "no host player or root");
        root_ = group.id;
        hostPlayer_ = player.id;
        auto add = authority.Handle(
            server_->Own(),
            wire::Request{3, wire::RequestOp::AddPlayerToGroup, root_, hostPlayer_, {}});
        Require(SUCCEEDED(add.result), "the host's player is not in the root channel");
        Settle();
    }

    void Step(Input& in) {
        auto op = static_cast<Op>(in.Byte() % static_cast<std::uint8_t>(Op::Count));
        std::uint8_t arg = in.Byte();
        Client& c = clients_[arg % kSlots];
        switch (op) {
            case Op::Open:
                Open(c, in.Byte());
                break;
            case Op::Hello:
                SendHello(c, in.Byte());
                break;
            case Op::CreatePlayer:
                SendRequest(c, wire::RequestOp::CreatePlayer, 0, 0, in.Text(kMaxFuzzText));
                break;
            case Op::JoinChannel: {
                DPID group = PickGroup(c, in.Byte());
                SendRequest(c, wire::RequestOp::AddPlayerToGroup, group, PickPlayer(c, in.Byte()),
                            {});
                break;
            }
            case Op::Request: {
                auto kind = static_cast<wire::RequestOp>(1 + in.Byte() % 6);
                DPID group = PickGroup(c, in.Byte());
                DPID player = PickPlayer(c, in.Byte());
                SendRequest(c, kind, group, player, in.Text(kMaxFuzzText));
                break;
            }
            case Op::Chat: {
                DPID from = PickPlayer(c, in.Byte());
                DPID to = PickGroup(c, in.Byte());
                SendChat(c, from, to, in.Text(kMaxFuzzText));
                break;
            }
            case Op::Raw:
                SendRaw(c, in.Text(kMaxRawBytes));
                break;
            case Op::Heartbeat:
                if (Usable(c)) {
                    InProtocolOnceJoined(c);
                    Send(c, wire::Heartbeat{});
                }
                break;
            case Op::Close:
                Close(c, arg / kSlots % 2 != 0);
                break;
            case Op::Reset:
                Reset(c);
                break;
            case Op::HalfClose:
                HalfClose(c, arg / kSlots % 2 != 0);
                break;
            case Op::Kick:
                Expel(arg, false);
                break;
            case Op::Ban:
                Expel(arg, true);
                break;
            case Op::Host:
                HostAction(arg, in);
                break;
            case Op::Tls:
                Tls(c, in);
                break;
            case Op::Count:
                break;
        }
        Settle();
        Agree();
        CheckTable();
        for (std::size_t s = 0; s < kSources; ++s) {
            if (banned_[s]) {
                Require(server_->Sources().Connections(SourceAddress(s)) == 0,
                        "a banned source still has connections");
            }
        }
    }

    // Closes every client and checks that the host gives back everything it counted; then
    // stops the server and checks that nothing of it is left on the io_context.
    void Finish() {
        for (auto& c : clients_) {
            Close(c, false);
        }
        Settle();
        Agree();
        Require(server_->OpenConnections() == 0, "connections still open after every client left");
        std::size_t banned = 0;
        for (std::size_t s = 0; s < kSources; ++s) {
            Require(server_->Sources().Connections(SourceAddress(s)) == 0,
                    "a source's count did not come back to 0");
            banned += banned_[s];
        }
        // A source with nothing open and nothing owed is forgotten; a ban is remembered.
        Require(server_->Sources().Remembered() == banned,
                "the host remembers a source that has nothing to remember");
        // The handlers that Stop aborted still touch the server: they run while it exists.
        server_->Stop();
        Poll();
        server_.reset();
        io_.restart();
        for (int i = 0; i < 1000 && !io_.stopped(); ++i) {
            io_.poll();
        }
        Require(io_.stopped(), "an operation of the server outlived it");
    }

    ~Harness() {
        for (auto& c : clients_) {
            if (c.Open()) {
                ::close(c.fd);
            }
        }
    }

  private:
    // ---- the host and the clients running until quiet ----

    std::size_t Poll() {
        if (io_.stopped()) {
            io_.restart();
        }
        std::size_t ran = 0;
        // One handler at a time, so that the counts are checked between any two.
        while (ran < 100000 && io_.poll_one() != 0) {
            ++ran;
            CheckCounts();
        }
        return ran;
    }

    // Runs the host's handlers and services every client until both have been idle for a few
    // rounds in a row.
    void Settle() {
        int quiet = 0;
        for (int round = 0; round < 256 && quiet < 3; ++round) {
            std::size_t moved = Poll();
            for (auto& c : clients_) {
                moved += Service(c);
            }
            quiet = moved == 0 ? quiet + 1 : 0;
        }
    }

    // Waits until the host and the clients agree (see Disagreement), within kAgreeWithin.
    void Agree() {
        auto deadline = std::chrono::steady_clock::now() + kAgreeWithin;
        for (int tries = 0;; ++tries) {
            const char* problem = Disagreement();
            if (!problem) {
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                Fail(problem);
            }
            if (tries > 8) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            Settle();
        }
    }

    // What must hold once every event of a step has been handled on both sides; nothing when
    // it all does.
    const char* Disagreement() {
        const HostAuthority& authority = server_->Authority();
        const NameTable& table = authority.Table();
        std::array<unsigned, kSources> open{};
        std::size_t welcomed = 0;
        std::size_t handshaking = 0;
        // Places are players: a connection without one takes none.
        std::size_t occupancy = server_->Own().players.size();
        for (const auto& c : clients_) {
            if (!c.Open()) {
                continue;
            }
            // A refusal at the door waits for the client's handshake to say why; meanwhile the
            // host counts the connection nowhere.
            if (c.door && HandshakePending(c)) {
                continue;
            }
            if (c.awaiting != Awaiting::Nothing) {
                return "the host did not answer a Hello, or an expelled client was not told";
            }
            if (c.closeExpected) {
                return "a connection the host must close is still open";
            }
            ++open[c.source];
            if (!c.welcomed) {
                ++handshaking;
                continue;
            }
            ++welcomed;
            handshaking += c.own.empty();  // still joining until its first player
            occupancy += c.own.size();
            if (c.inSnapshot) {
                return "a snapshot without its end";
            }
            if (!c.tainted && !c.outstanding.empty()) {
                return "a request without a reply";
            }
            if (!(c.copy == table)) {
                return "a participant's copy of the name table is not the host's";
            }
        }
        std::size_t total = 0;
        for (std::size_t s = 0; s < kSources; ++s) {
            if (server_->Sources().Connections(SourceAddress(s)) != open[s]) {
                return "a source's count is not the connections its clients hold";
            }
            total += open[s];
        }
        if (server_->OpenConnections() != total) {
            return "the open connections are not the ones the clients hold";
        }
        if (handshaking > kHandshakeCap) {
            return "more connections in their handshake than the cap";
        }
        if (authority.ParticipantCount() != 1 + welcomed) {
            return "the participants are not the host and the welcomed connections";
        }
        if (authority.Available() != (occupancy < kMaxPlayers)) {
            return "the session's availability is not what its places say";
        }
        if (table.Players().size() > kMaxPlayers) {
            return "more players than the session's places";
        }
        for (const auto& p : table.Players()) {
            std::size_t owners = Contains(server_->Own().players, p.id);
            for (const auto& c : clients_) {
                owners += c.Open() && Contains(c.own, p.id);
            }
            if (owners != 1) {
                return "a player in the table without exactly one owner";
            }
        }
        for (const auto& c : clients_) {
            for (DPID id : c.own) {
                if (c.Open() && !table.FindPlayer(id)) {
                    return "a client's own player is not in the table";
                }
            }
        }
        return nullptr;
    }

    // Holds between any two handlers of the host.
    void CheckCounts() {
        std::size_t total = 0;
        for (std::size_t s = 0; s < kSources; ++s) {
            unsigned n = server_->Sources().Connections(SourceAddress(s));
            Require(n <= kPerSource, "a source over its connection limit");
            total += n;
        }
        Require(total == server_->OpenConnections(), "the per-source counts are not the open ones");
    }

    void CheckTable() {
        const NameTable& table = server_->Authority().Table();
        Require(table.Players().size() <= kMaxPlayers, "more players than the session's maximum");
        Require(table.Groups().size() <= kMaxGroups, "more channels than the table holds");
        for (const auto& g : table.Groups()) {
            std::vector<DPID> seen;
            for (DPID m : g.members) {
                Require(table.FindPlayer(m) && !Contains(seen, m), "a member that is no player");
                seen.push_back(m);
            }
        }
        for (const auto& p : table.Players()) {
            if (!Contains(server_->Own().players, p.id)) {
                Require(table.GroupsOf(p.id).size() <= 1, "a participant's player in two channels");
            }
        }
    }

    // Flushes what the client has to send and reads (and checks) what the host sent it; moves its
    // TLS handshake on. Returns how much happened.
    std::size_t Service(Client& c) {
        if (!c.Open()) {
            return 0;
        }
        return c.tls ? ServiceTls(c) : ServicePlain(c);
    }

    std::size_t ServicePlain(Client& c) {
        std::size_t moved = 0;
        while (!c.out.empty()) {
            ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                c.out.erase(c.out.begin(), c.out.begin() + n);
                ++moved;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                break;
            }
            HostClosed(c);  // reset by the host
            return moved + 1;
        }
        for (int i = 0; i < 64; ++i) {
            ssize_t n = ::recv(c.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (n > 0) {
                // What answers a garbled handshake (a TLS alert, if anything) is not frames.
                if (!c.garbled) {
                    c.in.insert(c.in.end(), buffer_.begin(), buffer_.begin() + n);
                    ParseFrames(c);
                }
                ++moved;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                break;
            }
            HostClosed(c);
            return moved + 1;
        }
        return moved;
    }

    std::size_t ServiceTls(Client& c) {
        fuzz::TlsClient& tls = *c.tls;
        std::uint64_t before = tls.Traffic();
        if (!tls.HandshakeDone()) {
            if (c.stalled) {
                // Nothing is read, so only the socket's state tells that the host closed it.
                if (!HostEnded(c.fd)) {
                    return 0;
                }
                HostClosed(c);
                return 1;
            }
            switch (tls.Handshake()) {
                case fuzz::TlsClient::Step::Pending:
                    return tls.Traffic() != before ? 1 : 0;
                case fuzz::TlsClient::Step::Failed:
                    HostClosed(c);
                    return 1;
                case fuzz::TlsClient::Step::Done:
                    CheckHandshake(c);
                    break;
            }
        }
        std::size_t moved = 0;
        while (!c.out.empty()) {
            auto r = tls.Write(std::span(c.out).first(c.tinyBytes > 0 ? 1 : c.out.size()));
            if (r.io == fuzz::TlsClient::Io::Moved) {
                c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(r.n));
                c.tinyBytes -= std::min(c.tinyBytes, r.n);
                ++moved;
                continue;
            }
            if (r.io == fuzz::TlsClient::Io::Blocked) {
                break;
            }
            Require(r.io == fuzz::TlsClient::Io::Closed || c.alerted,
                    "the host's TLS stream broke");
            HostClosed(c);
            return moved + 1;
        }
        for (int i = 0; i < 64; ++i) {
            auto r = tls.Read(buffer_);
            if (r.io == fuzz::TlsClient::Io::Moved) {
                c.in.insert(c.in.end(), buffer_.begin(),
                            buffer_.begin() + static_cast<std::ptrdiff_t>(r.n));
                ParseFrames(c);
                ++moved;
                continue;
            }
            if (r.io == fuzz::TlsClient::Io::Blocked) {
                break;
            }
            Require(r.io == fuzz::TlsClient::Io::Closed || c.alerted,
                    "the host's TLS records do not decode");
            HostClosed(c);
            return moved + 1;
        }
        return moved + (tls.Traffic() != before ? 1 : 0);
    }

    // A joiner's checks of a finished handshake.
    void CheckHandshake(const Client& c) {
        Require(!c.tls12, "the host finished a TLS 1.2 handshake");
        Require(c.tls->ProtocolVersion() == TLS1_3_VERSION, "the host's connection is not TLS 1.3");
        auto fingerprint = c.tls->PeerFingerprint();
        Require(fingerprint && *fingerprint == server_->CertificateFingerprint(),
                "the host's certificate is not the one its fingerprint names");
    }

    // The host ended the connection (an orderly close or a reset), whatever is left unread.
    static bool HostEnded(int fd) {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    // Whether the host may hold the connection as it is until the client sends more: its TLS
    // handshake, or its first byte, is still to come (or is a garbled handshake).
    static bool HandshakePending(const Client& c) {
        return c.tls ? c.stalled : !c.sent || c.garbled;
    }

    void HostClosed(Client& c) {
        bool timedOut = c.welcomed && c.own.empty() &&
                        std::chrono::steady_clock::now() - c.welcomedAt >= kPlayerTimeoutSeen;
        Require(c.closeExpected || c.closeAllowed || timedOut,
                "the host closed a connection that nothing let it close");
        Require(c.awaiting == Awaiting::Nothing,
                "the host closed a connection before answering it");
        ::close(c.fd);
        c = Client{};
    }

    // ---- the host's frames, as a participant reads them ----

    void ParseFrames(Client& c) {
        std::size_t at = 0;
        while (c.in.size() - at >= wire::kFrameHeaderSize) {
            auto length =
                wire::DecodeFrameLength(std::span<const std::uint8_t, wire::kFrameHeaderSize>(
                    c.in.data() + at, wire::kFrameHeaderSize));
            Require(length.has_value(), "the host sent a frame length outside the cap");
            if (c.in.size() - at - wire::kFrameHeaderSize < *length) {
                break;
            }
            auto frame = wire::DecodeFrame({c.in.data() + at + wire::kFrameHeaderSize, *length});
            Require(frame.has_value(), "the host sent a malformed frame");
            Require(!c.refused, "a frame after a Refuse");
            std::visit([&](const auto& f) { On(c, f); }, *frame);
            at += wire::kFrameHeaderSize + *length;
        }
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void On(Client& c, const wire::Welcome& f) {
        Require(c.tls != nullptr, "a Welcome on an unencrypted connection");
        Require(!c.welcomed, "a second Welcome");
        Require(c.awaiting == Awaiting::Welcome || (c.tainted && c.awaiting == Awaiting::Nothing),
                "a Welcome where the model expected none");
        Require(f.instance == kInstance && f.maxPlayers == kMaxPlayers,
                "a Welcome to another session");
        c.awaiting = Awaiting::Nothing;
        c.welcomed = true;
        c.welcomedAt = std::chrono::steady_clock::now();
        c.inSnapshot = true;
    }

    void On(Client& c, const wire::Refuse& f) {
        if (c.awaiting == Awaiting::Refuse) {
            Require(f.reason == c.awaitedReason, "refused for another reason than the model's");
        } else {
            Require(c.tainted && c.awaiting == Awaiting::Nothing,
                    "a Refuse where the model expected none");
        }
        // Whatever an unencrypted Hello says, its version is the reason.
        Require(c.tls || c.awaiting == Awaiting::Refuse || f.reason == wire::RefuseReason::Version,
                "an unencrypted connection refused for another reason than its version");
        c.awaiting = Awaiting::Nothing;
        c.refused = true;
    }

    void On(Client&, const wire::Heartbeat&) {}

    void Snapshot(Client& c, bool applied) {
        Require(c.inSnapshot, "a snapshot entry outside the snapshot");
        Require(applied, "a snapshot entry that does not fit the table");
    }
    void On(Client& c, const wire::SnapshotGroup& f) { Snapshot(c, c.copy.AddGroup(f.id, f.name)); }
    void On(Client& c, const wire::SnapshotPlayer& f) {
        Snapshot(c, c.copy.AddPlayer(f.id, f.name, f.flags));
    }
    void On(Client& c, const wire::SnapshotMember& f) {
        Snapshot(c, c.copy.AddMember(f.group, f.player));
    }
    void On(Client& c, const wire::SnapshotEnd& f) {
        Snapshot(c, f.currentPlayers == c.copy.Players().size());
        c.inSnapshot = false;
        c.snapshotDone = true;
    }

    // A change of the name table, which only a participant with its snapshot gets.
    void Change(Client& c, bool applied) {
        Require(c.snapshotDone && !c.inSnapshot, "a change before the snapshot ended");
        Require(applied, "a change that does not fit the participant's copy");
    }
    void On(Client& c, const wire::PlayerCreated& f) {
        Change(c, c.copy.AddPlayer(f.id, f.name, f.flags));
        Require(f.currentPlayers == c.copy.Players().size() && f.currentPlayers <= kMaxPlayers,
                "a player count that is not the table's");
        if (f.yours) {
            c.own.push_back(f.id);
            ++c.created;
            Require(c.created <= 1, "a second player on one connection");
        }
    }
    void On(Client& c, const wire::PlayerDestroyed& f) {
        Change(c, c.copy.RemovePlayer(f.id));
        std::erase(c.own, f.id);
    }
    void On(Client& c, const wire::GroupCreated& f) { Change(c, c.copy.AddGroup(f.id, f.name)); }
    void On(Client& c, const wire::GroupDestroyed& f) { Change(c, c.copy.RemoveGroup(f.id)); }
    void On(Client& c, const wire::MemberAdded& f) {
        Change(c, c.copy.AddMember(f.group, f.player));
    }
    void On(Client& c, const wire::MemberRemoved& f) {
        Change(c, c.copy.RemoveMember(f.group, f.player));
    }
    void On(Client& c, const wire::NameSet& f) {
        Change(c, f.playerType == DPPLAYERTYPE_PLAYER && c.copy.RenamePlayer(f.id, f.name));
    }

    void On(Client& c, const wire::Reply& f) {
        Require(c.snapshotDone, "a reply before the snapshot ended");
        if (c.tainted) {
            return;  // its raw bytes may have held requests of their own
        }
        Require(!c.outstanding.empty() && c.outstanding.front().id == f.requestId,
                "a reply out of order, or to no request");
        auto [_, op, expect] = c.outstanding.front();
        c.outstanding.pop_front();
        Require(expect != Expect::Success || SUCCEEDED(f.result),
                "a CreatePlayer with a place for it refused");
        Require(expect == Expect::Anything || expect == Expect::Success || FAILED(f.result),
                "a CreatePlayer succeeded where it could not");
        Require(expect != Expect::CantCreatePlayer || f.result == DPERR_CANTCREATEPLAYER,
                "a CreatePlayer at a full session refused otherwise than DPERR_CANTCREATEPLAYER");
        if (op == wire::RequestOp::CreatePlayer && SUCCEEDED(f.result)) {
            Require(Contains(c.own, f.id), "a created player its creator was not told of");
        }
        if (op == wire::RequestOp::CreateGroup || op == wire::RequestOp::DestroyGroup) {
            Require(FAILED(f.result), "a participant changed the channels");
        }
    }

    void On(Client& c, const wire::Chat& f) {
        Require(c.snapshotDone, "a chat line before the snapshot ended");
        Require(!Contains(c.own, f.from), "a line came back to its sender");
        if (!Contains(server_->Own().players, f.from)) {
            Require(f.toPlayer == 0 && f.toGroup != 0 && c.copy.IsMember(f.toGroup, f.from),
                    "a participant's line outside its own channel");
        }
        bool addressed = false;
        for (DPID id : c.own) {
            addressed |= f.toGroup != 0    ? c.copy.IsMember(f.toGroup, id)
                         : f.toPlayer != 0 ? f.toPlayer == id
                                           : true;
        }
        Require(addressed, "a line to a participant none of whose players it addresses");
    }

    // With resuming off the host gives no ticket, so no Resume is ever answered; it still
    // acknowledges what it handled, in a count that never goes back.
    void On(Client&, const wire::ResumeTicket&) { Fail("a resume ticket with resuming off"); }
    void On(Client&, const wire::Resumed&) { Fail("a Resumed without a Resume"); }
    void On(Client& c, const wire::Ack& f) {
        Require(c.snapshotDone, "an Ack before the snapshot ended");
        Require(f.received >= c.acknowledged, "an Ack whose count went back");
        c.acknowledged = f.received;
    }

    // What only a participant sends.
    void On(Client&, const wire::Resume&) { Fail("the host sent a Resume"); }
    void On(Client&, const wire::Hello&) { Fail("the host sent a Hello"); }
    void On(Client&, const wire::Request&) { Fail("the host sent a request"); }
    void On(Client&, const wire::ChatSend&) { Fail("the host sent a participant's chat line"); }

    // ---- the clients' operations ----

    // How many connections from `source` the host must be counting.
    unsigned CountedFrom(std::size_t source) const {
        unsigned n = 0;
        for (const auto& c : clients_) {
            n += c.Open() && c.counted && c.source == source;
        }
        return n;
    }

    bool ModelAvailable() const {
        std::size_t occupancy = server_->Own().players.size();
        for (const auto& c : clients_) {
            if (c.Open() && c.welcomed) {
                occupancy += c.own.size();
            }
        }
        return occupancy < kMaxPlayers;
    }

    // Door refusals the host is still making: it waits for those clients' handshakes.
    unsigned OpenDoorRefusals() const {
        unsigned n = 0;
        for (const auto& c : clients_) {
            n += c.Open() && c.door;
        }
        return n;
    }

    // `b` names the source (mod kSources) and how the connection begins (the rest).
    void Open(Client& c, std::uint8_t b) {
        std::size_t source = b % kSources;
        auto transport =
            static_cast<Transport>(b / kSources % static_cast<std::uint8_t>(Transport::Count));
        if (c.Open()) {
            // The host must have given the old one back before the new one is counted.
            Close(c, false);
            Settle();
            Agree();
        }
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;  // out of descriptors: not the host's doing
        }
        int one = 1;
        // The port is chosen at connect, by the whole address pair: bind would hold one per
        // source address for every connection in TIME_WAIT.
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        timeval limit{1, 0};  // bounds the blocking connect
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000002u + static_cast<std::uint32_t>(source));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            Require(errno != ECONNREFUSED, "the host stopped listening");
            ::close(fd);
            return;  // no local port left: the machine's limit, not the host's
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // As a joiner's connection does: a TLS Finished and the Hello after it are two writes,
        // which Nagle would hold for the host's delayed acknowledgement.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c = Client{};
        c.fd = fd;
        c.source = source;
        c.openedAt = std::chrono::steady_clock::now();
        if (transport != Transport::Plain) {
            c.tls12 = transport == Transport::Tls12Only;
            c.tls = std::make_unique<fuzz::TlsClient>(
                fd, c.tls12 ? fuzz::TlsClient::Offer::Tls12Only : fuzz::TlsClient::Offer::Tls13);
            c.stalled = transport == Transport::StallBeforeClientHello ||
                        transport == Transport::StallAfterClientHello;
            if (transport == Transport::StallAfterClientHello) {
                c.tls->Handshake();  // the ClientHello goes out; the host's answer stays unread
            }
        }
        bool banned = banned_[source];
        if (banned || CountedFrom(source) >= kPerSource) {
            // Past their cap, refusals are a bare close: a flood at the door costs handshakes
            // only up to it.
            if (OpenDoorRefusals() >= kHandshakeCap) {
                c.closeExpected = true;
                return;
            }
            c.door = true;
            if (c.tls12) {
                c.closeExpected = true;  // its handshake fails: it cannot be told why
                return;
            }
            // Told why, then closed.
            AwaitRefuse(c,
                        banned ? wire::RefuseReason::Banned : wire::RefuseReason::AtAddressLimit);
            return;
        }
        c.counted = true;
        c.order = ++admitted_;
        // At the cap the host closes one of those still joining (no player yet) from the source
        // that holds the most of them; which one depends on how far each has come, as far as the
        // host has read of it yet (and on time), so any of that source's may be the one.
        std::size_t handshaking = 0;
        std::array<unsigned, kSources> held{};
        auto joining = [&](const Client& other) {
            return &other != &c && other.Open() && other.counted &&
                   (!other.welcomed || other.own.empty());
        };
        for (auto& other : clients_) {
            if (joining(other)) {
                ++handshaking;
                ++held[other.source];
            }
        }
        if (handshaking >= kHandshakeCap) {
            unsigned most = *std::max_element(held.begin(), held.end());
            for (auto& other : clients_) {
                if (joining(other) && held[other.source] == most) {
                    other.closeAllowed = true;
                }
            }
        }
        if (c.tls12) {
            c.closeExpected = true;  // the host speaks TLS 1.3 only
        }
    }

    bool Usable(const Client& c) const { return c.Open() && !c.halfClosed && !c.stalled; }

    // For a frame that a joined participant may send: before its Welcome it breaks the
    // handshake.
    void InProtocolOnceJoined(Client& c) {
        if (c.tainted) {
            c.closeAllowed = true;
        } else if (!c.welcomed) {
            c.closeExpected = true;
        }
    }

    // Over TLS once its handshake is done, or unencrypted.
    void Queue(Client& c, std::span<const std::uint8_t> bytes) {
        if (!c.tls && !c.sent && bytes.front() == kTlsHandshakeRecord) {
            // The host reads these bytes as a TLS handshake: it may close, or wait for more.
            c.garbled = true;
            c.tainted = true;
            c.closeAllowed = true;
            c.closeExpected = false;
            c.awaiting = Awaiting::Nothing;
            c.outstanding.clear();
        }
        c.out.insert(c.out.end(), bytes.begin(), bytes.end());
        c.sent = true;
        Service(c);
    }

    void Send(Client& c, const wire::Frame& frame) { Queue(c, wire::EncodeFrame(frame)); }

    void SendHello(Client& c, std::uint8_t variant) {
        if (c.Open() && c.stalled) {  // a Hello takes a stalled handshake on
            c.stalled = false;
            if (c.door) {  // the host tells it why it is refused as soon as the handshake is done
                Service(c);
                return;
            }
        }
        if (!Usable(c)) {
            return;
        }
        wire::Hello hello{wire::kVersion, kApplication, kInstance};
        wire::RefuseReason refusal = wire::RefuseReason::Full;
        switch (variant % 4) {
            case 1:
                hello.version = variant / 4 % 2 != 0
                                    ? wire::kUnencryptedVersion
                                    : static_cast<std::uint16_t>(wire::kVersion + 1 + variant / 8);
                refusal = wire::RefuseReason::Version;
                break;
            case 2:
                hello.application = kOther;
                refusal = wire::RefuseReason::WrongApplication;
                break;
            case 3:
                hello.instance = kOther;
                refusal = wire::RefuseReason::NoSuchSession;
                break;
        }
        if (!c.tls) {
            // A joiner of version 1, or one that does not encrypt: refused as another version,
            // whatever its Hello says.
            hello.version = variant % 4 == 1 ? wire::kVersion : wire::kUnencryptedVersion;
            refusal = wire::RefuseReason::Version;
        }
        if (c.door) {
            // Its refusal was decided at the door.
        } else if (c.tainted) {
            c.closeAllowed = true;
        } else if (c.sent) {
            c.closeExpected = true;  // a second Hello breaks the protocol
        } else if (c.tls && variant % 4 == 0 && ModelAvailable()) {
            c.awaiting = Awaiting::Welcome;
        } else {
            c.awaiting = Awaiting::Refuse;
            c.awaitedReason = refusal;
            c.closeExpected = true;
        }
        Send(c, hello);
    }

    void SendRequest(Client& c, wire::RequestOp op, DPID group, DPID player, std::string text) {
        if (!Usable(c)) {
            return;
        }
        Queue(c, PrepareRequest(c, op, group, player, text));
    }

    // A request, encoded, as the model expects its reply.
    wire::Bytes PrepareRequest(Client& c, wire::RequestOp op, DPID group, DPID player,
                               std::string_view text) {
        wire::Request request{c.nextRequest++, op, group, player, text};
        InProtocolOnceJoined(c);
        if (c.welcomed && !c.tainted) {
            Expect expect = Expect::Anything;
            if (op == wire::RequestOp::CreatePlayer) {
                if (!c.own.empty()) {
                    expect = Expect::Failure;  // one player a connection
                } else if (!ModelAvailable()) {
                    expect = text == kGoodName ? Expect::CantCreatePlayer : Expect::Failure;
                } else if (text == kGoodName) {
                    expect = Expect::Success;
                }
            }
            c.outstanding.push_back({request.requestId, op, expect});
        }
        return wire::EncodeFrame(request);
    }

    void SendChat(Client& c, DPID from, DPID to, std::string text) {
        if (!Usable(c)) {
            return;
        }
        InProtocolOnceJoined(c);
        Send(c, wire::ChatSend{from, to, text});
    }

    void SendRaw(Client& c, const std::string& bytes) {
        if (!Usable(c) || bytes.empty()) {
            return;
        }
        c.tainted = true;
        c.closeAllowed = true;
        c.outstanding.clear();
        Queue(c, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

    // In order: what the host sent is read first, so that the close is a FIN and not a reset;
    // with `notify`, TLS's close_notify goes first.
    void Close(Client& c, bool notify) {
        Service(c);
        if (!c.Open()) {
            return;
        }
        if (notify && c.tls && c.tls->HandshakeDone()) {
            c.tls->SendCloseNotify();
        }
        ::shutdown(c.fd, SHUT_WR);
        ::close(c.fd);
        c = Client{};
    }

    void Reset(Client& c) {
        if (!c.Open()) {
            return;
        }
        linger abort{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(c.fd);
        c = Client{};
    }

    // Ends the sending side only: the host must close once it has read the end (in the middle
    // of a handshake too, and then without a word).
    void HalfClose(Client& c, bool notify) {
        if (!c.Open() || c.halfClosed) {
            return;
        }
        Service(c);
        if (!c.Open()) {
            return;
        }
        if (notify && c.tls && c.tls->HandshakeDone()) {
            c.tls->SendCloseNotify();
        }
        ::shutdown(c.fd, SHUT_WR);
        c.halfClosed = true;
        c.closeExpected = true;
        if (HandshakePending(c)) {
            c.awaiting = Awaiting::Nothing;
        }
    }

    // ---- TLS-level actions ----

    // A frame a joined participant may send, chosen by `b`: a heartbeat, a CreatePlayer with a
    // good name, or a line from its player to its channel.
    wire::Bytes PrepareFrame(Client& c, std::uint8_t b, std::size_t textSize) {
        switch (b % 3) {
            case 0:
                InProtocolOnceJoined(c);
                return wire::EncodeFrame(wire::Heartbeat{});
            case 1:
                return PrepareRequest(c, wire::RequestOp::CreatePlayer, 0, 0, kGoodName);
            default: {
                InProtocolOnceJoined(c);
                std::string text(textSize, static_cast<char>('a' + b % 26));
                return wire::EncodeFrame(wire::ChatSend{PickPlayer(c, 0), PickGroup(c, 0), text});
            }
        }
    }

    void Tls(Client& c, Input& in) {
        auto action =
            static_cast<TlsAction>(in.Byte() % static_cast<std::uint8_t>(TlsAction::Count));
        std::uint8_t b = in.Byte();
        if (!Usable(c) || !c.tls || !c.tls->HandshakeDone()) {
            return;
        }
        // Each action begins on a record boundary, with nothing of the client's left to write.
        Service(c);
        if (!Usable(c) || !c.out.empty()) {
            return;
        }
        switch (action) {
            case TlsAction::KeyUpdateAsking:
            case TlsAction::KeyUpdate:
                KeyUpdate(c, action == TlsAction::KeyUpdateAsking);
                break;
            case TlsAction::TinyRecords: {
                wire::Bytes bytes = PrepareFrame(c, b, b % 40);
                c.tinyBytes = bytes.size();
                Queue(c, bytes);
                break;
            }
            case TlsAction::LargeRecord: {
                // Up to 80 frames (more than the host takes in one turn), all in one SSL_write.
                wire::Bytes bytes;
                std::size_t frames = 1 + b % 80;
                std::size_t textSize = 8 + b % 25 * 8;
                for (std::size_t i = 0; i < frames; ++i) {
                    // The first may be a CreatePlayer (never the one left out), then heartbeats
                    // and lines.
                    auto kind = static_cast<std::uint8_t>(i == 0 ? b / 80 : 2 * (i % 2));
                    std::size_t size = i == 0 ? 8 : textSize;
                    if (bytes.size() + size + 64 > 16384) {
                        break;
                    }
                    wire::Bytes frame = PrepareFrame(c, kind, size);
                    bytes.insert(bytes.end(), frame.begin(), frame.end());
                }
                Queue(c, bytes);
                break;
            }
            case TlsAction::HalfFrameNotify:
            case TlsAction::HalfFrameAlert: {
                // Not even the frame's header, or some of its body: the host never reads it
                // whole, and closes this connection alone.
                std::string text(b % 40, 'h');
                wire::Bytes frame =
                    wire::EncodeFrame(wire::ChatSend{PickPlayer(c, 0), PickGroup(c, 0), text});
                std::size_t half = 1 + b % (frame.size() - 1);
                auto r = c.tls->Write(std::span(frame).first(half));
                if (r.io != fuzz::TlsClient::Io::Moved || r.n != half) {
                    break;  // the host ended it already, or the socket is full: Service sees
                }
                if (action == TlsAction::HalfFrameNotify) {
                    c.tls->SendCloseNotify();
                } else {
                    ::send(c.fd, kFatalAlert.data(), kFatalAlert.size(),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
                    c.alerted = true;
                }
                Ended(c);
                break;
            }
            case TlsAction::FrameThenNotify: {
                // The host may drop its answers to a peer that ended its sending, but the
                // frames before the end still count: a CreatePlayer that must succeed reaches
                // the host's own participant (told at once; the others' announcements may
                // wait for their window, and a player come and gone within it is not told).
                HostToldOfPlayers();
                Queue(c, PrepareFrame(c, b, b % 40));
                bool mustCreate =
                    !c.outstanding.empty() && c.outstanding.back().expect == Expect::Success;
                if (!c.Open() || !c.out.empty()) {
                    break;
                }
                c.tls->SendCloseNotify();
                Ended(c);
                c.outstanding.clear();
                if (mustCreate) {
                    Settle();
                    Agree();
                    Require(HostToldOfPlayers(),
                            "a CreatePlayer before a close_notify was not handled");
                }
                break;
            }
            case TlsAction::Count:
                break;
        }
    }

    // Empties the host's own event queue: whether a player was created since it was last
    // emptied.
    bool HostToldOfPlayers() {
        bool created = false;
        while (std::optional<Delivery> d = queue_.Take()) {
            created |= std::holds_alternative<event::PlayerCreated>(d->event);
        }
        return created;
    }

    void KeyUpdate(Client& c, bool askHost) {
        switch (c.tls->SendKeyUpdate(askHost)) {
            case fuzz::TlsClient::Update::Sent:
                ++c.keyUpdates;
                break;
            case fuzz::TlsClient::Update::Pending:
                ++c.keyUpdatesMaybe;
                break;
            case fuzz::TlsClient::Update::Refused:
                return;
        }
        bool young = std::chrono::steady_clock::now() - c.openedAt < kKeyUpdateWindow;
        if (c.keyUpdates > kKeyUpdates && young) {
            c.closeExpected = true;
        } else if (c.keyUpdates + c.keyUpdatesMaybe > kKeyUpdates) {
            c.closeAllowed = true;
        }
    }

    // The client sends nothing more; the host must close once it has read the end.
    void Ended(Client& c) {
        c.halfClosed = true;
        c.closeExpected = true;
    }

    // ---- ids as a step names them ----

    // 0 mod 4: the client's own player; 1: the host's; 2: a player of the table; 3: a raw id.
    DPID PickPlayer(const Client& c, std::uint8_t b) const {
        const auto& players = server_->Authority().Table().Players();
        switch (b % 4) {
            case 0:
                return c.own.empty() ? 0 : c.own.front();
            case 1:
                return hostPlayer_;
            case 2:
                return players.empty() ? 0 : players[(b / 4) % players.size()].id;
            default:
                return b / 4;
        }
    }

    // 0 mod 4: the channel of the client's own player (else the root); 1: a channel of the
    // table; 2: a player (a line to one player); 3: a raw id (0: everyone).
    DPID PickGroup(const Client& c, std::uint8_t b) const {
        const NameTable& table = server_->Authority().Table();
        switch (b % 4) {
            case 0: {
                if (!c.own.empty()) {
                    if (auto groups = table.GroupsOf(c.own.front()); !groups.empty()) {
                        return groups.front();
                    }
                }
                return root_;
            }
            case 1:
                return table.Groups().empty() ? 0
                                              : table.Groups()[(b / 4) % table.Groups().size()].id;
            case 2:
                return PickPlayer(c, static_cast<std::uint8_t>(b / 4));
            default:
                return b / 4;
        }
    }

    // ---- the host's own operations ----

    Client* OwnerOf(DPID player) {
        for (auto& c : clients_) {
            if (c.Open() && Contains(c.own, player)) {
                return &c;
            }
        }
        return nullptr;
    }

    void AwaitRefuse(Client& c, wire::RefuseReason why) {
        c.awaiting = Awaiting::Refuse;
        c.awaitedReason = why;
        c.closeExpected = true;
    }

    // 0..2 mod 4: a player of the table (the host's own among them); 3: an id nobody has.
    void Expel(std::uint8_t b, bool ban) {
        const auto& players = server_->Authority().Table().Players();
        DPID id =
            b % 4 != 3 && !players.empty() ? players[(b / 4) % players.size()].id : 100000 + b / 4;
        Client* owner = OwnerOf(id);
        HRESULT expected = Contains(server_->Own().players, id) ? DPERR_ACCESSDENIED
                           : owner                              ? DP_OK
                                                                : DPERR_INVALIDPLAYER;
        HRESULT result = server_->Expel(id, ban);
        Require(result == expected, "Expel answered otherwise than the model");
        if (result != DP_OK) {
            return;
        }
        Require(!server_->Authority().Table().FindPlayer(id), "an expelled player is still there");
        if (!ban) {
            AwaitRefuse(*owner, wire::RefuseReason::Kicked);
            return;
        }
        banned_[owner->source] = true;
        std::size_t source = owner->source;
        for (auto& c : clients_) {
            if (!c.Open() || c.source != source || c.door) {
                continue;
            }
            if (HandshakePending(c)) {
                // Nothing can be told before the handshake: the ban takes it at once.
                c.awaiting = Awaiting::Nothing;
                c.closeExpected = true;
            } else {
                AwaitRefuse(c, wire::RefuseReason::Banned);
            }
        }
    }

    // 0 mod 3: a new channel; 1: a channel (not the root) destroyed; 2: a line from the host.
    void HostAction(std::uint8_t b, Input& in) {
        HostAuthority& authority = server_->Authority();
        const NameTable& table = authority.Table();
        std::uint8_t pick = in.Byte();
        if (b % 3 == 0) {
            std::string name = "Room " + std::to_string(++rooms_);
            auto reply = authority.Handle(
                server_->Own(), wire::Request{9, wire::RequestOp::CreateGroup, 0, 0, name});
            Require(SUCCEEDED(reply.result) || table.Groups().size() >= kMaxGroups,
                    "the host could not create a channel");
        } else if (b % 3 == 1) {
            if (table.Groups().size() < 2) {
                return;
            }
            DPID group = table.Groups()[1 + pick % (table.Groups().size() - 1)].id;
            auto reply = authority.Handle(
                server_->Own(), wire::Request{9, wire::RequestOp::DestroyGroup, group, 0, {}});
            Require(SUCCEEDED(reply.result), "the host could not destroy its channel");
        } else {
            DPID to = 0;
            if (pick % 3 == 1 && !table.Groups().empty()) {
                to = table.Groups()[(pick / 3) % table.Groups().size()].id;
            } else if (pick % 3 == 2) {
                to = table.Players()[(pick / 3) % table.Players().size()].id;
            }
            std::string text = in.Text(kMaxFuzzText);
            authority.HandleChat(server_->Own(), wire::ChatSend{hostPlayer_, to, text});
        }
    }

    asio::io_context io_;
    EventQueue queue_{Settings{}.queueLimit};
    ParticipantView view_{queue_, true};
    std::unique_ptr<HostServer> server_;
    std::array<Client, kSlots> clients_;
    std::array<std::uint8_t, 16384> buffer_{};  // what a client reads, before it is parsed
    std::array<bool, kSources> banned_{};
    std::uint64_t admitted_ = 0;
    unsigned rooms_ = 0;
    DPID root_ = 0;
    DPID hostPlayer_ = 0;
    std::uint16_t port_ = 0;
};

// One per process: a key generation per input would cost more than the input.
const HostIdentity& Identity() {
    static const HostIdentity identity = [] {
        auto made = MakeHostIdentity("", "");
        if (!made.identity) {
            Fail(made.error.c_str());
        }
        return *made.identity;
    }();
    return identity;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A TLS write to a connection the host has closed must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    Identity();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    Harness harness(Identity());
    for (std::size_t step = 0; step < kMaxSteps && !in.Done(); ++step) {
        harness.Step(in);
    }
    harness.Finish();
    return 0;
}
