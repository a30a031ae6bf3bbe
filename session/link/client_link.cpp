#include "session/link/client_link.h"

#include <algorithm>

#include "session/base/diagnostic_log.h"
#include "session/base/overloaded.h"

namespace parlix::session {
namespace {

std::string ConnectFailure(const asio::error_code& ec) {
    if (ec == asio::error::connection_refused) {
        return "the TCP connection was refused (nothing accepts joins on that port)";
    }
    if (ec == asio::error::timed_out) {
        return "the TCP connection timed out";
    }
    if (ec == asio::error::connection_reset) {
        return "the TCP connection was reset";
    }
    if (ec == asio::error::host_unreachable) {
        return "the host is unreachable (ICMP host unreachable)";
    }
    if (ec == asio::error::network_unreachable) {
        return "the network is unreachable";
    }
    return "the TCP connection failed: " + ec.message();
}

std::string RefusalWords(wire::RefuseReason reason) {
    switch (reason) {
        case wire::RefuseReason::Version:
            return "the host speaks another protocol version (a version mismatch)";
        case wire::RefuseReason::WrongApplication:
            return "the host runs another application";
        case wire::RefuseReason::NoSuchSession:
            return "the session is no longer there";
        case wire::RefuseReason::Full:
            return "the session is full";
        case wire::RefuseReason::Busy:
            return "the host is too busy to take joins";
        case wire::RefuseReason::Banned:
            return "the host has banned this address";
        case wire::RefuseReason::AtAddressLimit:
            return "refused at the host's per-address limit (too many connections from this "
                   "address)";
        default:
            return "refused by the host";
    }
}

// The frames a participant sends; from a host they are out of place in every state.
template <typename F>
concept ParticipantFrame = OneOf<F, wire::Hello, wire::Request, wire::ChatSend, wire::Resume>;
// What the host says about resuming; handled by the states that expect it.
template <typename F>
concept ResumeFrame = OneOf<F, wire::ResumeTicket, wire::Ack, wire::Resumed>;
// The join's snapshot, which comes between the Welcome and SnapshotEnd only.
template <typename F>
concept SnapshotFrame =
    OneOf<F, wire::SnapshotGroup, wire::SnapshotPlayer, wire::SnapshotMember, wire::SnapshotEnd>;
// The host's ordered changes, which the view applies once the join is done.
template <typename F>
concept TableChange =
    OneOf<F, wire::PlayerCreated, wire::GroupCreated, wire::PlayerDestroyed, wire::GroupDestroyed,
          wire::MemberAdded, wire::MemberRemoved, wire::NameSet, wire::Chat>;

}  // namespace

ClientLink::ClientLink(asio::io_context& io, ParticipantView& view, std::size_t backlogLimit)
    : view_(view), backlogLimit_(backlogLimit), socket_(io), joinTimer_(io) {}

ClientLink::~ClientLink() {
    if (connecting_) {
        connecting_->Cancel();
    }
    if (connection_) {
        connection_->Detach();
        connection_->Close("leaving");
    }
}

void ClientLink::Join(const std::vector<asio::ip::tcp::endpoint>& host, const wire::Hello& hello,
                      const Fingerprint& fingerprint,
                      const std::shared_ptr<asio::ssl::context>& context, JoinDone done) {
    joinDone_ = std::move(done);
    joinTimer_.expires_after(kJoinTimeout);
    joinTimer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->state_ == State::Joined || self->state_ == State::Closed) {
            return;
        }
        self->connecting_->Cancel();
        std::string why =
            "the TCP connection timed out (no answer within 15 s; a firewall may "
            "drop it)";
        if (self->state_ != State::Connecting) {
            why = self->connection_ && !self->connection_->HandshakeDone()
                      ? "the host did not finish the TLS handshake within 15 s"
                      : "the host did not finish the join within 15 s";
        }
        // The words first: the close below would otherwise end the join with its own.
        self->FinishJoin(DPERR_TIMEOUT, why);
        if (self->connection_) {
            self->connection_->Close("no answer in time");
        }
    });
    auto& io = static_cast<asio::io_context&>(socket_.get_executor().context());
    connecting_ = ConnectFirst(io, host, kConnectStagger,
                               [weak = weak_from_this(), hello, fingerprint, context](
                                   const asio::error_code& ec, asio::ip::tcp::socket socket) {
                                   auto self = weak.lock();
                                   if (!self || self->state_ != State::Connecting) {
                                       return;
                                   }
                                   if (ec) {
                                       self->FinishJoin(DPERR_NOCONNECTION, ConnectFailure(ec));
                                       return;
                                   }
                                   self->socket_ = std::move(socket);
                                   self->connection_ = std::make_shared<Connection>(
                                       std::move(self->socket_), self->backlogLimit_,
                                       Security{Security::End::Joiner, context, fingerprint});
                                   self->state_ = State::Welcoming;
                                   self->connection_->SetBacklogGauge(self->backlogGauge_);
                                   self->connection_->Start(self.get());
                                   self->connection_->Send(wire::Frame{hello});
                               });
}

void ClientLink::FinishJoin(HRESULT result, const std::string& why) {
    if (!joinDone_) {
        return;
    }
    auto done = std::move(joinDone_);
    joinDone_ = nullptr;
    if (FAILED(result)) {
        state_ = State::Closed;
    }
    joinTimer_.cancel();
    done(result, why);
}

bool ClientLink::OnFrame(Connection&, const wire::Frame& frame) {
    switch (state_) {
        case State::Welcoming:
            return OnWelcoming(frame);
        case State::Snapshot:
            return OnSnapshot(frame);
        case State::Joined:
            return OnJoined(frame);
        case State::Connecting:
        case State::Closed:
            break;
    }
    // Nothing is due: a heartbeat is harmless, anything else ends the connection.
    return std::holds_alternative<wire::Heartbeat>(frame);
}

// Each state takes its own frames and refuses the others by name, so that a new frame type has
// to be placed in each of them. Refusing ends the connection (the host is broken or hostile).
bool ClientLink::OnWelcoming(const wire::Frame& frame) {
    return std::visit(Overloaded{
                          [](const wire::Heartbeat&) { return true; },
                          [this](const wire::Refuse& refuse) {
                              HRESULT result = DPERR_NOSESSIONS;
                              if (refuse.reason == wire::RefuseReason::Full ||
                                  refuse.reason == wire::RefuseReason::AtAddressLimit) {
                                  result = DPERR_CANTCREATEPLAYER;
                              } else if (refuse.reason == wire::RefuseReason::Banned) {
                                  result = DPERR_ACCESSDENIED;
                              }
                              FinishJoin(result, RefusalWords(refuse.reason));
                              connection_->Close("refused");
                              return true;
                          },
                          [this](const wire::Welcome& welcome) {
                              if (welcome.maxPlayers != 0) {
                                  playerLimit_ =
                                      std::min<std::size_t>(welcome.maxPlayers, kMaxTablePlayers);
                              }
                              view_.SetPlayerLimit(playerLimit_);
                              state_ = State::Snapshot;
                              return true;
                          },
                          [](const ParticipantFrame auto&) { return false; },
                          [](const SnapshotFrame auto&) { return false; },
                          [](const TableChange auto&) { return false; },
                          [](const wire::Reply&) { return false; },
                          [](const ResumeFrame auto&) { return false; },
                      },
                      frame);
}

bool ClientLink::OnSnapshot(const wire::Frame& frame) {
    // A host is outside input too: a snapshot beyond what a session can hold is refused.
    return std::visit(
        Overloaded{
            [](const wire::Heartbeat&) { return true; },
            [this](const wire::SnapshotGroup& g) {
                return snapshot_.Groups().size() < kMaxGroups && snapshot_.AddGroup(g.id, g.name);
            },
            [this](const wire::SnapshotPlayer& p) {
                return snapshot_.Players().size() < playerLimit_ &&
                       snapshot_.AddPlayer(p.id, p.name, p.flags);
            },
            [this](const wire::SnapshotMember& m) {
                return snapshot_.AddMember(m.group, m.player);
            },
            [this](const wire::SnapshotEnd&) {
                view_.LoadSnapshot(std::move(snapshot_));
                snapshot_.Clear();
                state_ = State::Joined;
                FinishJoin(DP_OK);
                return true;
            },
            [](const ParticipantFrame auto&) { return false; },
            [](const TableChange auto&) { return false; },
            [](const OneOf<wire::Welcome, wire::Refuse, wire::Reply> auto&) { return false; },
            [](const ResumeFrame auto&) { return false; },
        },
        frame);
}

bool ClientLink::OnJoined(const wire::Frame& frame) {
    return std::visit(
        Overloaded{
            [](const wire::Heartbeat&) { return true; },
            [this](const wire::Refuse& refuse) {
                // The host ended this participant's session; the close that follows loses it.
                bool banned = refuse.reason == wire::RefuseReason::Banned;
                if (!banned && refuse.reason != wire::RefuseReason::Kicked) {
                    return false;
                }
                ReportWithoutWaiting(banned ? "parlix: the host banned this participant"
                                            : "parlix: the host removed this participant");
                connection_->Close(banned ? "banned by the host" : "kicked by the host");
                return true;
            },
            [this](const wire::Reply& r) {
                auto it = pending_.find(r.requestId);
                if (it == pending_.end()) {
                    return true;  // its caller stopped waiting
                }
                auto done = std::move(it->second);
                pending_.erase(it);
                done(r);
                return true;
            },
            [this, &frame](const TableChange auto&) {
                if (!view_.Apply(frame)) {
                    // Our own queue is full: leave, so the table matches the messages.
                    connection_->Close("local queue full");
                }
                return true;
            },
            [](const ParticipantFrame auto&) { return false; },
            [](const SnapshotFrame auto&) { return false; },
            [](const wire::Welcome&) { return false; },
            [](const OneOf<wire::ResumeTicket, wire::Ack> auto&) { return true; },
            [](const wire::Resumed&) { return false; },
        },
        frame);
}

void ClientLink::OnClosed(Connection& c, const std::string& why) {
    State was = state_;
    state_ = State::Closed;
    if (was != State::Joined) {
        if (!c.HandshakeDone()) {
            FinishJoin(DPERR_NOSESSIONS, why);  // the connection's own words for the TLS failure
        } else if (why == kClosedByPeer) {
            FinishJoin(DPERR_NOSESSIONS, "the host closed the connection during the join");
        } else if (why.find("eset by peer") != std::string::npos) {
            FinishJoin(DPERR_NOSESSIONS, "the TCP connection was reset");
        } else {
            FinishJoin(DPERR_NOSESSIONS, "the join failed: " + why);
        }
        return;
    }
    view_.MarkLost();
    auto pending = std::move(pending_);
    pending_.clear();
    wire::Reply lost{0, DPERR_SESSIONLOST, 0};
    for (auto& [id, done] : pending) {
        lost.requestId = id;
        done(lost);
    }
}

void ClientLink::SendRequest(wire::Request request, ReplyDone done) {
    if (state_ != State::Joined || !connection_->IsOpen()) {
        done(wire::Reply{0, view_.IsLost() ? DPERR_SESSIONLOST : DPERR_NOCONNECTION, 0});
        return;
    }
    request.requestId = nextRequest_++;
    if (nextRequest_ == 0) {
        nextRequest_ = 1;
    }
    pending_.emplace(request.requestId, std::move(done));
    connection_->Send(wire::Frame{request});
}

void ClientLink::SendChat(const wire::ChatSend& chat) {
    if (state_ == State::Joined && connection_->IsOpen()) {
        connection_->Send(wire::Frame{chat});
    }
}

void ClientLink::Leave() {
    if (connection_ && connection_->IsOpen()) {
        connection_->Leave();
    }
}

}  // namespace parlix::session
