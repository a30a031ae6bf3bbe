// The host's network face: the TCP acceptors, the discovery responder, and one RemotePeer per
// connection, which runs the handshake (TLS, then Hello, both within kHandshakeTimeout, then
// Welcome and the snapshot; a joiner that speaks unencrypted frames is refused as another version)
// and passes requests and chat lines to the authority. A source's new connections are paced
// before any TLS work (past its rate, a bare close). Input is paced per source (SourceBook): a
// Hello, a request or a chat line waits, in order, while its source is over its rate or its
// fan-out budget (which a joiner's snapshot is charged to), so that a flood is delayed rather
// than dropped. Limits: connections per source, connections still joining (from the accept to
// the first player; when one more comes, the oldest of those that came least far goes first),
// the unsent backlog per connection and all connections' together (the largest go first). IPv6
// sources outside the host's own networks are also counted and paced per /48. The host's own
// remedies: kick and ban (of a source or a /48).
// A seated participant whose link fails (a reset, an error, silence) keeps its place for the
// resume window: its players stay, nothing is announced, and what it is sent is kept (up to the
// backlog limit) until it comes back on a new connection with its secret (Resume), or the window
// ends and it leaves as on any departure. Network thread only.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "session/connection/connection.h"
#include "session/discovery/discovery_responder.h"
#include "session/host/host_authority.h"
#include "session/host/source_book.h"
#include "session/net/local_interfaces.h"
#include "session/settings/settings.h"
#include "session/tls/tls_identity.h"
#include "session/view/participant_view.h"

namespace parlix::session {

// The Hello must come within this time. Long enough for a joiner on a lossy link (see
// kSilenceTimeout); the handshake cap bounds how many may wait meanwhile.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{15000};
// A welcomed connection without a player takes no place but is still joining: it must ask for
// its player within this time. A joiner asks as soon as its snapshot has come, a round trip and
// the snapshot's bytes after the Welcome; this leaves room for a few lost segments on a slow
// link. One whose CreatePlayer is held by its source's pacing has asked.
inline constexpr std::chrono::milliseconds kPlayerTimeout{5000};
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// Changes to the name table are announced to everyone: the first at once, and those that follow
// within a window together at its end, so that a crowd joining at once costs each connection one
// write per window rather than one per join. While changes keep coming, each window is twice as
// long as the one before, up to the longest; a window without any ends the crowd. Chat lines and
// replies never wait, and a frame that waits goes out with any that follows it on its
// connection, in order.
inline constexpr std::chrono::milliseconds kFirstAnnouncementWindow{5};
inline constexpr std::chrono::milliseconds kLongestAnnouncementWindow{40};

class HostServer {
  public:
    HostServer(asio::io_context& io, HostAuthority::Config config, const Settings& settings,
               HostIdentity identity, ParticipantView& ownView, EventQueue& ownQueue);
    ~HostServer();  // NOLINT(bugprone-exception-escape): see the definition

    // Binds and starts listening and answering; the host's own participant is admitted.
    std::error_code Start();
    // Closes every connection (after what is queued for it) and stops listening.
    void Stop();
    // Connections open now; places kept for a lost link are not connections.
    std::size_t OpenConnections() const { return peers_.size() - held_; }
    // Participants whose link is gone and whose place is kept for them to resume.
    std::size_t HeldPlaces() const { return held_; }
    // The port the first acceptor listens on (the setting's, or the one the system chose for 0).
    std::uint16_t TcpPort() const;
    // What a ban shuts out: the player's source, or the IPv6 /48 that holds it.
    enum class BanWidth { Source, Slash48 };
    // Ends the session of the participant whose player `player` is; with `ban`, also every other
    // connection of its source (or of its /48), which may not connect again. DPERR_INVALIDPLAYER
    // for an unknown player, DPERR_ACCESSDENIED for the host's own, DPERR_INVALIDPARAMS for a /48
    // of a player on IPv4 (nothing is done then).
    HRESULT Expel(DPID player, bool ban, BanWidth width = BanWidth::Source);
    const SourceBook& Sources() const { return sources_; }
    const Fingerprint& CertificateFingerprint() const { return identity_.fingerprint; }

    HostAuthority& Authority() { return authority_; }
    Participant& Own() { return own_; }

  private:
    class RemotePeer;
    class DoorRefusal;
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
    // Takes the connections waiting on acceptor `index`; false when it must wait a little (out of
    // descriptors or memory).
    bool AcceptWaiting(std::size_t index);
    // A new connection's descriptor, which it owns from here on.
    void Admit(int fd, const asio::ip::address& address, asio::ip::tcp protocol);
    void RefuseAtTheDoor(asio::ip::tcp::socket socket, wire::RefuseReason why);
    RemotePeer* PeerOf(DPID player);
    // Its first player exists: it is no longer joining.
    void Seated(RemotePeer& peer);
    // Closes one joining connection to make room for a new one: see JoiningRank.
    void DropOneJoining();
    void Remove(RemotePeer& peer);
    // The peer whose place `secret` resumes, if any.
    RemotePeer* ResumableBy(const wire::ResumeSecret& secret);
    // Whether `secret` was a participant's that the host kicked or banned (the last kKicked).
    bool WasKicked(const wire::ResumeSecret& secret) const;
    void RememberKicked(const wire::ResumeSecret& secret);
    // An announcement for `connection`: sent at once outside a window, else when it ends.
    void Announce(const std::shared_ptr<Connection>& connection, const wire::SharedBytes& frame);
    void OpenAnnouncementWindow(std::chrono::milliseconds length);
    void EndAnnouncementWindow();
    // Drops the connections with the largest backlogs until the total is within its limit.
    void ShedBacklog();

    asio::io_context& io_;
    Settings settings_;
    HostIdentity identity_;
    HostAuthority authority_;
    OwnParticipant own_;
    DiscoveryResponder discovery_;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
    std::vector<std::unique_ptr<asio::steady_timer>> acceptRetry_;  // one per acceptor
    BacklogTotal backlog_;  // outlives the connections that count into it
    std::unordered_map<RemotePeer*, std::unique_ptr<RemotePeer>> peers_;
    std::deque<RemotePeer*> joining_;  // accepted and without a player yet, oldest first
    // Each seated peer's resume secret (all 16 bytes compared), until it ends or resumes.
    std::map<wire::ResumeSecret, RemotePeer*> resumable_;
    // The secrets of the participants last kicked or banned, so that their resumes say so.
    static constexpr std::size_t kKicked = 256;
    std::deque<wire::ResumeSecret> kicked_;
    std::size_t held_ = 0;  // peers in peers_ whose link is gone and whose place is kept
    std::unordered_map<DoorRefusal*, std::unique_ptr<DoorRefusal>> refusing_;
    SourceBook sources_;
    OwnNetworks ownNetworks_;       // exempt from the /48 aggregate
    std::uint64_t admissions_ = 0;  // orders the connections, oldest first
    asio::steady_timer announcementWindow_;
    bool windowOpen_ = false;
    std::chrono::milliseconds windowLength_{0};
    std::vector<std::shared_ptr<Connection>> announced_;  // with frames waiting for the window
    bool stopped_ = false;
};

}  // namespace parlix::session
