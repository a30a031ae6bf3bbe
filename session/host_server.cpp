/*
 * Accepts TCP connections for a hosted session and runs each one as a RemotePeer. Accept hands a
 * socket to Admit, which counts it against its address; the peer then waits for its Hello, enters
 * the authority and gets the snapshot, and its later requests and chat lines go to the authority
 * under its pacers. When a connection ends, OnClosed takes the peer out of the authority and posts
 * Remove, which destroys it. peers_ owns the peers, while handshaking_ and perAddress_ only follow
 * them, so the three have to change together.
 */
#include "session/host_server.h"

#include <algorithm>
#include <string>

#include "session/diagnostic_log.h"

namespace parlix::session {

// A token bucket that may go into debt. With a rate of 10 it starts at 20: nineteen takes at once
// leave 1 and need no wait, the twentieth leaves 0 and returns (1 - 0) / 10 = 100 ms.
std::chrono::steady_clock::duration Pacer::Take() {
    // Also keeps the division by rate_ below from meeting zero.
    if (rate_ <= 0)
        return {};
    auto now = std::chrono::steady_clock::now();
    // Refills by the time passed, capped at the burst, so that a long silence saves up no more
    // than 2 * rate_.
    tokens_ =
        std::min(2 * rate_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
    // The take is never refused; a count below zero only lengthens the wait returned.
    tokens_ -= 1;
    if (tokens_ >= 1)
        return {};
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>((1 - tokens_) / rate_));
}

// One remote participant: its connection, its handshake state and its pacing.
class HostServer::RemotePeer : public Participant, public Connection::Handler {
  public:
    // The address is copied here because OnClosed and Remove use it after the connection has
    // ended.
    RemotePeer(HostServer& server, asio::ip::tcp::socket socket)
        : server_(server),
          connection_(
              std::make_shared<Connection>(std::move(socket), server.settings_.backlogLimit)),
          address_(connection_->RemoteAddress()),
          handshakeTimer_(server.io_),
          requests_(server.settings_.requestRate),
          chats_(server.settings_.chatRate) {}
    // Detached first, so that the close is not reported back to a handler being destroyed.
    ~RemotePeer() override {
        connection_->Detach();
        connection_->Close("host going away");
    }

    void Start() {
        connection_->Start(this);
        handshakeTimer_.expires_after(kHandshakeTimeout);
        // *alive is tested before joined_: a wait already queued may run after the peer is gone,
        // and joined_ went with it.
        handshakeTimer_.async_wait([this, alive = alive_](const asio::error_code& ec) {
            if (!ec && *alive && !joined_)
                connection_->Close("no handshake in time");
        });
    }

    void Deliver(const wire::Frame&, const wire::SharedBytes& encoded) override {
        connection_->Send(encoded);
    }

    // False marks a frame as out of place, which ends the connection. After the handshake that
    // includes a second Hello.
    bool OnFrame(Connection& c, const wire::Frame& frame) override {
        if (!joined_)
            return Handshake(c, frame);
        if (auto* r = std::get_if<wire::Request>(&frame)) {
            // Answered before pacing, so the wait falls on the frames that follow and not on this
            // request.
            c.Send(wire::Frame{server_.authority_.Handle(*this, *r)});
            Pace(requests_);
            return true;
        }
        if (auto* chat = std::get_if<wire::ChatSend>(&frame)) {
            server_.authority_.HandleChat(*this, *chat);
            Pace(chats_);
            return true;
        }
        return std::holds_alternative<wire::Heartbeat>(frame);
    }

    void OnClosed(Connection&, const std::string& why) override {
        *alive_ = false;
        handshakeTimer_.cancel();
        // A participant that did not leave by itself was dropped: say why, for whoever runs
        // the host (a leave is the peer closing; handshakes that fail are not worth a line).
        if (joined_ && !players.empty() && why != kClosedByPeer)
            ReportWithoutWaiting("parlix: dropped player " + std::to_string(players.front()) +
                                 " (" + address_.to_string() + "): " + why);
        // Only a joined peer is known to the authority. The report above needs the player's
        // number, so Leave comes after it.
        if (joined_)
            server_.authority_.Leave(*this);
        joined_ = false;
        // Removed after the connection's own handler has returned.
        asio::post(server_.io_, [&server = server_, this] { server.Remove(*this); });
    }

    Connection& Link() { return *connection_; }
    const asio::ip::address& Address() const { return address_; }
    bool IsJoined() const { return joined_; }

  private:
    // Checks version, application and session in that order, and asks the authority last, so that
    // a Hello refused for any of these never takes a place.
    bool Handshake(Connection& c, const wire::Frame& frame) {
        auto* hello = std::get_if<wire::Hello>(&frame);
        if (!hello)
            return false;
        const auto& session = server_.authority_.Session();
        // Returns true, since a refused Hello is still a proper frame; Close with true lets the
        // queued Refuse go out first.
        auto refuse = [&](wire::RefuseReason why) {
            c.Send(wire::Frame{wire::Refuse{why}});
            c.Close("refused", true);
            return true;
        };
        if (hello->version != wire::kVersion)
            return refuse(wire::RefuseReason::Version);
        if (!(hello->application == session.application))
            return refuse(wire::RefuseReason::WrongApplication);
        if (!(hello->instance == session.instance))
            return refuse(wire::RefuseReason::NoSuchSession);
        switch (server_.authority_.Admit(*this)) {
            case HostAuthority::Admission::Full:
                return refuse(wire::RefuseReason::Full);
            case HostAuthority::Admission::Busy:
                return refuse(wire::RefuseReason::Busy);
            case HostAuthority::Admission::Admitted:
                break;
        }
        joined_ = true;
        // The place admission reserved is held only as long as a handshake may take: a joiner
        // that creates no player in that time is closed, so idle joins cannot fill the session.
        handshakeTimer_.expires_after(kHandshakeTimeout);
        // The new expiry aborts the first wait. If that one was already queued, it finds joined_
        // set and does nothing.
        handshakeTimer_.async_wait([this, alive = alive_](const asio::error_code& ec) {
            if (!ec && *alive && players.empty())
                connection_->Close("no player in time");
        });
        // Off the handshake queue, so that Admit's cap can no longer pick this peer.
        server_.Joined(*this);
        server_.authority_.SendSnapshot(*this);
        return true;
    }

    // The pause is on the whole connection, so a flood of chat lines delays the same peer's
    // requests too.
    void Pace(Pacer& pacer) {
        auto wait = pacer.Take();
        if (wait.count() > 0)
            connection_->PauseReading(wait);
    }

    HostServer& server_;
    std::shared_ptr<Connection> connection_;
    asio::ip::address address_;
    asio::steady_timer handshakeTimer_;
    // Shared with the timer handlers, so it can still be read once the peer is destroyed.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Pacer requests_;
    Pacer chats_;
    bool joined_ = false;
};

HostServer::HostServer(asio::io_context& io, HostAuthority::Config config, const Settings& settings,
                       ParticipantView& ownView, MessageQueue& ownQueue)
    : io_(io),
      settings_(settings),
      authority_(std::move(config)),
      own_(ownView),
      discovery_(
          io,
          [this] {
              // Built anew for each answer, so that the player count and availability are those of
              // the moment.
              const auto& s = authority_.Session();
              wire::SessionAnswer a;
              a.application = s.application;
              a.instance = s.instance;
              a.available = authority_.Available();
              a.maxPlayers = s.maxPlayers;
              a.currentPlayers = authority_.CurrentPlayers();
              a.tcpPort = settings_.port;
              a.name = s.name;
              return a;
          },
          settings.discoveryRate) {
    // The queue is held by reference, as the view is in own_; both must outlive the server.
    authority_.ownQueueFull = [&ownQueue] { return ownQueue.OverLimit(); };
}

HostServer::~HostServer() {
    Stop();
}

// Nothing is accepted until every bind has succeeded. On an error the acceptors opened so far stay
// in acceptors_, where Stop closes them.
std::error_code HostServer::Start() {
    std::vector<asio::ip::tcp::endpoint> eps;
    asio::error_code ec;
    if (!settings_.bind.empty()) {
        auto addr = asio::ip::make_address(settings_.bind, ec);
        if (ec)
            return ec;
        eps.emplace_back(addr, settings_.port);
    } else {
        eps.emplace_back(asio::ip::tcp::v4(), settings_.port);
        eps.emplace_back(asio::ip::tcp::v6(), settings_.port);
    }
    for (std::size_t i = 0; i < eps.size(); ++i) {
        auto a = std::make_unique<asio::ip::tcp::acceptor>(io_);
        // IPv6 may be missing only when no address was configured; a configured one has to work.
        bool optionalV6 = settings_.bind.empty() && i == 1;
        a->open(eps[i].protocol(), ec);
        if (ec && optionalV6)
            break;
        if (ec)
            return ec;
        a->set_option(asio::socket_base::reuse_address(true), ec);
        // Otherwise the IPv6 socket may claim IPv4 as well and collide with the first acceptor on
        // the same port.
        if (eps[i].address().is_v6())
            a->set_option(asio::ip::v6_only(true), ec);
        a->bind(eps[i], ec);
        // A port in use is still an error for IPv6: another program would get the joiners who come
        // that way.
        if (ec && optionalV6 && ec != asio::error::address_in_use)
            break;
        if (ec)
            return ec;
        a->listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            return ec;
        acceptors_.push_back(std::move(a));
    }
    if (auto dec = discovery_.Bind(settings_.bind, settings_.port))
        return dec;
    // Before the first Accept, so the host's own participant is in ahead of any remote one.
    authority_.Admit(own_);
    for (std::size_t i = 0; i < acceptors_.size(); ++i) {
        // Added before Accept(i), which uses the timer at the same index.
        acceptRetry_.push_back(std::make_unique<asio::steady_timer>(io_));
        Accept(i);
    }
    return {};
}

void HostServer::Stop() {
    // The destructor calls Stop again after an explicit one.
    if (stopped_)
        return;
    stopped_ = true;
    asio::error_code ec;
    for (auto& a : acceptors_)
        a->close(ec);
    for (auto& t : acceptRetry_)
        t->cancel();
    discovery_.Stop();
    // Copied, so that nothing a Close sets off can disturb a walk over peers_.
    std::vector<RemotePeer*> all;
    for (auto& [p, owned] : peers_)
        all.push_back(p);
    for (RemotePeer* p : all)
        p->Link().Close("session ended", true);
}

// Keeps one accept outstanding per acceptor; each completion, or the retry after a failure, starts
// the next.
void HostServer::Accept(std::size_t index) {
    asio::ip::tcp::acceptor& acceptor = *acceptors_[index];
    acceptor.async_accept([this, index](const asio::error_code& ec, asio::ip::tcp::socket s) {
        if (stopped_ || ec == asio::error::operation_aborted)
            return;
        if (!ec) {
            Admit(std::move(s));
            Accept(index);
            return;
        }
        // Out of descriptors (or another passing failure): try again a little later instead of
        // spinning on a listen queue that stays readable.
        acceptRetry_[index]->expires_after(kAcceptRetryDelay);
        acceptRetry_[index]->async_wait([this, index](const asio::error_code& wait) {
            if (!wait && !stopped_)
                Accept(index);
        });
    });
}

void HostServer::Admit(asio::ip::tcp::socket socket) {
    asio::error_code ec;
    // Fails when the other side is already gone; the socket then closes as it goes out of scope.
    auto remote = socket.remote_endpoint(ec);
    if (ec)
        return;
    unsigned& count = perAddress_[remote.address()];
    if (count >= settings_.connectionsPerAddress) {
        // The lookup above made an entry; with a limit of 0 it would stay behind for every address
        // that tries.
        if (count == 0)
            perAddress_.erase(remote.address());
        socket.close(ec);
        return;
    }
    ++count;
    if (handshaking_.size() >= settings_.handshakeLimit) {
        // Taken off the queue now, though the peer stays in peers_ and in its address's count
        // until Remove runs.
        RemotePeer* oldest = handshaking_.front();
        handshaking_.pop_front();
        oldest->Link().Close("handshake cap reached");
    }
    auto peer = std::make_unique<RemotePeer>(*this, std::move(socket));
    RemotePeer* raw = peer.get();
    peers_.emplace(raw, std::move(peer));
    handshaking_.push_back(raw);
    // Last, once the peer is in every table that Remove clears.
    raw->Start();
}

void HostServer::Joined(RemotePeer& peer) {
    std::erase(handshaking_, &peer);
}

// Gives back what Admit counted. The erase from peers_ destroys the peer, so its address is read
// before.
void HostServer::Remove(RemotePeer& peer) {
    std::erase(handshaking_, &peer);
    auto it = perAddress_.find(peer.Address());
    if (it != perAddress_.end() && --it->second == 0)
        perAddress_.erase(it);
    peers_.erase(&peer);
}

}  // namespace parlix::session
