// A participant written by hand on a bare socket, for the tests that send the host what the
// service itself never would: exactly the bytes a test chooses (hostile, malformed, slow, forged,
// out of order), inside TLS as every joiner must, or bare, for the bytes before any TLS. It reads
// frames with bounded waits, and can bind any 127.x.y.z source address (or, inside a namespace of
// the test's own, any IPv6 address there), so that tests look like many machines. It counts the
// bytes it sends and receives. Like a real participant it acknowledges the host's session frames
// it reads (every 32, or 200 ms after the first unacknowledged), and keeps the host's resume
// ticket and Acks aside rather than handing them to the test; both can be turned off. Its counts
// outlive a connection, so that a test can resume on a new one. One thread per object (but see
// KeepAliveInBackground).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "session/wire/wire.h"
#include "tests/support/application_guid.h"
#include "tests/support/tls_channel.h"

namespace parlix::test {

// A frame read from the host; `frame`'s texts view into `body`, which it shares.
struct Received {
    std::shared_ptr<const wire::Bytes> body;
    wire::Frame frame;
    wire::FrameType Type() const { return wire::TypeOf(frame); }
    template <typename T>
    const T* As() const {
        return std::get_if<T>(&frame);
    }
};

// What the host said to a Hello.
enum class JoinOutcome { Joined, Refused, Closed };

class WirePeer {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kHandshakeWait{10000};
    // How long Join waits for each frame of the join, and Ask for its reply.
    static constexpr std::chrono::milliseconds kReplyWait{5000};

    WirePeer() = default;
    ~WirePeer();
    WirePeer(const WirePeer&) = delete;
    WirePeer& operator=(const WirePeer&) = delete;
    WirePeer(WirePeer&& other) noexcept;

    // Set before connecting: a small receive buffer makes a peer that stops reading fill up
    // quickly.
    int receiveBuffer = 0;
    // Set before connecting: the fingerprint the host's certificate must have (its discovery
    // answer's); unset, any certificate is taken (for tests about what comes inside).
    std::optional<session::Fingerprint> hostFingerprint;
    // While waiting to read, a heartbeat goes out every second, as the service's own peers do;
    // false makes a peer that only ever sends what the test sends (say, an idle connection, or
    // bytes before any TLS that must stay exactly the test's).
    bool keepAlive = true;
    // Acknowledges the session frames it reads; false makes a peer that never does (the host
    // then keeps nothing for it past the backlog limit). A peer that has sent bytes of the
    // test's own (SendBytes, SendWithoutWaiting, Seal) never acknowledges again: an Ack must not
    // come between the bytes of a frame the test cut.
    bool acknowledge = true;
    // Hands ResumeTicket and Ack frames to the test like any other, instead of keeping them in
    // `ticket` and `hostReceived`.
    bool showResumeFrames = false;
    // The host's ticket, once read (the latest one: a Resumed replaces its secret).
    std::optional<wire::ResumeTicket> ticket;
    // What the host's last Ack said: how many of this peer's session frames it handled.
    std::uint64_t hostReceived = 0;

    // Connects to `host`:port from `source` (port 0), IPv4 or IPv6 addresses, and runs TLS's
    // handshake. Blocking (the handshake within kHandshakeWait); false when either fails.
    bool Connect(std::uint16_t port, const std::string& source = "127.0.0.1",
                 const std::string& host = "127.0.0.1");
    // The connection alone: nothing goes out until the test sends it, bare (or after StartTls).
    bool ConnectBare(std::uint16_t port, const std::string& source = "127.0.0.1",
                     const std::string& host = "127.0.0.1");
    // TLS's handshake on a connection made bare; false when it fails.
    bool StartTls();
    // Takes over a connected socket (a host's end, accepted by a test) and runs the host's side
    // of the handshake with `identity` (a host identity's server context); false when it fails.
    bool Adopt(int fd, SSL_CTX* identity);

    bool SendBytes(std::span<const std::uint8_t> bytes);
    bool Send(const wire::Frame& frame);
    // As much of `bytes` as the connection takes without waiting; how much (see
    // TlsChannel::WriteNow).
    std::size_t SendWithoutWaiting(std::span<const std::uint8_t> bytes);
    // A TLS key update (see TlsChannel::UpdateKeys).
    bool UpdateKeys(bool requestPeer) { return channel_.UpdateKeys(requestPeer); }
    // Records made and not sent (see TlsChannel::Seal): the test sends them on Fd() itself.
    std::vector<std::uint8_t> Seal(std::span<const std::uint8_t> bytes, std::size_t recordSize) {
        rawBytes_ = true;
        return channel_.Seal(bytes, recordSize);
    }

    // The next frame within `wait`; nothing on time-out, close or a frame this side cannot read.
    std::optional<Received> Read(std::chrono::milliseconds wait);
    // Reads and discards until the host closes (true) or `wait` passes (false).
    bool ClosedWithin(std::chrono::milliseconds wait);
    bool IsClosed() const { return closed_; }

    // Hello with `instance`; on Joined the snapshot frames are in `snapshot`, on Refused the
    // reason is in `refuseReason`.
    JoinOutcome Join(const GUID& instance, const GUID& application = kApp,
                     std::uint16_t version = wire::kVersion);
    wire::RefuseReason refuseReason = wire::RefuseReason::Busy;
    std::vector<Received> snapshot;

    // Sends a request numbered by this peer and waits for the reply to it; the announcements
    // read meanwhile go to `events`.
    std::optional<wire::Reply> Ask(wire::RequestOp op, DPID group = 0, DPID player = 0,
                                   std::string_view text = {},
                                   std::chrono::milliseconds wait = kReplyWait);
    // Sends `request` as it is, numbered by the test, and returns the first reply that comes
    // back, whichever request it answers, so that the test can check its number; the
    // announcements read meanwhile go to `events`.
    std::optional<wire::Reply> Ask(const wire::Request& request,
                                   std::chrono::milliseconds wait = kReplyWait);
    // Joins and creates one player named `name`; its id, or 0.
    DPID JoinAsPlayer(const GUID& instance, std::string_view name);
    std::vector<Received> events;

    // Sends a Resume with the ticket's secret (or `secret`) and this peer's count of the host's
    // frames (or `received`), on a connection made for it, and reads the answer: the Resumed
    // (whose secret then becomes the ticket's), or nothing with the reason in `refuseReason` when
    // refused (or on a close or time-out, when `refuseReason` is left as it was).
    std::optional<wire::Resumed> Resume(const GUID& instance,
                                        std::optional<wire::ResumeSecret> secret = std::nullopt,
                                        std::optional<std::uint64_t> received = std::nullopt,
                                        const GUID& application = kApp,
                                        std::uint16_t version = wire::kVersion);
    // The host's session frames read so far, and this peer's sent, over all its connections.
    std::uint64_t SessionFramesRead() const { return framesRead_; }
    std::uint64_t SessionFramesSent() const { return framesSent_; }

    // Heartbeats also while the test does not read (a bystander that waits long). With
    // `discardInput` the same thread also reads and throws away whatever arrives (acknowledging
    // it), for a peer that only talks: the host must not find it a consumer that stopped reading.
    // Nothing else may read from this peer then.
    void KeepAliveInBackground(bool discardInput = false);
    int Fd() const { return fd_; }
    void Close();
    // Closes with a reset (SO_LINGER 0), as a crashed machine's stack may.
    void Reset();
    // Leaves in order: ends its sending side (a FIN) and reads on until the host closes; whether
    // it did within `wait`.
    bool LeaveInOrder(std::chrono::milliseconds wait = kReplyWait);
    // The protocol's bytes (frames, heartbeats included) sent and received since the connection
    // was made: what the host's budgets count, inside TLS; the records' own bytes around them
    // and the handshake's are not counted.
    std::uint64_t BytesSent() const { return bytesSent_; }
    std::uint64_t BytesReceived() const { return bytesReceived_; }

  private:
    bool Fill(Clock::time_point deadline);
    // The first reply within `wait` (to request `id` only, when given), the announcements before
    // it kept in `events`.
    std::optional<wire::Reply> AwaitReply(std::optional<std::uint32_t> id,
                                          std::chrono::milliseconds wait);
    void StopKeepAlive();
    bool Write(std::span<const std::uint8_t> bytes);
    // Counts a frame read; true when it is one for the peer itself (a ticket or an Ack).
    bool Consumed(const wire::Frame& frame);
    void AcknowledgeIfDue(bool now);
    // Counts the session frames among bytes read and thrown away (KeepAliveInBackground).
    void CountDiscarded(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& pending);

    int fd_ = -1;
    TlsChannel channel_;
    bool closed_ = false;
    Clock::time_point lastSent_ = Clock::now();
    std::mutex sendMutex_;
    std::jthread keepAliveThread_;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t nextRequest_ = 1;
    std::atomic<std::uint64_t> bytesSent_{0}, bytesReceived_{0};
    std::uint64_t framesRead_ = 0;
    std::uint64_t framesReported_ = 0;
    Clock::time_point firstUnreported_{};
    std::atomic<std::uint64_t> framesSent_{0};
    std::atomic<bool> rawBytes_{false};
};

}  // namespace parlix::test
