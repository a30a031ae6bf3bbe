/*
 * Plays one end of the session protocol over a real TCP socket, so that a test can send chosen
 * frames or raw bytes and examine the answers. A connection comes first (Connect, or Adopt for an
 * accepted socket), then Join or Resume, then requests and reads. Read cuts whole frames out of
 * buffer_, which Fill tops up from the channel while also sending heartbeats and acknowledgements
 * that fall due. Session frames are counted across connections, which is how Resume can say where
 * this peer stopped. A background thread may send too, so writes share sendMutex_.
 */
#include "tests/support/wire_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include "tests/support/deadline.h"
#include "tests/support/socket_address.h"

namespace parlix::test {

using namespace std::chrono_literals;

WirePeer::~WirePeer() {
    Close();
}

// The background thread is not carried over, and its lambda holds the old object's address: move a
// peer before KeepAliveInBackground, not after.
WirePeer::WirePeer(WirePeer&& other) noexcept
    : receiveBuffer(other.receiveBuffer),
      hostFingerprint(other.hostFingerprint),
      keepAlive(other.keepAlive),
      refuseReason(other.refuseReason),
      snapshot(std::move(other.snapshot)),
      events(std::move(other.events)),
      fd_(other.fd_),
      channel_(std::move(other.channel_)),
      closed_(other.closed_),
      buffer_(std::move(other.buffer_)),
      nextRequest_(other.nextRequest_),
      bytesSent_(other.bytesSent_.load()),
      bytesReceived_(other.bytesReceived_.load()),
      framesRead_(other.framesRead_),
      framesReported_(other.framesReported_),
      firstUnreported_(other.firstUnreported_),
      framesSent_(other.framesSent_.load()),
      rawBytes_(other.rawBytes_.load()) {
    acknowledge = other.acknowledge;
    showResumeFrames = other.showResumeFrames;
    ticket = other.ticket;
    hostReceived = other.hostReceived;
    // Ownership of the socket has passed on; without this the source's destructor would close the
    // descriptor the new object uses.
    other.fd_ = -1;
}

// Returns only once the thread has ended. A stop request wakes its idle wait at once, but a read
// in progress first runs to its own limit of 200 ms.
void WirePeer::StopKeepAlive() {
    if (keepAliveThread_.joinable()) {
        keepAliveThread_.request_stop();
        keepAliveThread_.join();
    }
}

// The order matters: the thread uses the channel, and the channel's TLS state refers to the
// descriptor, so the descriptor goes last. Calling it again does nothing, since fd_ is then -1.
void WirePeer::Close() {
    StopKeepAlive();
    channel_.Drop();
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = -1;
}

void WirePeer::Reset() {
    if (fd_ >= 0) {
        // Lingering for zero seconds makes the close in Close() drop unsent data and send a reset
        // instead of an orderly end of stream.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    Close();
}

// Ends only this peer's sending half, then waits for the host to close its own. The background
// thread stops first, so that no heartbeat of its own follows the end of stream.
bool WirePeer::LeaveInOrder(std::chrono::milliseconds wait) {
    StopKeepAlive();
    if (fd_ < 0 || shutdown(fd_, SHUT_WR) != 0) {
        return false;
    }
    keepAlive = false;  // nothing more may be sent
    return ClosedWithin(wait);
}

bool WirePeer::Connect(std::uint16_t port, const std::string& source, const std::string& host) {
    return ConnectBare(port, source, host) && StartTls();
}

bool WirePeer::StartTls() {
    return fd_ >= 0 && channel_.Connect(fd_, hostFingerprint, Clock::now() + kHandshakeWait);
}

// Takes ownership of `fd`: it stays open after a failed handshake too, until Close or the next
// connection.
bool WirePeer::Adopt(int fd, SSL_CTX* identity) {
    Close();
    fd_ = fd;
    closed_ = false;
    buffer_.clear();
    return fd_ >= 0 && channel_.Accept(fd_, identity, Clock::now() + kHandshakeWait);
}

// `source` and `host` must be of one address family, since the socket is made for the host's and
// then bound to the source. The frame counts are left alone here, for a Resume on the new
// connection. After a failure the socket stays in fd_ until the next Close.
bool WirePeer::ConnectBare(std::uint16_t port, const std::string& source, const std::string& host) {
    Close();
    SocketAddress from = Address(source, 0);
    SocketAddress to = Address(host, port);
    fd_ = socket(to.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before connecting, because TCP settles its window scaling in the opening handshake.
    if (receiveBuffer > 0) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (bind(fd_, from.Get(), from.size) != 0) {
        return false;
    }
    closed_ = false;
    buffer_.clear();
    if (connect(fd_, to.Get(), to.size) != 0) {
        return false;
    }
    // The channel makes the socket non-blocking, so it gets it only after the blocking connect has
    // finished.
    channel_.Bare(fd_);
    return true;
}

// With `discardInput` the thread is the connection's reader and updates the frame counts, so the
// test must not call Read meanwhile. Without it the thread only sends. It looks about every 200 ms
// whether a second has passed without a send, so a heartbeat leaves after roughly 1 to 1.2 s of
// silence.
void WirePeer::KeepAliveInBackground(bool discardInput) {
    keepAliveThread_ = std::jthread([this, discardInput](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any wake;
        std::vector<std::uint8_t> scratch(discardInput ? 1 << 16 : 0);
        std::vector<std::uint8_t> pending;  // a frame's start, cut at the end of a read
        while (!stop.stop_requested()) {
            if (discardInput) {
                long n = channel_.Read(scratch, Clock::now() + 200ms);
                if (n > 0) {
                    bytesReceived_ += static_cast<std::uint64_t>(n);
                    CountDiscarded({scratch.data(), static_cast<std::size_t>(n)}, pending);
                } else if (n == 0) {
                    break;  // the host closed: nothing more to send either
                }
                AcknowledgeIfDue(true);
            } else {
                std::unique_lock lock(m);
                wake.wait_for(lock, stop, 200ms, [] { return false; });  // ends at once on stop
            }
            bool due;
            {
                // lastSent_ is also written by sends on the test's thread. The lock is released
                // before Send, which takes it itself.
                std::lock_guard lock(sendMutex_);
                due = Clock::now() - lastSent_ >= 1s;
            }
            if (due && !stop.stop_requested()) {
                Send(wire::Heartbeat{});
            }
        }
    });
}

bool WirePeer::Send(const wire::Frame& frame) {
    if (!Write(wire::EncodeFrame(frame))) {
        return false;
    }
    if (wire::IsSessionFrame(wire::TypeOf(frame))) {
        ++framesSent_;
    }
    return true;
}

void WirePeer::CountDiscarded(std::span<const std::uint8_t> bytes,
                              std::vector<std::uint8_t>& pending) {
    // Only each frame's header and type byte are looked at, so that a peer that merely listens
    // acknowledges what it heard without decoding it.
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    // Needs one byte beyond the header, the type. The length counts what follows the 4-byte
    // header: with 20 bytes pending and a length of 10, the first frame ends at 14, and the 6
    // bytes left wait for the next read.
    while (pending.size() - at > wire::kFrameHeaderSize) {
        auto length = wire::DecodeFrameLength(
            std::span<const std::uint8_t, wire::kFrameHeaderSize>(pending.data() + at, 4));
        if (!length || pending.size() - at < wire::kFrameHeaderSize + *length) {
            break;
        }
        const auto type = static_cast<wire::FrameType>(pending[at + wire::kFrameHeaderSize]);
        // The old count is compared: at 40 read and 40 reported, the next frame starts the 200 ms
        // clock and makes it 41; the one after finds 41 against 40 and leaves the clock alone.
        if (wire::IsSessionFrame(type) && framesRead_++ == framesReported_) {
            firstUnreported_ = Clock::now();
        }
        at += wire::kFrameHeaderSize + *length;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    AcknowledgeIfDue(false);
}

// True when the frame is kept from Read's caller. Session frames are counted and passed on;
// tickets and acknowledgements are stored and hidden. With showResumeFrames those two are passed
// on but not stored, so Resume then has no new ticket to draw on.
bool WirePeer::Consumed(const wire::Frame& frame) {
    if (wire::IsSessionFrame(wire::TypeOf(frame))) {
        if (framesRead_++ == framesReported_) {
            firstUnreported_ = Clock::now();
        }
        AcknowledgeIfDue(false);
        return false;
    }
    if (showResumeFrames) {
        return false;
    }
    if (const auto* t = std::get_if<wire::ResumeTicket>(&frame)) {
        ticket = *t;
        return true;
    }
    if (const auto* ack = std::get_if<wire::Ack>(&frame)) {
        hostReceived = ack->received;
        return true;
    }
    return false;
}

// Due at 32 unreported frames (reported 40, read 72) or, with `now`, once the oldest unreported
// one is 200 ms old. After raw bytes none is sent, as it could land inside a frame the test sends
// in pieces.
void WirePeer::AcknowledgeIfDue(bool now) {
    if (!acknowledge || rawBytes_ || framesRead_ == framesReported_ || closed_) {
        return;
    }
    const bool due =
        framesRead_ - framesReported_ >= 32 || (now && Clock::now() - firstUnreported_ >= 200ms);
    if (!due) {
        return;
    }
    // Never waits for a host that does not read: what the socket does not take now goes before
    // whatever this peer writes next.
    const wire::Bytes ack = wire::EncodeFrame(wire::Frame{wire::Ack{framesRead_}});
    std::lock_guard lock(sendMutex_);
    // The acknowledgement carries the total, not a difference, so if nothing is taken now,
    // framesReported_ stays put and a later one covers the same frames.
    if (channel_.WriteNow(ack) > 0) {
        bytesSent_ += ack.size();
        lastSent_ = Clock::now();
        framesReported_ = framesRead_;
    }
}

bool WirePeer::SendBytes(std::span<const std::uint8_t> bytes) {
    rawBytes_ = true;
    return Write(bytes);
}

// Holds the lock for the whole write, so that a heartbeat from the background thread cannot land
// in the middle of a frame. bytesSent_ counts bytes before encryption.
bool WirePeer::Write(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(sendMutex_);
    if (!channel_.Write(bytes)) {
        return false;
    }
    bytesSent_ += bytes.size();
    lastSent_ = Clock::now();
    return true;
}

// The result may be less than the size given; the caller goes on from there. Over TLS it includes
// bytes the channel has kept to finish later, which must not be passed again.
std::size_t WirePeer::SendWithoutWaiting(std::span<const std::uint8_t> bytes) {
    rawBytes_ = true;
    std::lock_guard lock(sendMutex_);
    std::size_t n = channel_.WriteNow(bytes);
    bytesSent_ += n;
    if (n > 0) {
        lastSent_ = Clock::now();
    }
    return n;
}

// Adds one chunk to buffer_. False means either the deadline or the end of the connection, and
// closed_ tells which. A deadline already past still allows one read of what has arrived.
bool WirePeer::Fill(Clock::time_point deadline) {
    if (closed_ || fd_ < 0) {
        return false;
    }
    std::uint8_t chunk[16384];
    long n = -1;
    while (true) {
        if (keepAlive && !keepAliveThread_.joinable() && Clock::now() - lastSent_ >= 1s) {
            Send(wire::Heartbeat{});
        }
        AcknowledgeIfDue(true);
        // Waits in slices, to wake for whatever this peer owes: every 500 ms to check for a
        // heartbeat, and when the oldest unreported frame turns 200 ms old (one read 150 ms ago
        // leaves 50 ms).
        auto until = keepAlive ? std::min(deadline, Clock::now() + 500ms) : deadline;
        if (acknowledge && framesRead_ != framesReported_) {
            until = std::min(until, std::max(Clock::now(), firstUnreported_ + 200ms));
        }
        n = channel_.Read(chunk, until);
        if (n >= 0 || MillisecondsLeft(deadline) == 0) {
            break;
        }
    }
    if (n < 0) {
        return false;
    }
    if (n == 0) {
        closed_ = true;  // end of stream, reset, or TLS broken
        return false;
    }
    bytesReceived_ += static_cast<std::uint64_t>(n);
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    return true;
}

// Frames already buffered come out first, even after the host has closed. Hidden frames do not
// extend the deadline. An unreadable length stays in the buffer, so later calls fail as well,
// whereas a frame whose body does not decode has already been removed.
std::optional<Received> WirePeer::Read(std::chrono::milliseconds wait) {
    auto deadline = Clock::now() + wait;
    while (true) {
        if (buffer_.size() >= wire::kFrameHeaderSize) {
            auto length = wire::DecodeFrameLength(
                std::span<const std::uint8_t, wire::kFrameHeaderSize>(buffer_.data(), 4));
            if (!length) {
                return std::nullopt;
            }
            if (buffer_.size() >= 4 + *length) {
                auto body = std::make_shared<wire::Bytes>(buffer_.begin() + 4,
                                                          buffer_.begin() + 4 + *length);
                buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + *length);
                auto frame = wire::DecodeFrame(*body);
                if (!frame) {
                    return std::nullopt;
                }
                if (Consumed(*frame)) {
                    continue;
                }
                return Received{body, *frame};
            }
        }
        if (!Fill(deadline)) {
            return std::nullopt;
        }
    }
}

// Throws away what arrives without counting its frames, so framesRead_ does not include them.
bool WirePeer::ClosedWithin(std::chrono::milliseconds wait) {
    auto deadline = Clock::now() + wait;
    while (!closed_) {
        buffer_.clear();
        if (!Fill(deadline) && !closed_) {
            return false;
        }
    }
    return true;
}

JoinOutcome WirePeer::Join(const GUID& instance, const GUID& application, std::uint16_t version) {
    snapshot.clear();
    if (!Send(wire::Hello{version, application, instance})) {
        return JoinOutcome::Closed;
    }
    // The wait applies to each frame, not to the whole snapshot. Closed therefore also stands for
    // a host that went silent or sent something undecodable.
    while (auto f = Read(kReplyWait)) {
        if (f->Type() == wire::FrameType::Heartbeat) {
            continue;
        }
        if (auto* refuse = f->As<wire::Refuse>()) {
            refuseReason = refuse->reason;
            return JoinOutcome::Refused;
        }
        snapshot.push_back(*f);
        if (f->Type() == wire::FrameType::SnapshotEnd) {
            return JoinOutcome::Joined;
        }
    }
    return JoinOutcome::Closed;
}

std::optional<wire::Reply> WirePeer::Ask(wire::RequestOp op, DPID group, DPID player,
                                         std::string_view text, std::chrono::milliseconds wait) {
    std::uint32_t id = nextRequest_++;
    if (!Send(wire::Request{id, op, group, player, text})) {
        return std::nullopt;
    }
    return AwaitReply(id, wait);
}

// Sends the request with the id the test chose, and so accepts the first reply whatever its id.
std::optional<wire::Reply> WirePeer::Ask(const wire::Request& request,
                                         std::chrono::milliseconds wait) {
    if (!Send(request)) {
        return std::nullopt;
    }
    return AwaitReply(std::nullopt, wait);
}

// One deadline covers all the reads. Frames that arrive before the reply are put in `events` for
// the test, including replies to other ids: waiting for 7, a reply to 6 lands there. Heartbeats
// are dropped.
std::optional<wire::Reply> WirePeer::AwaitReply(std::optional<std::uint32_t> id,
                                                std::chrono::milliseconds wait) {
    auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
        auto f =
            Read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!f) {
            return std::nullopt;
        }
        if (auto* reply = f->As<wire::Reply>(); reply && (!id || reply->requestId == *id)) {
            return *reply;
        }
        if (f->Type() != wire::FrameType::Heartbeat) {
            events.push_back(*f);
        }
    }
    return std::nullopt;
}

// Goes out on a fresh connection in place of Join. Unless the test passes its own values, it uses
// the stored ticket's secret and the number of session frames read so far. A first answer other
// than Resumed, heartbeats and hidden frames aside, counts as failure.
std::optional<wire::Resumed> WirePeer::Resume(const GUID& instance,
                                              std::optional<wire::ResumeSecret> secret,
                                              std::optional<std::uint64_t> received,
                                              const GUID& application, std::uint16_t version) {
    wire::Resume resume;
    resume.version = version;
    resume.application = application;
    resume.instance = instance;
    resume.secret = secret ? *secret : (ticket ? ticket->secret : wire::ResumeSecret{});
    resume.received = received ? *received : framesRead_;
    if (!Send(wire::Frame{resume})) {
        return std::nullopt;
    }
    while (auto f = Read(kReplyWait)) {
        if (f->Type() == wire::FrameType::Heartbeat) {
            continue;
        }
        if (auto* refuse = f->As<wire::Refuse>()) {
            refuseReason = refuse->reason;
            return std::nullopt;
        }
        if (auto* resumed = f->As<wire::Resumed>()) {
            // The host has just been told this count, so reading goes on from it with nothing left
            // to acknowledge: 57 read and 40 reported become 57 and 57.
            framesRead_ = resume.received;
            framesReported_ = resume.received;
            if (ticket) {
                // The next Resume must offer the secret from this answer, not the one just used.
                ticket->secret = resumed->secret;
            }
            return *resumed;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Returns 0 for every failure alike: a join refused or cut off, no reply in time, or a result
// other than DP_OK.
DPID WirePeer::JoinAsPlayer(const GUID& instance, std::string_view name) {
    if (Join(instance) != JoinOutcome::Joined) {
        return 0;
    }
    auto reply = Ask(wire::RequestOp::CreatePlayer, 0, 0, name);
    return reply && reply->result == DP_OK ? reply->id : 0;
}

}  // namespace parlix::test
