// A participant written by hand on a bare socket, for the robustness tests: it sends the host
// exactly the bytes a test chooses (hostile, malformed, slow, forged), inside TLS as every joiner
// must, or bare, for the bytes before any TLS; reads frames with bounded waits, and can bind any
// 127.x.y.z source address (or, inside a namespace of the test's own, any IPv6 address there), so
// that tests look like many machines. It counts the bytes it sends and receives. Also the
// discovery search as raw datagrams. One thread per object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "session/wire.h"
#include "tests/session/tls_channel.h"

namespace parlix::robust {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// {6DFA4F0C-9605-11D3-82FA-00009482AAC4}
inline constexpr GUID kApp = {
    0x6DFA4F0C, 0x9605, 0x11D3, {0x82, 0xFA, 0x00, 0x00, 0x94, 0x82, 0xAA, 0xC4}};

// A frame read from the host; `frame`'s texts view into `body`, which it shares.
struct Received {
    std::shared_ptr<const wire::Bytes> body;
    wire::Frame frame;
    wire::FrameType Type() const { return static_cast<wire::FrameType>(frame.index() + 1); }
    template <typename T>
    const T* As() const {
        return std::get_if<T>(&frame);
    }
};

// What the host said to a Hello.
enum class JoinOutcome { Joined, Refused, Closed };

class WirePeer {
  public:
    WirePeer() = default;
    ~WirePeer();
    WirePeer(const WirePeer&) = delete;
    WirePeer& operator=(const WirePeer&) = delete;
    WirePeer(WirePeer&& other) noexcept;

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
    static constexpr std::chrono::milliseconds kHandshakeWait = 10000ms;
    // Set before Connect: a small receive buffer makes a peer that stops reading fill up
    // quickly.
    int receiveBuffer = 0;
    // Set before Connect: the fingerprint the host's certificate must have (its discovery
    // answer's); unset, any certificate is taken.
    std::optional<session::Fingerprint> hostFingerprint;
    bool SendBytes(std::span<const std::uint8_t> bytes);
    bool Send(const wire::Frame& frame) { return SendBytes(wire::EncodeFrame(frame)); }
    // As much of `bytes` as the connection takes without waiting; how much (see
    // TlsChannel::WriteNow).
    std::size_t SendWithoutWaiting(std::span<const std::uint8_t> bytes);

    // The next frame within `wait`; nothing on time-out, close or a frame this side cannot read.
    std::optional<Received> Read(std::chrono::milliseconds wait);
    // Reads and discards until the host closes (true) or `wait` passes (false).
    bool ClosedWithin(std::chrono::milliseconds wait);
    bool IsClosed() const { return closed_; }

    // Hello with `instance`; on Joined the snapshot frames are in `snapshot`.
    JoinOutcome Join(const GUID& instance, const GUID& application = kApp,
                     std::uint16_t version = wire::kVersion);
    wire::RefuseReason refuseReason = wire::RefuseReason::Busy;
    std::vector<Received> snapshot;

    // Sends a request and waits for its reply; the announcements read meanwhile go to `events`.
    std::optional<wire::Reply> Ask(wire::RequestOp op, DPID group = 0, DPID player = 0,
                                   std::string_view text = {},
                                   std::chrono::milliseconds wait = 5000ms);
    // Joins and creates one player named `name`; its id, or 0.
    DPID JoinAsPlayer(const GUID& instance, std::string_view name);

    std::vector<Received> events;
    // While waiting to read, a heartbeat goes out every second, as the service's own peers do;
    // false makes a peer that only ever sends what the test sends.
    bool keepAlive = true;
    // Heartbeats also while the test does not read (a bystander that waits long). With
    // `discardInput` the same thread also reads and throws away whatever arrives, for a peer
    // that only talks: the host must not find it a consumer that stopped reading. Nothing else
    // may read from this peer then.
    void KeepAliveInBackground(bool discardInput = false);
    int Fd() const { return fd_; }
    void Close();
    // Closes with a reset (SO_LINGER 0), as a crashed machine's stack may.
    void Reset();
    // Leaves in order: ends its sending side (a FIN) and reads on until the host closes; whether
    // it did within `wait`.
    bool LeaveInOrder(std::chrono::milliseconds wait = 5000ms);
    // The protocol's bytes (frames, heartbeats included) sent and received since the connection
    // was made: what the host's budgets count, inside TLS; the records' own bytes around them
    // and the handshake's are not counted.
    std::uint64_t BytesSent() const { return bytesSent_; }
    std::uint64_t BytesReceived() const { return bytesReceived_; }

  private:
    bool Fill(Clock::time_point deadline);

    int fd_ = -1;
    parlix::test::TlsChannel channel_;
    bool closed_ = false;
    Clock::time_point lastSent_ = Clock::now();
    std::mutex sendMutex_;
    std::jthread keepAliveThread_;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t nextRequest_ = 1;
    std::atomic<std::uint64_t> bytesSent_{0}, bytesReceived_{0};
};

// One discovery answer, with its own copy of the name.
struct Answer {
    wire::SessionAnswer answer;
    std::string name;
    std::size_t bytes = 0;  // the datagram's size
};

// A UDP socket bound to `source`:0 (IPv4 or IPv6) that sends datagrams to a host's discovery port.
class DiscoverySocket {
  public:
    explicit DiscoverySocket(const std::string& source = "127.0.0.1");
    ~DiscoverySocket();
    DiscoverySocket(const DiscoverySocket&) = delete;
    DiscoverySocket& operator=(const DiscoverySocket&) = delete;

    bool SendTo(std::uint16_t port, std::span<const std::uint8_t> bytes,
                const std::string& host = "127.0.0.1");
    // Sizes of every datagram that arrives within `wait`, or within `settle` after the first.
    std::vector<std::size_t> ReceiveAll(std::chrono::milliseconds wait,
                                        std::optional<std::chrono::milliseconds> settle = {});
    std::optional<Answer> ReceiveAnswer(std::chrono::milliseconds wait);

  private:
    int fd_ = -1;
};

// The session on `port` as its discovery answers; nothing when no answer comes within 2 s.
std::optional<Answer> Discover(std::uint16_t port, const std::string& source = "127.0.0.1",
                               const std::string& host = "127.0.0.1");

// 127.a.b.c for the n-th simulated machine (n from 0), never 127.0.0.1.
std::string LoopbackSource(unsigned n);

}  // namespace parlix::robust
