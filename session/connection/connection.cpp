#include "session/connection/connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <sys/uio.h>

#include <array>

#include "session/connection/liveness_sweep.h"
#include "session/tls/plaintext_benchmark.h"

namespace parlix::session {
namespace {
// A connection starts with room for one largest frame, so that a socket that never becomes a
// busy participant costs little; a read that fills the buffer doubles it, up to the maximum.
constexpr std::size_t kInitialReadBuffer = wire::kFrameHeaderSize + wire::kMaxFrameBody;
constexpr std::size_t kMaxReadBuffer = 64 * 1024;
// One TLS record holds at most this much: a write gathers frames up to it, never across it, so
// that each round is exactly one record and one system call.
constexpr std::size_t kMaxRecordBytes = 16 * 1024;
// An unencrypted write gathers at most this many frames (iovecs) in one call.
constexpr std::size_t kMaxGathered = 64;
// A busy reader reads this many times, then lets the others have their turn; within a turn TLS
// takes at most so many records and bytes from the socket, and so many frames are handled. A
// participant's input is a few frames a second: a turn this size is a burst of it.
constexpr int kReadsPerTurn = 16;
constexpr unsigned kRecordsPerTurn = 16;
constexpr std::size_t kBytesPerTurn = 64 * 1024;
constexpr unsigned kFramesPerTurn = 64;
// Input held by its pacer resumes once this much of it is allowed (or its whole burst, when that
// is less), not at each unit.
constexpr double kInputResumeUnits = 32;
constexpr std::uint8_t kTlsHandshakeRecord = 0x16;

// The frames of a record are gathered into one buffer per network thread (OpenSSL encrypts from
// contiguous bytes), so that no connection keeps a write buffer of its own: a record begun and
// not finished is gathered again, from the same frames, when the socket takes more.
std::array<std::uint8_t, kMaxRecordBytes>& RecordStage() {
    thread_local std::array<std::uint8_t, kMaxRecordBytes> stage;
    return stage;
}
}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::size_t backlogLimit, Security security)
    : socket_(std::move(socket)),
      security_(std::move(security)),
      resume_(socket_.get_executor()),
      backlogLimit_(backlogLimit),
      readBuffer_(kInitialReadBuffer),
      inputResume_(socket_.get_executor()) {
    asio::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

Connection::~Connection() {
    if (sweepIndex_ != kNotWatched) {
        Sweep().Unwatch(*this);
    }
}

LivenessSweep& Connection::Sweep() {
    return asio::use_service<LivenessSweep>(
        asio::query(socket_.get_executor(), asio::execution::context));
}

void Connection::Start(Handler* handler) {
    handler_ = handler;
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    open_ = true;
    lastReceived_ = std::chrono::steady_clock::now();
    Handshake();
}

void Connection::Handshake() {
    if (PlaintextBenchmarkBuild()) {
        Begin();
        return;
    }
    if (security_.end == Security::End::Joiner) {
        StartTls();
        return;
    }
    SniffFirstByte();
}

void Connection::SniffFirstByte() {
    // A TLS connection opens with a handshake record (0x16). A joiner of the unencrypted
    // version opens with a frame's length, whose first byte is never 0x16 for a Hello: it gets
    // its refusal in frames it can read.
    socket_.async_wait(
        asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
            if (!self->open_) {
                return;
            }
            if (ec) {
                self->Close("TLS handshake failed: " + ec.message());
                return;
            }
            std::uint8_t first = 0;
            ssize_t n = ::recv(self->socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                self->SniffFirstByte();
                return;
            }
            if (n <= 0) {
                self->Close(n == 0 ? "closed before the TLS handshake"
                                   : "TLS handshake failed: " + std::string(std::strerror(errno)));
                return;
            }
            if (first == kTlsHandshakeRecord) {
                self->StartTls();
            } else {
                self->Begin();  // unencrypted: the handler refuses it
            }
        });
}

int Connection::HandshakeProgress() {
    if (handshakeDone_) {
        return 2;
    }
    if (!firstByteSeen_ && !tls_ && open_) {
        std::uint8_t first = 0;
        firstByteSeen_ = ::recv(socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }
    return firstByteSeen_ || tls_ ? 1 : 0;
}

void Connection::StartTls() {
    bool joiner = security_.end == Security::End::Joiner;
    tls_ = std::make_unique<TlsSession>(
        security_.context->native_handle(), socket_.native_handle(),
        joiner ? TlsSession::End::Joiner : TlsSession::End::Host,
        joiner ? std::optional<Fingerprint>(security_.expected) : std::nullopt);
    RunHandshake();
}

void Connection::RunHandshake() {
    if (!open_) {
        return;
    }
    tls_->NewTurn(kRecordsPerTurn, kBytesPerTurn);
    TlsResult r = tls_->Handshake();
    if (!ChargeTls()) {
        return;
    }
    switch (r.status) {
        case TlsStatus::Done:
            Begin();
            return;
        case TlsStatus::WantRead:
            if (tls_->TurnSpent()) {
                // Everyone else's turn first (a handshake cut into many tiny records).
                asio::post(socket_.get_executor(),
                           [self = shared_from_this()] { self->RunHandshake(); });
                return;
            }
            [[fallthrough]];
        case TlsStatus::WantWrite:
            AwaitSocket(r.status, Handshaking);
            return;
        default:
            Close(HandshakeFailure(r));
            return;
    }
}

void Connection::AwaitSocket(TlsStatus want, Step step) {
    bool readable = want == TlsStatus::WantRead;
    auto what = readable ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    unsigned& steps = readable ? onReadable_ : onWritable_;
    bool armed = steps != 0;
    steps |= step;
    if (armed) {
        return;
    }
    socket_.async_wait(what, [self = shared_from_this(), &steps](const asio::error_code& ec) {
        unsigned ready = std::exchange(steps, 0u);
        if (!self->open_ || ec == asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            self->Close(ec.message());
            return;
        }
        if (ready & Handshaking) {
            self->RunHandshake();
        }
        if (ready & Reading) {
            self->BeginTurn();
            self->ReadMore();
        }
        if (ready & Writing) {
            self->WriteMore();
        }
    });
}

std::string Connection::HandshakeFailure(const TlsResult& result) const {
    const auto& presented = tls_->Presented();
    if (presented && *presented != security_.expected) {
        return "the host's certificate has fingerprint " + FingerprintHex(*presented) +
               ", not the " + FingerprintHex(security_.expected) +
               " its search reported (another host took the connection)";
    }
    if (result.status == TlsStatus::Ended) {
        return "TLS handshake failed: the other end closed the connection (it may speak an "
               "older, unencrypted protocol version)";
    }
    if (result.status == TlsStatus::Reset) {
        return "TLS handshake failed: the connection was reset";
    }
    return "TLS handshake failed: " + tls_->Error();
}

void Connection::Begin() {
    handshakeDone_ = true;
    lastReceived_ = std::chrono::steady_clock::now();
    BeginTurn();
    ReadMore();
    if (!open_) {
        return;
    }
    lastSent_ = lastReceived_;
    Sweep().Watch(*this, lastSent_ + kHeartbeatInterval);
    WriteMore();
}

void Connection::CountBacklogIn(BacklogTotal* total) {
    backlogTotal_ = total;
    PublishBacklog();
}

void Connection::CountInTotal() {
    std::size_t now = backlogBytes_ + writeQueue_.size() * kQueuedFrameCost;
    backlogTotal_->bytes = backlogTotal_->bytes - countedInTotal_ + now;
    bool grew = now > countedInTotal_;
    countedInTotal_ = now;
    if (grew && backlogTotal_->limit != 0 && backlogTotal_->bytes > backlogTotal_->limit &&
        !backlogTotal_->overPosted && backlogTotal_->over) {
        // Not from inside a write to this connection (often from inside a fan-out): the host
        // picks whom to drop once the handler that queued this has returned.
        backlogTotal_->overPosted = true;
        asio::post(socket_.get_executor(), [total = backlogTotal_] {
            total->overPosted = false;
            total->over();
        });
    }
}

void Connection::SetBacklogGauge(std::shared_ptr<std::atomic<std::size_t>> gauge) {
    backlogGauge_ = std::move(gauge);
    PublishBacklog();
}

bool Connection::Queue(wire::SharedBytes frame) {
    if (!open_ || closing_ || sendEnded_) {
        return false;
    }
    backlogBytes_ += frame->size();
    writeQueue_.push_back(std::move(frame));
    PublishBacklog();
    if (backlogBytes_ - uncappedBytes_ > backlogLimit_) {
        Close("backlog over the cap (peer not reading)");
        return false;
    }
    return !std::exchange(waitingFrames_, true);
}

void Connection::SendFirst(wire::SharedBytes bytes) {
    if (!open_ || closing_ || sendEnded_) {
        return;
    }
    uncappedBytes_ += bytes->size();
    Send(std::move(bytes));
}

void Connection::Send(wire::SharedBytes frame) {
    if (!open_ || closing_ || sendEnded_) {
        return;
    }
    backlogBytes_ += frame->size();
    writeQueue_.push_back(std::move(frame));
    PublishBacklog();
    if (backlogBytes_ - uncappedBytes_ > backlogLimit_) {
        Close("backlog over the cap (peer not reading)");
        return;
    }
    Flush();
}

void Connection::Flush() {
    if (!open_ || writeQueue_.empty()) {
        return;
    }
    // Written once the handlers already waiting have run: what they add for this connection
    // (the announcements of a burst of joins, many lines) goes out in the same write, which
    // through TLS is one record.
    if (Awaiting(Writing) || flushPosted_) {
        return;
    }
    flushPosted_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->flushPosted_ = false;
        self->WriteMore();
    });
}

void Connection::HoldFrame(std::chrono::steady_clock::duration delay) {
    holdAsked_ = true;
    holdFor_ = delay;
}

void Connection::ReadMore() {
    if (inReadLoop_) {
        return;
    }
    inReadLoop_ = true;
    auto self = shared_from_this();  // a handler may drop the last owner meanwhile
    ReadLoop();
    inReadLoop_ = false;
}

void Connection::BeginTurn() {
    turnFrames_ = 0;
    if (tls_) {
        tls_->NewTurn(kRecordsPerTurn, kBytesPerTurn);
    }
}

void Connection::PostTurn() {
    if (readPosted_) {
        return;
    }
    readPosted_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->readPosted_ = false;
        self->NextTurn();
    });
}

void Connection::NextTurn() {
    if (!open_) {
        return;
    }
    auto self = shared_from_this();
    BeginTurn();
    if (!paused_ && !inputHeld_) {
        ParseBuffered();
    }
    ReadMore();
}

bool Connection::InputOwed() {
    if (inputHeld_) {
        return true;
    }
    Pacer* pacer = handler_ ? handler_->InputPacer() : nullptr;
    if (!pacer || pacer->WaitFor(1).count() <= 0) {
        return false;
    }
    inputHeld_ = true;
    handler_->OnInputHeld();
    inputResume_.expires_after(pacer->WaitFor(std::min(kInputResumeUnits, pacer->Burst())));
    inputResume_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec || !self->open_) {
            return;
        }
        self->inputHeld_ = false;
        self->lastReceived_ = std::chrono::steady_clock::now();
        self->NextTurn();
    });
    return true;
}

bool Connection::ChargeTls() {
    double weight = tls_->TakeRecordWeight();
    if (Pacer* pacer = handler_ && weight > 0 ? handler_->InputPacer() : nullptr) {
        pacer->Take(weight);
    }
    if (unsigned updates = tls_->TakeKeyUpdates(); updates > 0) {
        bool over = keyUpdates_.WaitFor(updates).count() > 0;
        keyUpdates_.Take(updates);
        if (over) {
            Close(std::string(kTooManyKeyUpdates));
            return false;
        }
    }
    return open_;
}

void Connection::ReadLoop() {
    // One more read when OpenSSL stopped with bytes in hand: they may be a whole record, which no
    // readiness of the socket would bring back. Once per progress, so that the next record's
    // header alone (its body still to come) costs one call, not a spin.
    bool retried = false;
    for (int reads = 0;; ++reads) {
        if (!open_ || Awaiting(Reading) || readPosted_ || inputHeld_ || closing_ || peerEnded_ ||
            !handshakeDone_) {
            return;
        }
        if (reads == kReadsPerTurn) {
            // Everyone else's turn first; this one comes back after them.
            PostTurn();
            return;
        }
        if (InputOwed()) {
            return;
        }
        if (readStart_ > 0) {  // keep the partial (or held) frame at the front
            std::memmove(readBuffer_.data(), readBuffer_.data() + readStart_,
                         readFill_ - readStart_);
            readFill_ -= readStart_;
            readStart_ = 0;
        }
        if (readFill_ == readBuffer_.size()) {
            // Held frames fill it; otherwise it cannot happen, as every frame fits twice. While
            // held, the heartbeat looks at the socket instead.
            if (!paused_) {
                Close("read buffer full");
            }
            return;
        }
        TlsResult r;
        ReadOnce(r);
        if (tls_ && !ChargeTls()) {
            return;
        }
        switch (r.status) {
            case TlsStatus::Done:
                lastReceived_ = std::chrono::steady_clock::now();
                retried = false;
                readFill_ += r.bytes;
                if (readFill_ == readBuffer_.size() && readBuffer_.size() < kMaxReadBuffer) {
                    readBuffer_.resize(std::min(kMaxReadBuffer, 2 * readBuffer_.size()));
                }
                if (!paused_) {
                    ParseBuffered();
                }
                continue;
            case TlsStatus::WantRead:
                if (tls_ && tls_->TurnSpent()) {
                    PostTurn();
                    return;
                }
                if (tls_ && !retried && tls_->HasPending()) {
                    retried = true;
                    continue;
                }
                [[fallthrough]];
            case TlsStatus::WantWrite:
                AwaitSocket(r.status, Reading);
                return;
            case TlsStatus::Ended:
                // A peer that leaves ends TCP without TLS's close_notify: frames carry their own
                // lengths, so a cut cannot change one, only end the connection. Frames it sent
                // before it left are still handled, in order, even when held.
                peerEnded_ = true;
                if (!paused_) {
                    ParseBuffered();
                }
                return;
            case TlsStatus::Reset:
                Fail("connection reset by peer");
                return;
            case TlsStatus::Failed:
                Fail(tls_ ? tls_->Error() : plainError_);
                return;
        }
    }
}

void Connection::ReadOnce(TlsResult& result) {
    std::span<std::uint8_t> room(readBuffer_.data() + readFill_, readBuffer_.size() - readFill_);
    if (tls_) {
        result = tls_->Read(room);
        return;
    }
    for (;;) {
        ssize_t n = ::recv(socket_.native_handle(), room.data(), room.size(), 0);
        if (n > 0) {
            result = {TlsStatus::Done, static_cast<std::size_t>(n)};
        } else if (n == 0) {
            result = {TlsStatus::Ended, 0};
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            result = {TlsStatus::WantRead, 0};
        } else if (errno == ECONNRESET) {
            result = {TlsStatus::Reset, 0};
        } else {
            result = {TlsStatus::Failed, 0};
            plainError_ = std::strerror(errno);
        }
        return;
    }
}

void Connection::ParseBuffered() {
    while (open_ && !paused_ && !closing_ && !inputHeld_) {
        if (turnFrames_ == kFramesPerTurn) {
            PostTurn();
            return;
        }
        std::size_t available = readFill_ - readStart_;
        const std::uint8_t* at = readBuffer_.data() + readStart_;
        std::optional<std::uint32_t> length;
        if (available >= wire::kFrameHeaderSize) {
            length = wire::DecodeFrameLength(
                std::span<const std::uint8_t, wire::kFrameHeaderSize>(at, wire::kFrameHeaderSize));
            if (!length) {
                Close("frame length outside the cap");
                return;
            }
        }
        if (!length || available < wire::kFrameHeaderSize + *length) {
            // Everything whole has been handled: a peer that left is gone now.
            if (peerEnded_) {
                Close(std::string(kClosedByPeer));
            }
            return;
        }
        if (InputOwed()) {
            return;
        }
        auto frame = wire::DecodeFrame({at + wire::kFrameHeaderSize, *length});
        if (!frame) {
            Close("malformed frame");
            return;
        }
        holdAsked_ = false;
        if (!handler_->OnFrame(*this, *frame)) {
            if (open_) {
                Close("frame out of protocol");
            }
            return;
        }
        if (holdAsked_) {
            Hold();
            return;
        }
        readStart_ += wire::kFrameHeaderSize + *length;
        ++turnFrames_;
        if (Pacer* pacer = handler_ ? handler_->InputPacer() : nullptr) {
            pacer->Take(1);
        }
    }
}

void Connection::Hold() {
    holdAsked_ = false;
    if (!open_) {
        return;
    }
    paused_ = true;
    resume_.expires_after(holdFor_);
    resume_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec || !self->open_) {
            return;
        }
        self->paused_ = false;
        self->lastReceived_ = std::chrono::steady_clock::now();
        self->NextTurn();
    });
}

void Connection::WriteMore() {
    if (Awaiting(Writing) || !open_ || !handshakeDone_ || sendEnded_) {
        return;
    }
    waitingFrames_ = false;
    while (!writeQueue_.empty()) {
        lastSent_ = std::chrono::steady_clock::now();
        WriteOutcome step = tls_ ? WriteRecord() : WriteGathered();
        if (step != WriteOutcome::Progress) {
            return;  // a wait is armed, or the connection has ended
        }
    }
    if (closing_) {
        if (leaving_) {
            EndSending();
        } else {
            Finish();
        }
    }
}

Connection::WriteOutcome Connection::WriteRecord() {
    // Frames whole, up to one record (a frame is at most 1 032 bytes, a record 16 KiB), so that
    // a frame is split only when it is larger than what is left (a snapshot's bytes).
    std::size_t take = recordBytes_;
    if (take == 0) {
        std::size_t skip = frontWritten_;
        for (const auto& item : writeQueue_) {
            std::size_t size = item->size() - skip;
            skip = 0;
            if (take + size <= kMaxRecordBytes) {
                take += size;
                continue;
            }
            if (take == 0 || size > kMaxRecordBytes) {
                take = kMaxRecordBytes;
            }
            break;
        }
    }
    auto& stage = RecordStage();
    std::size_t at = 0;
    std::size_t skip = frontWritten_;
    for (auto it = writeQueue_.begin(); at < take; ++it) {
        std::size_t part = std::min((*it)->size() - skip, take - at);
        std::memcpy(stage.data() + at, (*it)->data() + skip, part);
        at += part;
        skip = 0;
    }
    TlsResult r = tls_->Write({stage.data(), take});
    switch (r.status) {
        case TlsStatus::Done:
            recordBytes_ = 0;
            Consume(take);
            return WriteOutcome::Progress;
        case TlsStatus::WantRead:
        case TlsStatus::WantWrite:
            recordBytes_ = take;
            AwaitSocket(r.status, Writing);
            return WriteOutcome::Wait;
        case TlsStatus::Ended:
        case TlsStatus::Reset:
            WriteFailed("connection reset by peer");
            return WriteOutcome::Failed;
        case TlsStatus::Failed:
            WriteFailed(tls_->Error());
            return WriteOutcome::Failed;
    }
    return WriteOutcome::Failed;
}

Connection::WriteOutcome Connection::WriteGathered() {
    std::array<iovec, kMaxGathered> parts{};
    std::size_t count = 0;
    std::size_t skip = frontWritten_;
    for (const auto& frame : writeQueue_) {
        if (count == parts.size()) {
            break;
        }
        parts[count].iov_base = const_cast<std::uint8_t*>(frame->data()) + skip;
        parts[count].iov_len = frame->size() - skip;
        skip = 0;
        ++count;
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    for (;;) {
        ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL);
        if (n >= 0) {
            Consume(static_cast<std::size_t>(n));
            return WriteOutcome::Progress;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            AwaitSocket(TlsStatus::WantWrite, Writing);
            return WriteOutcome::Wait;
        }
        WriteFailed(errno == EPIPE || errno == ECONNRESET ? "connection reset by peer"
                                                          : std::strerror(errno));
        return WriteOutcome::Failed;
    }
}

void Connection::Consume(std::size_t bytes) {
    backlogBytes_ -= bytes;
    // What went first is written first.
    uncappedBytes_ -= std::min(uncappedBytes_, bytes);
    while (bytes > 0) {
        std::size_t rest = writeQueue_.front()->size() - frontWritten_;
        if (bytes < rest) {
            frontWritten_ += bytes;
            break;
        }
        bytes -= rest;
        frontWritten_ = 0;
        writeQueue_.pop_front();
    }
    PublishBacklog();
}

void Connection::WriteFailed(const std::string& why) {
    if (peerEnded_ && !closing_) {
        // It left in order and then gave up reading: what it sent before it left is still
        // handled, and the leave stays a leave.
        sendEnded_ = true;
        writeQueue_.clear();
        frontWritten_ = 0;
        recordBytes_ = 0;
        backlogBytes_ = 0;
        uncappedBytes_ = 0;
        PublishBacklog();
        if (!paused_) {
            ParseBuffered();
        }
        return;
    }
    closing_ = false;
    Fail(why);
}

std::optional<std::chrono::steady_clock::time_point> Connection::CheckLiveness(
    std::chrono::steady_clock::time_point now) {
    if (!open_) {
        return std::nullopt;
    }
    // While we hold its input back (pacing) the peer is not silent: its heartbeats wait in our
    // buffer or its socket. But with the buffer full nothing is read, so a close or a reset would
    // go unseen until the hold ends: look at the socket instead.
    bool held = paused_ || inputHeld_;
    if (held) {
        if (!Awaiting(Reading) && !peerEnded_ && !PeerStillThere()) {
            Fail("connection reset by peer");
            return std::nullopt;
        }
    } else if (now - lastReceived_ > kSilenceTimeout) {
        Fail("silent past the heartbeat time-out (" +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(now - lastReceived_).count()) +
             " s)");
        return std::nullopt;
    }
    if (!closing_ && now - lastSent_ >= kHeartbeatInterval) {
        Send(wire::Heartbeat{});
        lastSent_ = now;
    }
    if (!open_) {
        return std::nullopt;
    }
    auto heartbeatDue = lastSent_ + kHeartbeatInterval;
    auto silenceDue = held ? now + kHeartbeatInterval
                           : lastReceived_ + kSilenceTimeout + std::chrono::milliseconds{1};
    return std::min(heartbeatDue, silenceDue);
}

bool Connection::PeerStillThere() {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return false;
    }
    // An orderly close (CLOSE_WAIT) is read in its turn; a reset ends the connection at once.
    return info.tcpi_state != TCP_CLOSE;
}

void Connection::Detach() {
    handler_ = nullptr;
}

void Connection::Close(const std::string& why, bool flush) {
    if (!open_) {
        return;
    }
    if (flush && !writeQueue_.empty()) {
        if (!closing_) {
            closing_ = true;
            closeReason_ = why;
        }
        return;
    }
    closeReason_ = why;
    Finish();
}

void Connection::Fail(const std::string& why) {
    if (open_) {
        linkFailed_ = true;
    }
    Close(why);
}

void Connection::Leave() {
    if (!open_ || leaving_) {
        return;
    }
    leaving_ = true;
    if (!writeQueue_.empty()) {
        closing_ = true;
        closeReason_ = "left";
        return;
    }
    EndSending();
}

void Connection::EndSending() {
    closing_ = false;
    sendEnded_ = true;
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        Close("left");
        return;
    }
    BeginTurn();
    ReadMore();
}

void Connection::Finish() {
    if (!open_) {
        return;
    }
    open_ = false;
    if (sweepIndex_ != kNotWatched) {
        Sweep().Unwatch(*this);
    }
    asio::error_code ec;
    if (linkFailed_) {
        // Aborted, not closed in order: a FIN that still gets out (from an address just removed,
        // over a link that came back) would tell the other end that this one left, and a place
        // kept for a failed link would end as a departure.
        socket_.set_option(asio::socket_base::linger(true, 0), ec);
    } else {
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
    socket_.close(ec);
    resume_.cancel();
    inputResume_.cancel();
    writeQueue_.clear();
    frontWritten_ = 0;
    recordBytes_ = 0;
    backlogBytes_ = 0;
    uncappedBytes_ = 0;
    PublishBacklog();
    backlogTotal_ = nullptr;
    Handler* h = handler_;
    handler_ = nullptr;
    if (h) {
        h->OnClosed(*this, closeReason_);
    }
}

}  // namespace parlix::session
