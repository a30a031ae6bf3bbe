// A Parlix joiner that speaks the session protocol itself, from the generator's one event loop,
// as the IRC adapter speaks IRC: nonblocking TCP to 127.0.0.1, TLS 1.3 through OpenSSL on the
// socket, the host's certificate checked against the fingerprint it reported, then Hello, the
// snapshot, its player, the root channel. It sends chat lines to that channel and hands on every
// line relayed to it; it keeps the connection alive by the protocol's liveness rule. Written from
// docs/protocol.md alone, without the session library. One thread only.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "bench/liveness_ticker.h"
#include "bench/participant.h"
#include "bench/wire_frames.h"

namespace bench {

// What every joiner needs to know of the session it joins.
struct WireTarget {
    std::uint16_t port = 0;
    wire::Guid instance{};
    std::string fingerprint;  // 64 lower-case hex digits
    SSL_CTX* tls = nullptr;   // shared by every joiner; null: unencrypted frames (plaintext build)
    LivenessTicker* ticker = nullptr;
};

class WireParticipant final : public Participant, private Ticking {
  public:
    WireParticipant(std::string name, const WireTarget& target);
    ~WireParticipant() override;

    void Attach(EventLoop& loop) override;
    bool Joined() const override { return joined_; }
    // The host has handled its Hello (Welcome or Refuse) or the attempt failed: the connection is
    // past the host's handshake stage.
    bool Answered() const override { return stage_ > Stage::AwaitWelcome || !failure_.empty(); }
    const std::string& Failure() const override { return failure_; }
    bool Send(std::string_view text) override;
    void Detach(EventLoop& loop) override;

    // Leaves in order: its last frames, then a FIN; Closed() once the host has closed in turn.
    void Leave();
    bool Closed() const { return fd_ < 0; }

  private:
    enum class Stage {
        Connecting,
        Securing,  // TLS handshake
        AwaitWelcome,
        Snapshot,
        CreatingPlayer,
        EnteringChannel,
        InChannel,
        Leaving,
    };

    void OnEvents(std::uint32_t events);
    void OnConnected();
    void ContinueHandshake();
    void OnSecured();
    void ReadAvailable();
    bool HandleFrame(const wire::Frame& frame, Nanos at);
    bool HandleSnapshotFrame(const wire::Frame& frame);
    bool HandleReply(wire::PayloadReader reader);
    void Queue(std::string_view bytes);
    void Flush();
    void UpdateInterest();
    void Fail(std::string reason);
    void CloseSocket();
    void OnTick(Nanos now) override;

    // Unencrypted or through TLS: bytes moved, 0 for "try again later", -1 for the end or a
    // failure (failure_ set unless it was the host's orderly close, which sets peerClosed_).
    long ReadSome(char* buffer, std::size_t size);
    long WriteSome(const char* data, std::size_t size);

    std::string name_;
    const WireTarget& target_;
    EventLoop* loop_ = nullptr;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    Stage stage_ = Stage::Connecting;
    bool ticking_ = false;
    bool wantWrite_ = false;      // EPOLLOUT is in the loop's interest set
    bool tlsWantsWrite_ = false;  // the last TLS call waits for the socket to take bytes
    bool peerClosed_ = false;
    bool joined_ = false;
    std::string failure_;
    std::string input_;
    std::string output_;
    std::size_t outputSent_ = 0;
    // Liveness.
    Nanos attachedAt_ = 0;
    Nanos lastReceived_ = 0;
    bool wroteSinceTick_ = false;
    // The host's session frames handled, and how many of them an Ack reported.
    std::uint64_t received_ = 0;
    std::uint64_t acknowledged_ = 0;
    void AcknowledgeReceived();
    // Join state.
    std::uint32_t maxPlayers_ = 0;
    std::uint32_t snapshotGroups_ = 0;
    std::uint32_t snapshotPlayers_ = 0;
    int snapshotPart_ = 0;  // 0 groups, 1 players, 2 memberships
    std::uint32_t root_ = 0;
    std::uint32_t player_ = 0;
    bool inRoot_ = false;
};

}  // namespace bench
