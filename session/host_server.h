// The host's network face: the TCP acceptors, the discovery responder, and one RemotePeer per
// connection, which runs the handshake (Hello within kHandshakeTimeout, then Welcome and the
// snapshot) and passes requests and chat lines to the authority, paced per participant so that
// a flood is delayed rather than dropped. Limits: connections per address, connections still in
// their handshake (the oldest goes first), the unsent backlog per connection.
// Network thread only.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "session/connection.h"
#include "session/discovery.h"
#include "session/host_authority.h"
#include "session/participant_view.h"
#include "session/settings.h"

namespace parlix::session {

// Both the Hello and, after it, the first CreatePlayer must come within this time.
// Long enough for a joiner on a lossy link (see kSilenceTimeout); the handshake cap bounds how
// many may wait meanwhile.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{15000};
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// Paces one kind of input: `rate` per second with a burst of twice that; 0 means unlimited.
class Pacer {
  public:
    explicit Pacer(double rate) : rate_(rate), tokens_(2 * rate) {}
    // Takes one; returns how long the next one must wait (zero when it need not).
    std::chrono::steady_clock::duration Take();

  private:
    double rate_;
    double tokens_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

class HostServer {
  public:
    HostServer(asio::io_context& io, HostAuthority::Config config, const Settings& settings,
               ParticipantView& ownView, MessageQueue& ownQueue);
    ~HostServer();

    // Binds and starts listening and answering; the host's own participant is admitted.
    std::error_code Start();
    // Closes every connection (after what is queued for it) and stops listening.
    void Stop();
    std::size_t OpenConnections() const { return peers_.size(); }

    HostAuthority& Authority() { return authority_; }
    Participant& Own() { return own_; }

  private:
    class RemotePeer;
    class OwnParticipant : public Participant {
      public:
        explicit OwnParticipant(ParticipantView& view) : view_(view) { isHostOwn = true; }
        void Deliver(const wire::Frame& frame, const wire::SharedBytes&) override {
            view_.Apply(frame);
        }

      private:
        ParticipantView& view_;
    };

    void Accept(std::size_t index);
    void Admit(asio::ip::tcp::socket socket);
    void Joined(RemotePeer& peer);
    void Remove(RemotePeer& peer);

    asio::io_context& io_;
    Settings settings_;
    HostAuthority authority_;
    OwnParticipant own_;
    DiscoveryResponder discovery_;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
    std::vector<std::unique_ptr<asio::steady_timer>> acceptRetry_;  // one per acceptor
    std::unordered_map<RemotePeer*, std::unique_ptr<RemotePeer>> peers_;
    std::deque<RemotePeer*> handshaking_;  // oldest first
    std::map<asio::ip::address, unsigned> perAddress_;
    bool stopped_ = false;
};

}  // namespace parlix::session
