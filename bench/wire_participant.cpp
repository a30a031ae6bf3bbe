/*
 * Drives one joiner as a state machine on a nonblocking socket, from connect through an optional
 * TLS handshake, Hello, snapshot, player creation and channel entry to chatting and leaving.
 * Socket events come in through OnEvents, which moves stage_ forward or reads; received bytes
 * gather in input_, are split into frames and go to the handler for the current stage. Handlers
 * put answers in output_ with Queue and leave the sending to their callers, which run Flush and
 * then UpdateInterest. OnTick adds the timeouts, late acknowledgements and heartbeats. A failure
 * at any depth closes the socket at once, so fd_ below zero is the sign that code must test after
 * a call that may read or write.
 */
#include "bench/wire_participant.h"

#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench/loopback_connect.h"
#include "bench/wire_tls.h"

namespace bench {

namespace {

// Serves twice: as the size of the read buffer on the stack, and as the sent prefix at which Flush
// compacts output_.
constexpr std::size_t kReadChunk = 64 * 1024;
// Unsent bytes past which Send refuses a line for now (the workload tries again shortly).
constexpr std::size_t kMaxBacklog = 256 * 1024;
// Measured from Attach, so it covers connect, handshake, snapshot and both requests together.
constexpr Nanos kJoinTimeout = 15 * kSecond;
constexpr Nanos kSilenceTimeout = 15 * kSecond;
// The two request ids differ so that HandleReply can tell which step a Reply answers; each is sent
// once per connection.
constexpr std::uint32_t kCreatePlayerRequest = 1;
constexpr std::uint32_t kEnterChannelRequest = 2;
constexpr std::uint32_t kMaxGroups = 200;
constexpr std::uint32_t kMaxPlayersWithoutLimit = 65536;

// Eight hex digits with the prefix take 10 characters and a terminator, which fits the 16 bytes.
std::string ResultText(std::uint32_t result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

std::string TypeText(wire::FrameType type) {
    return "type " + std::to_string(static_cast<int>(type));
}

}  // namespace

// target_ is a reference, so the WireTarget must outlive this object: the ticker, the TLS context
// and the fingerprint are read from it later.
WireParticipant::WireParticipant(std::string name, const WireTarget& target)
    : name_(std::move(name)), target_(target) {}

WireParticipant::~WireParticipant() {
    if (ticking_) {
        target_.ticker->Remove(*this);
    }
    // The SSL goes before the descriptor it uses; SSL_set_fd does not hand over ownership, so
    // SSL_free leaves the close to the next step.
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Starts the join and returns without waiting for the connection. Joining the ticker comes before
// the connect, so Fail finds ticking_ set and takes the participant off again when no socket could
// be made.
void WireParticipant::Attach(EventLoop& loop) {
    loop_ = &loop;
    attachedAt_ = NowNanos();
    lastReceived_ = attachedAt_;
    target_.ticker->Add(*this);
    ticking_ = true;
    std::string error;
    fd_ = ConnectToLoopback(target_.port, error);
    if (fd_ < 0) {
        Fail(error);
        return;
    }
    loop.Add(fd_, EPOLLIN | EPOLLOUT, [this](std::uint32_t events) { OnEvents(events); });
    // Mirrors the EPOLLOUT just registered; UpdateInterest compares against this flag and would
    // skip a needed Modify if it were wrong.
    wantWrite_ = true;
}

void WireParticipant::Detach(EventLoop&) {
    CloseSocket();
}

// May run more than once: each resource is released only if still held and then marked as gone.
// The loop must forget the descriptor before close, because the number can be reused by the next
// socket opened.
void WireParticipant::CloseSocket() {
    if (ticking_) {
        target_.ticker->Remove(*this);
        ticking_ = false;
    }
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        loop_->Remove(fd_);
        close(fd_);
        fd_ = -1;
    }
}

// Keeps the first reason, since a later one is usually a consequence of it. On return fd_ is -1
// and ssl_ is null, so callers must stop using both.
void WireParticipant::Fail(std::string reason) {
    if (failure_.empty()) {
        failure_ = name_ + ": " + std::move(reason);
    }
    CloseSocket();
}

void WireParticipant::OnEvents(std::uint32_t events) {
    // A nonblocking connect reports its end as writability or an error, and SO_ERROR then holds
    // the outcome: 0 for connected, otherwise an errno value.
    if (stage_ == Stage::Connecting) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) {
            return;
        }
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            Fail(std::string("connect: ") + std::strerror(error));
            return;
        }
        OnConnected();
    } else if (stage_ == Stage::Securing) {
        ContinueHandshake();
    } else {
        // A TLS read that stopped because it had to write must be repeated when the socket becomes
        // writable, so EPOLLOUT alone leads to a read while tlsWantsWrite_ is set.
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 || tlsWantsWrite_) {
            ReadAvailable();
        }
        if (fd_ >= 0) {
            Flush();
        }
    }
    // Runs after all three branches because any of them may have queued bytes, drained them or
    // changed the stage; it does nothing when the socket was closed on the way.
    UpdateInterest();
}

void WireParticipant::OnConnected() {
    if (target_.tls == nullptr) {
        OnSecured();
        return;
    }
    ssl_ = SSL_new(target_.tls);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
        Fail(wire::OpenSslFailure("TLS setup"));
        return;
    }
    // No SNI and no ALPN: a Parlix joiner sends neither.
    SSL_set_connect_state(ssl_);
    // Set before the first handshake step, so that when the step has to wait, the next event
    // resumes the handshake instead of testing the connect again.
    stage_ = Stage::Securing;
    ContinueHandshake();
}

void WireParticipant::ContinueHandshake() {
    // SSL_get_error also looks at the thread's error queue. An entry left by another connection
    // would make a plain "try again" here look like a fatal error.
    ERR_clear_error();
    const int done = SSL_do_handshake(ssl_);
    if (done == 1) {
        tlsWantsWrite_ = false;
        OnSecured();
        return;
    }
    const int error = SSL_get_error(ssl_, done);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        tlsWantsWrite_ = error == SSL_ERROR_WANT_WRITE;
        return;
    }
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
        // errno is copied before any string is built, since allocation and later library calls may
        // overwrite it.
        const int cause = errno;
        Fail(wire::OpenSslFailure(
            std::string("the host closed the connection in the TLS handshake") +
            (error == SSL_ERROR_SYSCALL && cause != 0
                 ? std::string(" (") + std::strerror(cause) + ")"
                 : std::string())));
        return;
    }
    Fail(wire::OpenSslFailure("TLS handshake"));
}

void WireParticipant::OnSecured() {
    if (ssl_ != nullptr) {
        // The identity check comes before the Hello is queued, so a host with the wrong
        // certificate gets no protocol frame.
        const std::string shown = wire::PeerFingerprint(ssl_);
        if (shown != target_.fingerprint) {
            Fail("the host's certificate has fingerprint " + (shown.empty() ? "(none)" : shown) +
                 ", not the " + target_.fingerprint + " it reported");
            return;
        }
    }
    stage_ = Stage::AwaitWelcome;
    std::string hello;
    wire::AppendHello(hello, target_.instance);
    Queue(hello);
    Flush();
    if (fd_ >= 0) {
        ReadAvailable();  // whatever came with the handshake's last flight
    }
    // Frames read just above may have queued an answer, such as the CreatePlayer request after
    // SnapshotEnd; this sends it without waiting for another event.
    if (fd_ >= 0) {
        Flush();
    }
}

// The two "-1" cases differ for the caller: an orderly close leaves fd_ open and sets peerClosed_,
// while Fail has already closed it.
long WireParticipant::ReadSome(char* buffer, std::size_t size) {
    if (ssl_ == nullptr) {
        for (;;) {
            const ssize_t got = recv(fd_, buffer, size, 0);
            if (got > 0) {
                return static_cast<long>(got);
            }
            if (got == 0) {
                peerClosed_ = true;
                return -1;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return 0;
            }
            Fail(std::string("read: ") + std::strerror(errno));
            return -1;
        }
    }
    ERR_clear_error();
    // Cleared before each TLS read and set again only if this read wants to write, so an old wait
    // does not keep EPOLLOUT on.
    tlsWantsWrite_ = false;
    const int got = SSL_read(ssl_, buffer, static_cast<int>(size));
    if (got > 0) {
        return got;
    }
    const int error = SSL_get_error(ssl_, got);
    switch (error) {
        case SSL_ERROR_WANT_READ:
            return 0;
        case SSL_ERROR_WANT_WRITE:
            tlsWantsWrite_ = true;
            return 0;
        case SSL_ERROR_ZERO_RETURN:
            // close_notify or, with SSL_OP_IGNORE_UNEXPECTED_EOF, a bare FIN: both end the stream.
            peerClosed_ = true;
            return -1;
        case SSL_ERROR_SYSCALL: {
            const int cause = errno;
            Fail(wire::OpenSslFailure(std::string("read: ") +
                                      (cause != 0 ? std::strerror(cause) : "the stream ended")));
            return -1;
        }
        default:
            Fail(wire::OpenSslFailure("TLS read"));
            return -1;
    }
}

// May take fewer bytes than offered; Flush advances by the returned count and offers the rest.
long WireParticipant::WriteSome(const char* data, std::size_t size) {
    if (ssl_ == nullptr) {
        for (;;) {
            const ssize_t put = send(fd_, data, size, MSG_NOSIGNAL);
            if (put >= 0) {
                return static_cast<long>(put);
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return 0;
            }
            Fail(std::string("send: ") + std::strerror(errno));
            return -1;
        }
    }
    ERR_clear_error();
    // SSL_write takes an int, so the size is capped at 1 << 30 before the cast to keep it from
    // overflowing.
    const int put = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (put > 0) {
        return put;
    }
    const int error = SSL_get_error(ssl_, put);
    // OpenSSL expects the retry to start with the same bytes. Returning 0 leaves outputSent_ where
    // it was, and queued data is only appended behind, so the next Flush offers them again.
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
        return 0;
    }
    const int cause = errno;
    Fail(wire::OpenSslFailure(error == SSL_ERROR_SYSCALL && cause != 0
                                  ? std::string("send: ") + std::strerror(cause)
                                  : std::string("TLS write")));
    return -1;
}

void WireParticipant::ReadAvailable() {
    char chunk[kReadChunk];
    while (fd_ >= 0) {
        const long got = ReadSome(chunk, sizeof chunk);
        if (got < 0) {
            // Both conditions are needed: after a read error Fail has closed the socket and there
            // is nothing left to judge. A close by the host is a failure unless Leave came first.
            if (peerClosed_ && fd_ >= 0) {
                if (stage_ == Stage::Leaving) {
                    CloseSocket();  // the host closed after our FIN: the orderly end
                } else {
                    Fail("the host closed the connection");
                }
            }
            return;
        }
        if (got == 0) {
            return;
        }
        const Nanos at = NowNanos();
        // Any bytes prove the host alive, even a part of a frame, so the silence timer restarts
        // before parsing.
        lastReceived_ = at;
        input_.append(chunk, static_cast<std::size_t>(got));
        std::size_t start = 0;
        // Handles all whole frames in the buffer and keeps the tail for the next read. With 100
        // bytes holding two 40-byte frames, start goes 0, 40, 80 and the last 20 bytes stay.
        for (;;) {
            wire::Frame frame{};
            std::size_t consumed = 0;
            std::string error;
            const wire::Split split =
                wire::NextFrame(std::string_view(input_).substr(start), frame, consumed, error);
            if (split == wire::Split::Partial) {
                break;
            }
            if (split == wire::Split::Malformed) {
                Fail(error);
                return;
            }
            if (!HandleFrame(frame, at)) {
                return;
            }
            start += consumed;
        }
        // Erased once after the loop, not per frame: the payload views point into input_ and the
        // remainder is moved a single time.
        input_.erase(0, start);
        // Acknowledged as a real participant does, so that the host lets go of what it keeps:
        // once 32 are unacknowledged, in one Ack for all that this read brought.
        if (received_ - acknowledged_ >= wire::kAckEvery && fd_ >= 0) {
            AcknowledgeReceived();
        }
        // One read from the socket per wake-up, as the line adapters do, so that every connection
        // of a busy loop gets its turn; but records OpenSSL has already taken off the socket would
        // wake no one, so those are read now.
        if (ssl_ == nullptr || SSL_has_pending(ssl_) == 0) {
            return;
        }
    }
}

// Returns false once it has failed the connection, which stops the parsing loop. The payload
// fields are read in wire order without size checks, relying on NextFrame having checked the
// layout.
bool WireParticipant::HandleFrame(const wire::Frame& frame, Nanos at) {
    using wire::FrameType;
    wire::PayloadReader reader(frame.payload);
    if (frame.type == FrameType::Heartbeat) {
        return true;  // the host may send one at any stage, even before its Welcome
    }
    if (stage_ == Stage::AwaitWelcome) {
        if (frame.type == FrameType::Welcome) {
            reader.ReadGuid();  // not compared with the Hello's, as a Parlix joiner does
            maxPlayers_ = reader.U32();
            stage_ = Stage::Snapshot;
            return true;
        }
        if (frame.type == FrameType::Refuse) {
            const std::uint32_t reason = reader.U32();
            Fail("refused: reason " + std::to_string(reason) + " (" +
                 wire::RefuseReasonText(reason) + ")");
            return false;
        }
        Fail("a frame of " + TypeText(frame.type) + " while waiting for Welcome");
        return false;
    }
    if (stage_ == Stage::Snapshot) {
        return HandleSnapshotFrame(frame);
    }
    // Counting starts after the snapshot and comes before the switch, so ignored types such as
    // NameSet count too. Skipping one would make the total in the Ack disagree with the host's
    // numbering.
    if (wire::IsSessionFrame(frame.type)) {
        ++received_;
    }
    switch (frame.type) {
        case FrameType::ResumeTicket:  // this participant never comes back
        case FrameType::Ack:
            return true;
        case FrameType::PlayerCreated: {
            const std::uint32_t id = reader.U32();
            reader.U32();  // currentPlayers
            // Other participants' players are announced by the same frame; the byte equal to 1
            // marks our own. The id is kept for comparison with the Reply that follows.
            if (reader.U8() == 1 && stage_ == Stage::CreatingPlayer && player_ == 0) {
                player_ = id;
            }
            return true;
        }
        case FrameType::GroupCreated:
            if (root_ == 0) {
                root_ = reader.U32();  // a snapshot without groups: the first one created
            }
            return true;
        case FrameType::MemberAdded: {
            const std::uint32_t group = reader.U32();
            const std::uint32_t player = reader.U32();
            // Membership news covers everyone in the session, so both ids must match; inRoot_ is
            // what the second Reply is checked against.
            if (player_ != 0 && group == root_ && player == player_) {
                inRoot_ = true;
            }
            return true;
        }
        case FrameType::PlayerDestroyed:
        case FrameType::GroupDestroyed:
        case FrameType::MemberRemoved:
        case FrameType::NameSet:
            return true;
        case FrameType::Chat: {
            reader.U32();  // from
            reader.U32();  // toPlayer
            reader.U32();  // toGroup
            const std::string_view text = reader.Text();
            // The text points into input_ and is valid only during this call, so a callback that
            // keeps the line must copy it.
            if (onLine_) {
                onLine_(text, at);
            }
            return true;
        }
        case FrameType::Reply:
            return HandleReply(reader);
        case FrameType::Refuse: {
            const std::uint32_t reason = reader.U32();
            if (reason == 6 || reason == 7) {
                Fail(std::string("the host ") + (reason == 6 ? "kicked" : "banned") +
                     " this participant");
            } else {
                Fail("Refuse reason " + std::to_string(reason) + " after the snapshot");
            }
            return false;
        }
        default:
            Fail("a frame of " + TypeText(frame.type) + " after the snapshot");
            return false;
    }
}

bool WireParticipant::HandleSnapshotFrame(const wire::Frame& frame) {
    using wire::FrameType;
    wire::PayloadReader reader(frame.payload);
    // Groups, then players, then memberships: a part may not come back once the next began.
    const auto enterPart = [this](int part) {
        if (part < snapshotPart_) {
            return false;
        }
        snapshotPart_ = part;
        return true;
    };
    switch (frame.type) {
        case FrameType::SnapshotGroup: {
            const std::uint32_t id = reader.U32();
            // The counter grows inside the test, so the 200th group passes and the 201st fails.
            if (!enterPart(0) || id == 0 || ++snapshotGroups_ > kMaxGroups) {
                Fail("a snapshot group out of order, with id 0 or past 200");
                return false;
            }
            if (root_ == 0) {
                root_ = id;  // the root channel is the session's first group
            }
            return true;
        }
        case FrameType::SnapshotPlayer: {
            const std::uint32_t id = reader.U32();
            // A Welcome with maximum 0 sets no limit of its own, so the fixed bound applies; with
            // a maximum of 8 the ninth player fails.
            const std::uint32_t limit = maxPlayers_ != 0 ? maxPlayers_ : kMaxPlayersWithoutLimit;
            if (!enterPart(1) || id == 0 || ++snapshotPlayers_ > limit) {
                Fail("a snapshot player out of order, with id 0 or past the Welcome's maximum");
                return false;
            }
            return true;
        }
        case FrameType::SnapshotMember:
            if (!enterPart(2)) {
                Fail("a snapshot membership before the last player");
                return false;
            }
            return true;
        case FrameType::SnapshotEnd: {
            // The stage changes before the request is queued, so the PlayerCreated that answers it
            // is recognised as possibly ours. Sending is left to the caller's Flush.
            stage_ = Stage::CreatingPlayer;
            std::string request;
            wire::AppendRequest(request, kCreatePlayerRequest, wire::RequestOp::CreatePlayer, 0, 0,
                                name_);
            Queue(request);
            return true;
        }
        default:
            Fail("a frame of " + TypeText(frame.type) + " in the snapshot");
            return false;
    }
}

bool WireParticipant::HandleReply(wire::PayloadReader reader) {
    const std::uint32_t requestId = reader.U32();
    const std::uint32_t result = reader.U32();
    const std::uint32_t id = reader.U32();
    // The top bit marks failure: 0x80000001 becomes negative as a signed value, while 0 and
    // 0x00000001 count as success.
    const bool failed = static_cast<std::int32_t>(result) < 0;
    if (requestId == kCreatePlayerRequest && stage_ == Stage::CreatingPlayer) {
        if (failed) {
            Fail("CreatePlayer refused (" + ResultText(result) + ")");
            return false;
        }
        // The host announces a player to its creator (yours = 1) before it replies.
        if (player_ == 0 || id != player_) {
            Fail("the Reply to CreatePlayer names player " + std::to_string(id) +
                 ", but PlayerCreated with yours = 1 named " + std::to_string(player_));
            return false;
        }
        if (root_ == 0) {
            Fail("the session has no channel to enter");
            return false;
        }
        stage_ = Stage::EnteringChannel;
        std::string request;
        wire::AppendRequest(request, kEnterChannelRequest, wire::RequestOp::AddPlayerToGroup, root_,
                            player_, {});
        Queue(request);
        return true;
    }
    if (requestId == kEnterChannelRequest && stage_ == Stage::EnteringChannel) {
        if (failed) {
            Fail("AddPlayerToGroup refused (" + ResultText(result) + ")");
            return false;
        }
        if (!inRoot_) {
            Fail("the Reply to AddPlayerToGroup came before its MemberAdded");
            return false;
        }
        stage_ = Stage::InChannel;
        // Stays true through leaving, which also ends the join timeout in OnTick.
        joined_ = true;
        return true;
    }
    return true;  // a reply to no request of ours is ignored
}

// True means the line was queued, not that it has reached the host. The backlog test looks at what
// is already unsent, so a line is still accepted at exactly 256 KiB and may go slightly past it.
bool WireParticipant::Send(std::string_view text) {
    if (fd_ < 0 || stage_ != Stage::InChannel || text.size() > wire::kMaxText ||
        output_.size() - outputSent_ > kMaxBacklog) {
        return false;
    }
    std::string frame;
    wire::AppendChatSend(frame, player_, root_, text);
    Queue(frame);
    Flush();
    UpdateInterest();
    // Flush may have hit a send error and closed the socket, in which case the line is lost and
    // the result is false.
    return fd_ >= 0;
}

void WireParticipant::Leave() {
    if (fd_ < 0 || stage_ == Stage::Leaving) {
        return;
    }
    Flush();
    if (fd_ < 0) {
        return;
    }
    // A FIN without close_notify, as Parlix's own peers leave; then read on until the host closes.
    stage_ = Stage::Leaving;
    // Closes the sending half only; the descriptor stays registered, so the host's remaining
    // frames and its own close still arrive through OnEvents.
    shutdown(fd_, SHUT_WR);
    // With output_ empty, later Flush calls have nothing to write to a socket whose sending side
    // is shut.
    output_.clear();
    outputSent_ = 0;
    UpdateInterest();
}

void WireParticipant::Queue(std::string_view bytes) {
    output_.append(bytes);
    wroteSinceTick_ = true;
}

void WireParticipant::Flush() {
    // The comparison relies on the declared order of Stage: before AwaitWelcome neither the
    // connection nor the TLS session can carry frames.
    while (fd_ >= 0 && stage_ > Stage::Securing && outputSent_ < output_.size()) {
        const long put = WriteSome(output_.data() + outputSent_, output_.size() - outputSent_);
        if (put <= 0) {
            break;
        }
        outputSent_ += static_cast<std::size_t>(put);
    }
    if (outputSent_ == output_.size()) {
        output_.clear();
        outputSent_ = 0;
    } else if (outputSent_ >= kReadChunk) {
        // What is left keeps its bytes; only its place moves (SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER).
        output_.erase(0, outputSent_);
        outputSent_ = 0;
    }
}

void WireParticipant::UpdateInterest() {
    if (fd_ < 0) {
        return;
    }
    // A socket with room is reported writable again and again, so EPOLLOUT is requested only while
    // connecting, while TLS waits to write or while output is unsent. EPOLLIN stays on throughout.
    const bool want = stage_ == Stage::Connecting || tlsWantsWrite_ ||
                      (stage_ != Stage::Leaving && outputSent_ < output_.size());
    if (want != wantWrite_) {
        loop_->Modify(fd_, EPOLLIN | (want ? EPOLLOUT : 0u));
        wantWrite_ = want;
    }
}

void WireParticipant::AcknowledgeReceived() {
    std::string ack;
    wire::AppendAck(ack, received_);
    Queue(ack);
    // The Ack carries the running total, not a difference, so one frame covers everything before
    // it; equal counters mean nothing is owed.
    acknowledged_ = received_;
}

void WireParticipant::OnTick(Nanos now) {
    if (fd_ < 0) {
        return;
    }
    if (!joined_ && stage_ != Stage::Leaving && now - attachedAt_ > kJoinTimeout) {
        Fail("the join did not end within 15 s");
        return;
    }
    // This also applies while leaving, so a host that neither sends nor closes after our FIN
    // cannot hold the connection open for good.
    if (now - lastReceived_ > kSilenceTimeout) {
        Fail("nothing came from the host for 15 s");
        return;
    }
    if (stage_ < Stage::AwaitWelcome || stage_ == Stage::Leaving) {
        return;  // the Hello must be the first frame; after the FIN nothing more goes out
    }
    // Reports what stayed below the threshold of 32, so a quiet session does not leave frames
    // unacknowledged. The Ack sets wroteSinceTick_ and thereby replaces a Heartbeat on this tick.
    if (received_ != acknowledged_) {
        AcknowledgeReceived();
        Flush();
        UpdateInterest();
    }
    // A Heartbeat when nothing went out since the last tick; it counts as written at the next.
    if (wroteSinceTick_) {
        wroteSinceTick_ = false;
        return;
    }
    std::string heartbeat;
    wire::AppendHeartbeat(heartbeat);
    Queue(heartbeat);
    Flush();
    UpdateInterest();
}

}  // namespace bench
