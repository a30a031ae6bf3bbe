// One framed TCP connection (either end), in TLS 1.3 (OpenSSL on the socket itself): the joiner's
// end checks the host's certificate against the fingerprint its search reported; the host's end
// tells a TLS joiner from one that speaks unencrypted frames (an older version) by its first byte,
// and lets the latter be refused in its own terms. Then it reads frames and hands them to its
// handler, batches writes, sends heartbeats and closes when the peer is silent past the time-out,
// when a frame is malformed, or when the unsent backlog passes its cap (a peer that stops reading).
// Each connection reads in turns of bounded work (TLS records, bytes, frames), then lets the
// others run; a handler may pace its input further (records and frames, whatever they carry),
// and a peer that sends more key updates than kKeyUpdatesPerMinute is closed.
// Every end of a connection goes through Close(), which calls the handler's OnClosed exactly once.
// Network thread only (the io_context's one thread); shared_ptr-owned while I/O is pending.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "session/base/pacer.h"
#include "session/tls/fingerprint.h"
#include "session/tls/tls_session.h"
#include "session/wire/frame_queue.h"
#include "session/wire/wire.h"

namespace parlix::session {

class LivenessSweep;

// The time-outs are sized for a lossy long-distance link, not for loopback: TCP resends a lost
// segment after the round trip plus at least 0.2 s (1 s on a new connection) and doubles that
// wait on each further loss, so a few losses in a row stall a healthy link for seconds. At a
// 400 ms round trip, four losses of one segment stall it for about 9 s, which the silence
// time-out must outlast; a peer that really stopped is still found within 15-18 s.
// A heartbeat goes out after this long with nothing else sent: at most this plus such a stall
// passes between two frames of a live peer, within the silence time-out.
inline constexpr std::chrono::milliseconds kHeartbeatInterval{6000};
inline constexpr std::chrono::milliseconds kSilenceTimeout{15000};
// Silence is checked when it is due, by a sweep that may come up to kSweepSlack late: a silent
// peer is found at most this long after its last frame.
inline constexpr auto kSilentPeerFoundWithin = kSilenceTimeout + std::chrono::milliseconds{1000};
// The reason a connection gives when the other end closed it in order.
inline constexpr std::string_view kClosedByPeer = "closed by peer";
// A TLS peer may update its keys this often (bursts of as many); no peer of ours ever needs to,
// and each one a peer requests makes this end derive keys twice and answer.
inline constexpr double kKeyUpdatesPerMinute = 4;
inline constexpr std::string_view kTooManyKeyUpdates = "TLS key updates past 4 a minute";

// The unsent bytes of a set of connections together (a host's), so that they have one bound.
// Each connection counts a frame once for each queue it waits in, plus what its place there
// costs: frames shared among recipients are counted for each, an upper bound of the memory they
// hold. `over` runs (posted, once until it has run) when the total passes `limit` (0: none).
struct BacklogTotal {
    std::size_t bytes = 0;
    std::size_t limit = 0;
    std::function<void()> over;
    bool overPosted = false;
};
// What a queued frame's place costs, beside its bytes: its shared pointer, twice over for the
// room a growing queue keeps.
inline constexpr std::size_t kQueuedFrameCost = 2 * sizeof(wire::SharedBytes);

// How a connection is secured: which end it is, the context it speaks through (the host's holds
// its key), and for a joiner the fingerprint the host's certificate must have.
struct Security {
    enum class End { Host, Joiner };
    End end = End::Joiner;
    std::shared_ptr<asio::ssl::context> context;
    Fingerprint expected{};
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    class Handler {
      public:
        // Returns false to close the connection (the frame broke the protocol).
        virtual bool OnFrame(Connection& connection, const wire::Frame& frame) = 0;
        virtual void OnClosed(Connection& connection, const std::string& why) = 0;
        // The pacer that the peer's input (TLS records by weight, and frames) is charged to, if
        // any: while it owes, the connection reads nothing more. OnInputHeld says when it does.
        virtual Pacer* InputPacer() { return nullptr; }
        virtual void OnInputHeld() {}

      protected:
        ~Handler() = default;
    };

    Connection(asio::ip::tcp::socket socket, std::size_t backlogLimit, Security security);
    ~Connection();

    // Runs the TLS handshake, then starts reading and heartbeats. The handler must outlive the
    // connection's open state; a failed handshake reaches it as OnClosed.
    void Start(Handler* handler);
    // After the handshake: false for a peer that spoke unencrypted frames (host end only).
    bool Encrypted() const { return tls_ != nullptr; }
    // Whether the frames phase began (a close before it is a failed handshake).
    bool HandshakeDone() const { return handshakeDone_; }
    // How far the peer has come: 0 it has sent nothing yet, 1 it is in the TLS handshake, 2 it
    // is past it. The host's handshake cap closes those that came least far first. Looks at the
    // socket while nothing has been seen: under a flood of connections its first bytes may wait
    // there, unread, while the host is busy accepting.
    int HandshakeProgress();
    void Send(wire::SharedBytes frame);
    void Send(const wire::Frame& frame) { Send(wire::EncodeShared(frame)); }
    // Queues a frame that may wait: it goes out with the next frame sent, or at Flush, in its
    // place in the queue. True when it is the first to wait since the last write (the caller
    // then remembers to flush this connection).
    bool Queue(wire::SharedBytes frame);
    // Sends what the peer needs before anything else (a joiner's snapshot, which grows with the
    // session): it is not held against the backlog cap, which then counts what follows it.
    void SendFirst(wire::SharedBytes bytes);
    void Flush();
    // Called from OnFrame: the frame being handled is not taken now but handed to the handler
    // again after `delay` (pacing); it and the frames after it wait in order. Meanwhile the
    // connection goes on reading into its buffer, and looks at the socket at each heartbeat once
    // that is full, so that a peer that closes or resets is still noticed.
    void HoldFrame(std::chrono::steady_clock::duration delay);
    // Closes after the frames queued so far are written (or at once, when `flush` is false).
    void Close(const std::string& why, bool flush = false);
    // Leaves in order: writes what is queued, ends its sending side, and goes on reading until
    // the peer closes too. A socket closed with bytes unread is reset by the kernel, which the
    // peer would take for a failure rather than a leave.
    void Leave();
    // Forgets the handler (its owner is going away); OnClosed is then not called.
    void Detach();

    bool IsOpen() const { return open_; }
    // Once closed: whether the link failed under it (a reset, a read or write error, silence past
    // the time-out), rather than an orderly close by the peer or a close by this end. A place
    // lost that way may be resumed on a new connection.
    bool LinkFailed() const { return linkFailed_; }
    // Closes as a failed link (LinkFailed): for an owner that knows the path is gone, such as a
    // local address that went away.
    void Fail(const std::string& why);
    // Closes a peer silent past the time-out (or gone while held), and sends a heartbeat where
    // nothing went out for the interval; when to look again, or nothing once it has closed.
    std::optional<std::chrono::steady_clock::time_point> CheckLiveness(
        std::chrono::steady_clock::time_point now);
    std::size_t Backlog() const { return backlogBytes_; }
    // Counts this connection's backlog into `total` (which outlives the connection's open state).
    void CountBacklogIn(BacklogTotal* total);
    // Mirrors the backlog into gauge from now on, for a thread that must not touch the
    // connection (the program's, deciding whether its outgoing queue is full).
    void SetBacklogGauge(std::shared_ptr<std::atomic<std::size_t>> gauge);

  private:
    friend class LivenessSweep;
    static constexpr std::size_t kNotWatched = static_cast<std::size_t>(-1);
    LivenessSweep& Sweep();

    enum class WriteOutcome { Progress, Wait, Failed };

    void Handshake();
    void SniffFirstByte();
    void StartTls();
    void RunHandshake();
    void Begin();
    std::string HandshakeFailure(const TlsResult& result) const;
    // What waits for the socket: each step runs again once the socket is ready for it.
    enum Step : unsigned { Handshaking = 1, Reading = 2, Writing = 4 };
    // Runs `step` again once the socket is ready for what `want` (WantRead or WantWrite) asks
    // (unless the connection has ended).
    void AwaitSocket(TlsStatus want, Step step);
    bool Awaiting(Step step) const { return ((onReadable_ | onWritable_) & step) != 0; }

    void ReadMore();
    // A new turn of input: TLS and the frame parser start with their allowances again.
    void BeginTurn();
    // Lets the others run, then takes another turn.
    void PostTurn();
    void NextTurn();
    // What the input pacer owes: true once it holds the input (and arms its resume).
    bool InputOwed();
    // Charges TLS's records and checks its key updates; false once the connection closed.
    bool ChargeTls();
    void ReadLoop();
    void ReadOnce(TlsResult& result);
    void ParseBuffered();
    void WriteMore();
    WriteOutcome WriteRecord();
    WriteOutcome WriteGathered();
    // The first `bytes` of the queue have been sent.
    void Consume(std::size_t bytes);
    void WriteFailed(const std::string& why);
    void Hold();
    void EndSending();
    // While held with a full buffer: false once the peer has reset the connection.
    bool PeerStillThere();
    void Finish();

    // The socket is the descriptor's owner throughout; once the handshake starts, TLS runs on it.
    asio::ip::tcp::socket socket_;
    std::unique_ptr<TlsSession> tls_;
    Security security_;
    bool handshakeDone_ = false;
    bool firstByteSeen_ = false;
    asio::steady_timer resume_;
    Handler* handler_ = nullptr;
    std::size_t backlogLimit_;

    std::vector<std::uint8_t> readBuffer_;
    std::size_t readFill_ = 0;
    std::size_t readStart_ = 0;
    unsigned onReadable_ = 0;  // the steps waiting for the socket to be readable
    unsigned onWritable_ = 0;  // the steps waiting for it to be writable
    bool readPosted_ = false;  // a busy reader yielded its turn and comes back
    bool inReadLoop_ = false;  // a handler called back into ReadMore: the loop goes on itself
    std::string plainError_;   // why an unencrypted read failed
    bool paused_ = false;      // a frame is held (HoldFrame)
    bool inputHeld_ = false;   // the input pacer owes: nothing is read or handled
    asio::steady_timer inputResume_;
    unsigned turnFrames_ = 0;  // frames handled this turn
    Pacer keyUpdates_{kKeyUpdatesPerMinute / 60.0, kKeyUpdatesPerMinute};
    BacklogTotal* backlogTotal_ = nullptr;
    std::size_t countedInTotal_ = 0;  // what this connection's backlog adds to it now
    bool holdAsked_ = false;
    bool peerEnded_ = false;  // its orderly close was read; what came before it is handled first
    std::chrono::steady_clock::duration holdFor_{};

    // Frames waiting to be written, shared with every other recipient: nothing is copied per
    // connection. A write gathers them from here.
    FrameQueue writeQueue_;
    std::size_t frontWritten_ = 0;  // bytes of the first frame already sent
    std::size_t recordBytes_ = 0;   // bytes of the queue in a TLS record begun and not finished
    std::size_t backlogBytes_ = 0;
    std::size_t uncappedBytes_ = 0;  // of the backlog, those SendFirst queued and not yet written
    std::shared_ptr<std::atomic<std::size_t>> backlogGauge_;
    void PublishBacklog() {
        if (backlogGauge_) {
            backlogGauge_->store(backlogBytes_, std::memory_order_relaxed);
        }
        if (backlogTotal_) {
            CountInTotal();
        }
    }
    void CountInTotal();
    bool flushPosted_ = false;
    bool waitingFrames_ = false;  // frames queued to wait for a flush
    std::chrono::steady_clock::time_point lastSent_;
    std::size_t sweepIndex_ = kNotWatched;  // its place in the sweep's list, while watched
    std::chrono::steady_clock::time_point lastReceived_;

    bool open_ = false;
    bool closing_ = false;  // writing its last frames, then Finish (or EndSending when leaving)
    bool leaving_ = false;
    bool sendEnded_ = false;
    bool linkFailed_ = false;
    std::string closeReason_;
};

}  // namespace parlix::session
