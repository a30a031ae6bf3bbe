// libFuzzer target: the host's admission and its real connections. Each input starts a HostServer
// on 127.0.0.1 (in this thread, on an io_context of its own) and is read as up to kMaxSteps
// operations: on up to twelve client sockets from four source addresses (open, a right or wrong
// Hello, requests, chat lines, raw bytes, heartbeats, close, half-close, reset) and the host's
// own (kick, ban, a channel created or destroyed, a line to everyone). A model of admission says
// what the host must do with each connection: count it, refuse it (AtAddressLimit) at its
// source's limit and (Banned) when its source is banned, close the oldest handshake at the cap, welcome or refuse
// a Hello, close what breaks the protocol, tell an expelled participant why.
// After every step, once the host and the clients are quiet: the per-source counts equal the
// connections the clients hold and stay within the limit, a banned source has none, the host
// closed only what the model let it close, each client's copy of the name table is the host's,
// no connection has a second player, and a participant's lines reach its own channel only. At the
// end every count is back to 0 and no operation of the server outlives it.

#include <asio.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "session/host_server.h"
#include "session/message_queue.h"
#include "session/participant_view.h"
#include "session/settings.h"
#include "session/wire.h"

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
    if (!ok)
        Fail(what);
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
    Count
};

enum class Awaiting { Nothing, Welcome, Refuse };

// One client socket and what the model knows of its connection.
struct Client {
    int fd = -1;
    std::size_t source = 0;
    std::uint64_t order = 0;  // of admission: the handshake cap closes the oldest first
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
    std::deque<std::pair<std::uint32_t, wire::RequestOp>> outstanding;
    std::uint32_t nextRequest = 1;
    std::vector<DPID> own;  // its players, as the host told it (PlayerCreated, yours)
    unsigned created = 0;   // players ever created on this connection
    NameTable copy;         // the name table as the host's frames describe it

    bool Open() const { return fd >= 0; }
};

class Harness {
  public:
    Harness() {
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
        HostAuthority::Config config;
        config.application = kApplication;
        config.instance = kInstance;
        config.maxPlayers = kMaxPlayers;
        config.name = "fuzz";
        server_ = std::make_unique<HostServer>(io_, config, s, view_, queue_);
        if (server_->Start())
            Fail("the host cannot listen on loopback");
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
                Open(c, in.Byte() % kSources);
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
                Close(c);
                break;
            case Op::Reset:
                Reset(c);
                break;
            case Op::HalfClose:
                HalfClose(c);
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
            case Op::Count:
                break;
        }
        Settle();
        Agree();
        CheckTable();
        for (std::size_t s = 0; s < kSources; ++s)
            if (banned_[s])
                Require(server_->Sources().Connections(SourceAddress(s)) == 0,
                        "a banned source still has connections");
    }

    // Closes every client and checks that the host gives back everything it counted; then
    // stops the server and checks that nothing of it is left on the io_context.
    void Finish() {
        for (auto& c : clients_)
            Close(c);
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
        for (int i = 0; i < 1000 && !io_.stopped(); ++i)
            io_.poll();
        Require(io_.stopped(), "an operation of the server outlived it");
    }

    ~Harness() {
        for (auto& c : clients_)
            if (c.Open())
                ::close(c.fd);
    }

  private:
    // ---- the host and the clients running until quiet ----

    std::size_t Poll() {
        if (io_.stopped())
            io_.restart();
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
            for (auto& c : clients_)
                moved += Service(c);
            quiet = moved == 0 ? quiet + 1 : 0;
        }
    }

    // Waits until the host and the clients agree (see Disagreement), within kAgreeWithin.
    void Agree() {
        auto deadline = std::chrono::steady_clock::now() + kAgreeWithin;
        for (int tries = 0;; ++tries) {
            const char* problem = Disagreement();
            if (!problem)
                return;
            if (std::chrono::steady_clock::now() > deadline)
                Fail(problem);
            if (tries > 8)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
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
        std::size_t occupancy = std::max<std::size_t>(1, server_->Own().players.size());
        for (const auto& c : clients_) {
            if (!c.Open())
                continue;
            if (c.awaiting != Awaiting::Nothing)
                return "the host did not answer a Hello, or an expelled client was not told";
            if (c.closeExpected)
                return "a connection the host must close is still open";
            ++open[c.source];
            if (!c.welcomed) {
                ++handshaking;
                continue;
            }
            ++welcomed;
            occupancy += std::max<std::size_t>(1, c.own.size());
            if (c.inSnapshot)
                return "a snapshot without its end";
            if (!c.tainted && !c.outstanding.empty())
                return "a request without a reply";
            if (!(c.copy == table))
                return "a participant's copy of the name table is not the host's";
        }
        std::size_t total = 0;
        for (std::size_t s = 0; s < kSources; ++s) {
            if (server_->Sources().Connections(SourceAddress(s)) != open[s])
                return "a source's count is not the connections its clients hold";
            total += open[s];
        }
        if (server_->OpenConnections() != total)
            return "the open connections are not the ones the clients hold";
        if (handshaking > kHandshakeCap)
            return "more connections in their handshake than the cap";
        if (authority.ParticipantCount() != 1 + welcomed)
            return "the participants are not the host and the welcomed connections";
        if (authority.Available() != (occupancy < kMaxPlayers))
            return "the session's availability is not what its places say";
        for (const auto& p : table.Players()) {
            std::size_t owners = Contains(server_->Own().players, p.id);
            for (const auto& c : clients_)
                owners += c.Open() && Contains(c.own, p.id);
            if (owners != 1)
                return "a player in the table without exactly one owner";
        }
        for (const auto& c : clients_)
            for (DPID id : c.own)
                if (c.Open() && !table.FindPlayer(id))
                    return "a client's own player is not in the table";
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
        for (const auto& p : table.Players())
            if (!Contains(server_->Own().players, p.id))
                Require(table.GroupsOf(p.id).size() <= 1, "a participant's player in two channels");
    }

    // Flushes what the client has to send and reads (and checks) what the host sent it. Returns
    // how much happened.
    std::size_t Service(Client& c) {
        if (!c.Open())
            return 0;
        std::size_t moved = 0;
        while (!c.out.empty()) {
            ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                c.out.erase(c.out.begin(), c.out.begin() + n);
                ++moved;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            HostClosed(c);  // reset by the host
            return moved + 1;
        }
        for (int i = 0; i < 64; ++i) {
            ssize_t n = ::recv(c.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (n > 0) {
                c.in.insert(c.in.end(), buffer_.begin(), buffer_.begin() + n);
                ParseFrames(c);
                ++moved;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            HostClosed(c);
            return moved + 1;
        }
        return moved;
    }

    void HostClosed(Client& c) {
        Require(c.closeExpected || c.closeAllowed,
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
            if (c.in.size() - at - wire::kFrameHeaderSize < *length)
                break;
            auto frame = wire::DecodeFrame({c.in.data() + at + wire::kFrameHeaderSize, *length});
            Require(frame.has_value(), "the host sent a malformed frame");
            Require(!c.refused, "a frame after a Refuse");
            std::visit([&](const auto& f) { On(c, f); }, *frame);
            at += wire::kFrameHeaderSize + *length;
        }
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void On(Client& c, const wire::Welcome& f) {
        Require(!c.welcomed, "a second Welcome");
        Require(c.awaiting == Awaiting::Welcome || (c.tainted && c.awaiting == Awaiting::Nothing),
                "a Welcome where the model expected none");
        Require(f.instance == kInstance && f.maxPlayers == kMaxPlayers,
                "a Welcome to another session");
        c.awaiting = Awaiting::Nothing;
        c.welcomed = true;
        c.inSnapshot = true;
    }

    void On(Client& c, const wire::Refuse& f) {
        if (c.awaiting == Awaiting::Refuse)
            Require(f.reason == c.awaitedReason, "refused for another reason than the model's");
        else
            Require(c.tainted && c.awaiting == Awaiting::Nothing,
                    "a Refuse where the model expected none");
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
        Snapshot(c, c.copy.AddPlayer(f.id, f.name));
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
        Change(c, c.copy.AddPlayer(f.id, f.name));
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
        if (c.tainted)
            return;  // its raw bytes may have held requests of their own
        Require(!c.outstanding.empty() && c.outstanding.front().first == f.requestId,
                "a reply out of order, or to no request");
        wire::RequestOp op = c.outstanding.front().second;
        c.outstanding.pop_front();
        if (op == wire::RequestOp::CreatePlayer && SUCCEEDED(f.result))
            Require(Contains(c.own, f.id), "a created player its creator was not told of");
        if (op == wire::RequestOp::CreateGroup || op == wire::RequestOp::DestroyGroup)
            Require(FAILED(f.result), "a participant changed the channels");
    }

    void On(Client& c, const wire::Chat& f) {
        Require(c.snapshotDone, "a chat line before the snapshot ended");
        Require(!Contains(c.own, f.from), "a line came back to its sender");
        if (!Contains(server_->Own().players, f.from))
            Require(f.toPlayer == 0 && f.toGroup != 0 && c.copy.IsMember(f.toGroup, f.from),
                    "a participant's line outside its own channel");
        bool addressed = false;
        for (DPID id : c.own)
            addressed |= f.toGroup != 0    ? c.copy.IsMember(f.toGroup, id)
                         : f.toPlayer != 0 ? f.toPlayer == id
                                           : true;
        Require(addressed, "a line to a participant none of whose players it addresses");
    }

    // What only a participant sends.
    void On(Client&, const wire::Hello&) { Fail("the host sent a Hello"); }
    void On(Client&, const wire::Request&) { Fail("the host sent a request"); }
    void On(Client&, const wire::ChatSend&) { Fail("the host sent a participant's chat line"); }

    // ---- the clients' operations ----

    // How many connections from `source` the host must be counting.
    unsigned CountedFrom(std::size_t source) const {
        unsigned n = 0;
        for (const auto& c : clients_)
            n += c.Open() && c.counted && c.source == source;
        return n;
    }

    bool ModelAvailable() const {
        std::size_t occupancy = std::max<std::size_t>(1, server_->Own().players.size());
        for (const auto& c : clients_)
            if (c.Open() && c.welcomed)
                occupancy += std::max<std::size_t>(1, c.own.size());
        return occupancy < kMaxPlayers;
    }

    void Open(Client& c, std::size_t source) {
        if (c.Open()) {
            // The host must have given the old one back before the new one is counted.
            Close(c);
            Settle();
            Agree();
        }
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;  // out of descriptors: not the host's doing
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
        c = Client{};
        c.fd = fd;
        c.source = source;
        if (banned_[source]) {
            AwaitRefuse(c, wire::RefuseReason::Banned);  // told why, then closed
            return;
        }
        if (CountedFrom(source) >= kPerSource) {
            AwaitRefuse(c, wire::RefuseReason::AtAddressLimit);  // told why, then closed
            return;
        }
        c.counted = true;
        c.order = ++admitted_;
        Client* oldest = nullptr;
        std::size_t handshaking = 0;
        for (auto& other : clients_) {
            if (&other == &c || !other.Open() || !other.counted || other.welcomed)
                continue;
            ++handshaking;
            if (!oldest || other.order < oldest->order)
                oldest = &other;
        }
        if (handshaking >= kHandshakeCap)
            oldest->closeExpected = true;
    }

    bool Usable(const Client& c) const { return c.Open() && !c.halfClosed; }

    // For a frame that a joined participant may send: before its Welcome it breaks the
    // handshake.
    void InProtocolOnceJoined(Client& c) {
        if (c.tainted)
            c.closeAllowed = true;
        else if (!c.welcomed)
            c.closeExpected = true;
    }

    void Send(Client& c, const wire::Frame& frame) {
        wire::Bytes bytes = wire::EncodeFrame(frame);
        c.out.insert(c.out.end(), bytes.begin(), bytes.end());
        c.sent = true;
        Service(c);
    }

    void SendHello(Client& c, std::uint8_t variant) {
        if (!Usable(c))
            return;
        wire::Hello hello{wire::kVersion, kApplication, kInstance};
        wire::RefuseReason refusal = wire::RefuseReason::Full;
        switch (variant % 4) {
            case 1:
                hello.version = static_cast<std::uint16_t>(wire::kVersion + 1 + variant / 4);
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
        if (c.tainted) {
            c.closeAllowed = true;
        } else if (c.sent) {
            c.closeExpected = true;  // a second Hello breaks the protocol
        } else if (variant % 4 == 0 && ModelAvailable()) {
            c.awaiting = Awaiting::Welcome;
        } else {
            c.awaiting = Awaiting::Refuse;
            c.awaitedReason = refusal;
            c.closeExpected = true;
        }
        Send(c, hello);
    }

    void SendRequest(Client& c, wire::RequestOp op, DPID group, DPID player, std::string text) {
        if (!Usable(c))
            return;
        wire::Request request{c.nextRequest++, op, group, player, text};
        InProtocolOnceJoined(c);
        if (c.welcomed && !c.tainted)
            c.outstanding.emplace_back(request.requestId, op);
        Send(c, request);
    }

    void SendChat(Client& c, DPID from, DPID to, std::string text) {
        if (!Usable(c))
            return;
        InProtocolOnceJoined(c);
        Send(c, wire::ChatSend{from, to, text});
    }

    void SendRaw(Client& c, const std::string& bytes) {
        if (!Usable(c) || bytes.empty())
            return;
        c.tainted = true;
        c.closeAllowed = true;
        c.outstanding.clear();
        c.out.insert(c.out.end(), bytes.begin(), bytes.end());
        c.sent = true;
        Service(c);
    }

    // In order: what the host sent is read first, so that the close is a FIN and not a reset.
    void Close(Client& c) {
        Service(c);
        if (!c.Open())
            return;
        ::shutdown(c.fd, SHUT_WR);
        ::close(c.fd);
        c = Client{};
    }

    void Reset(Client& c) {
        if (!c.Open())
            return;
        linger abort{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(c.fd);
        c = Client{};
    }

    // Ends the sending side only: the host must close once it has read the end.
    void HalfClose(Client& c) {
        if (!Usable(c))
            return;
        Service(c);
        if (!c.Open())
            return;
        ::shutdown(c.fd, SHUT_WR);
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
                if (!c.own.empty())
                    if (auto groups = table.GroupsOf(c.own.front()); !groups.empty())
                        return groups.front();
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
        for (auto& c : clients_)
            if (c.Open() && Contains(c.own, player))
                return &c;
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
        if (result != DP_OK)
            return;
        Require(!server_->Authority().Table().FindPlayer(id), "an expelled player is still there");
        if (!ban) {
            AwaitRefuse(*owner, wire::RefuseReason::Kicked);
            return;
        }
        banned_[owner->source] = true;
        std::size_t source = owner->source;
        for (auto& c : clients_)
            if (c.Open() && c.source == source)
                AwaitRefuse(c, wire::RefuseReason::Banned);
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
            if (table.Groups().size() < 2)
                return;
            DPID group = table.Groups()[1 + pick % (table.Groups().size() - 1)].id;
            auto reply = authority.Handle(
                server_->Own(), wire::Request{9, wire::RequestOp::DestroyGroup, group, 0, {}});
            Require(SUCCEEDED(reply.result), "the host could not destroy its channel");
        } else {
            DPID to = 0;
            if (pick % 3 == 1 && !table.Groups().empty())
                to = table.Groups()[(pick / 3) % table.Groups().size()].id;
            else if (pick % 3 == 2)
                to = table.Players()[(pick / 3) % table.Players().size()].id;
            std::string text = in.Text(kMaxFuzzText);
            authority.HandleChat(server_->Own(), wire::ChatSend{hostPlayer_, to, text});
        }
    }

    asio::io_context io_;
    MessageQueue queue_{Settings{}.queueLimit};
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    Harness harness;
    for (std::size_t step = 0; step < kMaxSteps && !in.Done(); ++step)
        harness.Step(in);
    harness.Finish();
    return 0;
}
