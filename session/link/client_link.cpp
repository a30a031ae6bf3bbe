/*
 * Keeps a participant's link to its host, through the join and through later breaks. Join
 * connects, Open starts the secured connection with its first frame, and OnFrame passes what
 * arrives to the handler for state_. Once joined, SendSession keeps a copy of what it sends in
 * stream_ until the host acknowledges it, and CountReceived counts what comes in; with both counts
 * a new connection can go on where the old one stopped. A broken link goes from Away through
 * Reconnecting and Presenting back to Joined, or ends in Lose, which answers the pending requests.
 * Handlers of timers and connects hold weak pointers and check the state again, since they may run
 * late.
 */
#include "session/link/client_link.h"

#include <algorithm>
#include <sstream>

#include "session/base/diagnostic_log.h"
#include "session/base/overloaded.h"
#include "session/event/event.h"
#include "session/net/address_watch.h"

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

// The default also takes the reasons that belong to a resume, such as ResumeRefused and Kicked;
// ResumeRefusalWords words those itself before it falls back here.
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

// Why a resume was refused, in the words the user reads.
std::string ResumeRefusalWords(wire::RefuseReason reason) {
    // NoSuchSession reads differently than in a join: this participant was in the session, so the
    // host must have moved on to another.
    switch (reason) {
        case wire::RefuseReason::ResumeRefused:
            return "the host no longer holds this participant's place";
        case wire::RefuseReason::Kicked:
            return "the host removed this participant";
        case wire::RefuseReason::NoSuchSession:
            return "the host is running another session";
        default:
            return RefusalWords(reason);
    }
}

// What ended a joined connection, as the loss or the link's drop is told.
std::string LinkWords(const std::string& why) {
    // These comparisons go by the exact text given to Close, some of it in this file ("local queue
    // full", "kicked by the host", "banned by the host"). Words changed in one place only fall
    // through to the general sentence at the end.
    if (why == kClosedByPeer) {
        return "the host closed the connection";
    }
    // Only the start is compared, because the rest of the text varies and is passed on to the
    // user.
    if (why.rfind("silent", 0) == 0) {
        return "the host was " + why;
    }
    if (why == "local queue full") {
        return "the local queue is full (events are read too slowly)";
    }
    if (why == "kicked by the host") {
        return "the host removed this participant";
    }
    if (why == "banned by the host") {
        return "the host banned this participant";
    }
    return "the connection failed: " + why;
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

// One limit serves twice: for the connection's unsent bytes and for the copies stream_ keeps for a
// resume.
ClientLink::ClientLink(asio::io_context& io, ParticipantView& view, std::size_t backlogLimit)
    : io_(io),
      view_(view),
      backlogLimit_(backlogLimit),
      joinTimer_(io),
      stream_(backlogLimit),
      ackTimer_(io),
      windowTimer_(io),
      retryTimer_(io) {}

// Ends things without telling anyone: a join still under way and pending requests are not answered
// here. The connection is detached before its close, so that the close does not come back as
// OnClosed.
ClientLink::~ClientLink() {
    if (watch_) {
        watch_->Stop();
    }
    CancelConnect();
    if (connection_) {
        connection_->Detach();
        connection_->Close("leaving");
    }
}

// The object must already be held by a shared_ptr, or the weak pointers below are empty and no
// handler does anything. The endpoints, Hello, fingerprint and context are stored because each
// resume needs them again.
void ClientLink::Join(const std::vector<asio::ip::tcp::endpoint>& host, const wire::Hello& hello,
                      const Fingerprint& fingerprint,
                      const std::shared_ptr<asio::ssl::context>& context, JoinDone done) {
    joinDone_ = std::move(done);
    joined_ = host;
    hello_ = hello;
    fingerprint_ = fingerprint;
    context_ = context;
    // One deadline for the whole join: connect, TLS, Welcome and snapshot. No step on the way
    // extends it.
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
        // The words above fit a connect without an answer; past that, they tell a stalled TLS
        // handshake from a stalled join.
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
    connecting_ = ConnectFirst(
        io_, host, kConnectStagger,
        [weak = weak_from_this(), hello](const asio::error_code& ec, asio::ip::tcp::socket socket) {
            auto self = weak.lock();
            // A connect that completes after the join has ended is dropped here, and its socket
            // closes with it.
            if (!self || self->state_ != State::Connecting) {
                return;
            }
            if (ec) {
                self->FinishJoin(DPERR_NOCONNECTION, ConnectFailure(ec));
                return;
            }
            self->Open(std::move(socket), State::Welcoming, wire::Frame{hello});
        });
}

// Ends the join once. The timeout, a refusal and the close that follows may all come here, but
// only the first finds joinDone_ set, so its result and words are the ones told.
void ClientLink::FinishJoin(HRESULT result, const std::string& why) {
    if (!joinDone_) {
        return;
    }
    // Moved out before the call, so that whatever the callback does finds the join already
    // finished. The explicit null is needed because a moved-from function has no defined content.
    auto done = std::move(joinDone_);
    joinDone_ = nullptr;
    if (FAILED(result)) {
        state_ = State::Closed;
    } else {
        // Addresses are watched from here until Lose or the destructor stops it.
        WatchAddresses();
    }
    joinTimer_.cancel();
    done(result, why);
}

bool ClientLink::OnFrame(Connection& c, const wire::Frame& frame) {
    if (&c != connection_.get()) {
        return false;  // an attempt's connection that lost to a newer one
    }
    switch (state_) {
        case State::Welcoming:
            return OnWelcoming(frame);
        case State::Snapshot:
            return OnSnapshot(frame);
        case State::Joined:
            return OnJoined(frame);
        case State::Presenting:
            return OnPresenting(frame);
        case State::Connecting:
        case State::Away:
        case State::Reconnecting:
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
                              // What the branches below leave as it is, such as Version,
                              // WrongApplication and Busy, is told as no session to join.
                              HRESULT result = DPERR_NOSESSIONS;
                              if (refuse.reason == wire::RefuseReason::Full ||
                                  refuse.reason == wire::RefuseReason::AtAddressLimit) {
                                  result = DPERR_CANTCREATEPLAYER;
                              } else if (refuse.reason == wire::RefuseReason::Banned) {
                                  result = DPERR_ACCESSDENIED;
                              }
                              // Before the close, as in the timeout. This also sets state_ to
                              // Closed, so that OnClosed has nothing left to do.
                              FinishJoin(result, RefusalWords(refuse.reason));
                              connection_->Close("refused");
                              return true;
                          },
                          [this](const wire::Welcome& welcome) {
                              // Zero leaves playerLimit_ as it was. With 8, and kMaxTablePlayers
                              // no smaller, OnSnapshot takes eight players and refuses the ninth.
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
                // The count is checked first, so a group over the limit is never stored. False,
                // from the limit or from AddGroup, ends the connection and with it the join.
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
                // The tables are gathered in snapshot_ and handed over whole, so the view never
                // shows a session half loaded.
                view_.LoadSnapshot(std::move(snapshot_));
                snapshot_.Clear();
                // Before FinishJoin, whose callback may send at once: SendRequest and SendChat
                // take nothing before the state is Joined.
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
    // The ticket comes right after SnapshotEnd or not at all: without one nothing is kept.
    if (!ticketSettled_ && !std::holds_alternative<wire::ResumeTicket>(frame) &&
        !std::holds_alternative<wire::Heartbeat>(frame)) {
        // With ticket_ still empty, OnClosed treats a later break as final. A ticket that comes
        // after this is refused as out of place.
        ticketSettled_ = true;
        stream_.Abandon();
    }
    return std::visit(
        Overloaded{
            [](const wire::Heartbeat&) { return true; },
            [this](const wire::Refuse& refuse) {
                // The host ended this participant's session; the close that follows loses it.
                bool banned = refuse.reason == wire::RefuseReason::Banned;
                // Only these two reasons make sense after the join; any other refusal counts as a
                // misplaced frame.
                if (!banned && refuse.reason != wire::RefuseReason::Kicked) {
                    return false;
                }
                ReportWithoutWaiting(banned ? "parlix: the host banned this participant"
                                            : "parlix: the host removed this participant");
                // LinkWords knows both texts and turns them into the reason the user reads.
                connection_->Close(banned ? "banned by the host" : "kicked by the host");
                return true;
            },
            [this](const wire::Reply& r) {
                // Finds the caller by the id SendRequest gave. The entry is erased before the
                // callback runs, since that may send another request and so change pending_.
                auto it = pending_.find(r.requestId);
                if (it != pending_.end()) {  // else its caller stopped waiting
                    auto done = std::move(it->second);
                    pending_.erase(it);
                    done(r);
                }
                // Counted even when no caller was left: the count says how far the host's stream
                // has arrived, and a gap would spoil the next resume.
                CountReceived();
                return true;
            },
            [this, &frame](const TableChange auto&) {
                if (!view_.Apply(frame)) {
                    // Our own queue is full: leave, so the table matches the messages.
                    connection_->Close("local queue full");
                    // True although the link is ending: the frame was in order, and the close
                    // carries its own reason.
                    return true;
                }
                // Counted only after the view has taken the change, so an acknowledgement never
                // covers one that was not applied.
                CountReceived();
                return true;
            },
            [](const ParticipantFrame auto&) { return false; },
            [](const SnapshotFrame auto&) { return false; },
            [](const wire::Welcome&) { return false; },
            [this](const wire::ResumeTicket& t) {
                if (ticketSettled_) {
                    return false;  // once, right after the snapshot
                }
                ticketSettled_ = true;
                // No window means that the host keeps no place, so copies for a resume would be of
                // no use.
                if (t.windowSeconds == 0) {
                    stream_.Abandon();
                } else {
                    ticket_ = Ticket{std::chrono::seconds(t.windowSeconds), t.secret};
                }
                return true;
            },
            [this](const wire::Ack& a) { return stream_.Acknowledge(a.received); },
            [](const wire::Resumed&) { return false; },
        },
        frame);
}

bool ClientLink::OnPresenting(const wire::Frame& frame) {
    return std::visit(
        Overloaded{
            [](const wire::Heartbeat&) { return true; },
            [this](const wire::Refuse& refuse) {
                // Busy goes through OnClosed to AttemptFailed and its backoff; every other reason
                // is final.
                if (refuse.reason == wire::RefuseReason::Busy) {
                    connection_->Close("busy");  // a passing state: the next attempt may pass
                    return true;
                }
                // Lose runs callbacks of pending requests, so the connection is held by a pointer
                // of its own. Lose comes before the close, so that OnClosed finds the state Closed
                // and does not start another attempt.
                auto connection = connection_;
                Lose(ResumeRefusalWords(refuse.reason));
                connection->Close("refused");
                return true;
            },
            [this](const wire::Resumed& r) { return OnResumed(r); },
            [](const ParticipantFrame auto&) { return false; },
            [](const SnapshotFrame auto&) { return false; },
            [](const TableChange auto&) { return false; },
            [](const OneOf<wire::Welcome, wire::Reply, wire::ResumeTicket, wire::Ack> auto&) {
                // Nothing from the session may come before Resumed, which settles the counts that
                // the repeated frames continue.
                return false;
            },
        },
        frame);
}

// Takes what the program sends, requests and chat lines. Each is offered to stream_ first, whether
// or not there is a link, so that a break right after the send loses nothing that can still be
// kept.
void ClientLink::SendSession(const wire::Frame& frame) {
    wire::SharedBytes bytes = wire::EncodeShared(frame);
    // Read before Keep, so that the warning below comes once, when resuming is given up, and not
    // for each later frame.
    const bool resumable = stream_.Resumable();
    if (!stream_.Keep(bytes) && resumable && state_ == State::Joined) {
        // The host acknowledges more slowly than we send: keeping more would grow without
        // bound, so this participant goes on without being able to come back.
        stream_.Abandon();
        ReportWithoutWaiting(
            "parlix: the host acknowledges too slowly; this participant can no longer resume "
            "its session if the link drops");
    }
    // Without an open link the kept copy waits for OnResumed to send it, and the gauge shows how
    // much has gathered.
    if (state_ == State::Joined && connection_->IsOpen()) {
        connection_->Send(std::move(bytes));
    } else {
        PublishKept();
    }
}

// Called for replies and table changes only; heartbeats, tickets and acknowledgements stay outside
// the count.
void ClientLink::CountReceived() {
    stream_.Received();
    // Counts down the frames the host repeats after a resume. With 3 to come, the third brings it
    // to zero and the resume is announced, after everything that was missed.
    if (replayLeft_ > 0 && --replayLeft_ == 0) {
        NoteResumed();
    }
    if (stream_.AckDue()) {
        SendAck();
        return;
    }
    // Lets several frames share one acknowledgement. Later frames do not restart the timer, so a
    // steady flow cannot put it off beyond kAckDelay.
    if (!ackArmed_) {
        ackArmed_ = true;
        ackTimer_.expires_after(kAckDelay);
        ackTimer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self) {
                return;
            }
            self->ackArmed_ = false;
            // An acknowledgement that fell due by count in the meantime may have left nothing to
            // tell.
            if (self->stream_.AckPending()) {
                self->SendAck();
            }
        });
    }
}

// TakeAck is called only when its result can go out. Without a link nothing is lost, since the
// Resume frame carries the count as well.
void ClientLink::SendAck() {
    if (state_ == State::Joined && connection_ && connection_->IsOpen()) {
        connection_->Send(wire::Frame{stream_.TakeAck()});
    }
}

// Fills the gauge while there is no working link; once Open has run, the new connection holds it.
// Relaxed order is enough, because the number stands alone and no other data is read on the
// strength of it.
void ClientLink::PublishKept() {
    if (backlogGauge_) {
        backlogGauge_->store(stream_.KeptBytes(), std::memory_order_relaxed);
    }
}

void ClientLink::WatchAddresses() {
    watch_ = std::make_shared<AddressWatch>(io_);
    std::string error;
    bool started = watch_->Start(
        [weak = weak_from_this()](std::span<const asio::ip::address> removed) {
            if (auto self = weak.lock()) {
                self->OnAddressesChanged(removed);
            }
        },
        error);
    if (!started) {
        // Without it a dropped link is found by silence, and attempts follow the backoff alone.
        watch_.reset();
    }
}

void ClientLink::OnAddressesChanged(std::span<const asio::ip::address> removed) {
    switch (state_) {
        case State::Joined:
            // The connection's own address is gone: its packets go nowhere from now on, and
            // waiting for silence would only delay coming back.
            if (connection_ && connection_->IsOpen() &&
                std::find(removed.begin(), removed.end(), local_.address()) != removed.end()) {
                // Ended through Fail and not Close, since OnClosed resumes only after a failed
                // link or a close by the peer.
                connection_->Fail("this machine's address " + local_.address().to_string() +
                                  " went away");
            }
            break;
        case State::Away:
        case State::Reconnecting:
            // A new address or route may be the way back: try now, from the start. A connect
            // just begun goes on (a burst of changes would otherwise restart it forever).
            backoff_ = kResumeBackoffFirst;
            // Applies to the connect phase only. In Away nothing is under way but the backoff
            // wait, which Attempt cancels.
            if (state_ == State::Reconnecting &&
                std::chrono::steady_clock::now() - attemptBegan_ < kAttemptRestartAfter) {
                break;
            }
            // Attempt works only from Away. It also raises attempt_, so that a late answer to the
            // connect it replaces is ignored.
            state_ = State::Away;
            Attempt();
            break;
        default:
            break;
    }
}

void ClientLink::OnClosed(Connection& c, const std::string& why) {
    // Open has put a newer connection in its place, and the old one's end must not touch the new
    // one's state.
    if (&c != connection_.get()) {
        return;
    }
    State was = state_;
    switch (was) {
        case State::Connecting:
        case State::Welcoming:
        case State::Snapshot:
            state_ = State::Closed;
            // Before the handshake is done the connection's words already say what went wrong with
            // TLS; later ones need the join put around them.
            if (!c.HandshakeDone()) {
                FinishJoin(DPERR_NOSESSIONS, why);  // the connection's own words for TLS
            } else if (why == kClosedByPeer) {
                FinishJoin(DPERR_NOSESSIONS, "the host closed the connection during the join");
            } else if (why.find("eset by peer") != std::string::npos) {
                FinishJoin(DPERR_NOSESSIONS, "the TCP connection was reset");
            } else {
                FinishJoin(DPERR_NOSESSIONS, "the join failed: " + why);
            }
            return;
        case State::Joined:
            // Coming back needs all of this: the participant is not leaving, it has a ticket,
            // stream_ still holds what the host may lack, and the link broke or the host closed
            // it. Anything else, such as our own full queue, is final.
            if (!leaving_ && ticket_ && stream_.Resumable() &&
                (c.LinkFailed() || why == kClosedByPeer)) {
                BeginResuming(LinkWords(why));
            } else {
                Lose(LinkWords(why));
            }
            return;
        case State::Presenting:
            // Goes by the start of the connection's own text. Any other failure while presenting
            // costs only this attempt.
            if (!c.HandshakeDone() && why.rfind("the host's certificate", 0) == 0) {
                // Whoever answers there now is not the host joined.
                Lose("the host is running another session (" + why + ")");
                return;
            }
            AttemptFailed();
            return;
        case State::Away:
        case State::Reconnecting:
        case State::Closed:
            return;
    }
}

// Starts the way back after a break: the program is told, the window begins and the first attempt
// is made at once, without waiting for the backoff.
void ClientLink::BeginResuming(const std::string& reason) {
    state_ = State::Away;
    lostReason_ = reason;
    lostAt_ = std::chrono::steady_clock::now();
    backoff_ = kResumeBackoffFirst;
    failedAttempts_ = 0;
    // A break may come in the middle of a replay; what was left of it is void, and the next
    // Resumed sets the number anew.
    replayLeft_ = 0;
    PublishKept();
    PublishResuming();
    ReportWithoutWaiting("parlix: the link to the host was lost (" + reason + "); coming back");
    view_.NoteLink(event::LinkLost{reason});
    // Runs from the moment of the loss and across all attempts, which do not extend it. Only a
    // resume, a loss or a leave stops it.
    windowTimer_.expires_at(lostAt_ + ticket_->window);
    windowTimer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
        auto self = weak.lock();
        // The link may have come back while this handler was already queued.
        if (ec || !self || !self->Resuming()) {
            return;
        }
        self->Lose("the link to the host was lost for " +
                   std::to_string(self->ticket_->window.count()) + " s");
    });
    Attempt();
}

// Makes one attempt over all known endpoints. It is reached from the backoff, an address change or
// a search result, so it first cancels the retry that may still be waiting.
void ClientLink::Attempt() {
    if (state_ != State::Away) {
        return;
    }
    retryTimer_.cancel();
    // The search runs beside the attempts and holds none of them up; searching_ keeps it to one at
    // a time.
    if (failedAttempts_ >= kAttemptsBeforeSearch && searchAgain_ && !searching_) {
        // The host's address may have changed too: look for the same session, same certificate.
        searching_ = true;
        searchAgain_([weak = weak_from_this(), &io = io_](Endpoints found) {
            // Handled on its own turn: the search may answer from within this call.
            asio::post(io, [weak, found = std::move(found)] {
                if (auto self = weak.lock()) {
                    self->OnFoundAgain(found);
                }
            });
        });
    }
    // Where a search found the session again comes first: by then the address joined has failed
    // at least twice.
    targets_ = found_;
    // OnFoundAgain adds only endpoints that are in neither list, so a find never puts an address
    // here twice.
    targets_.insert(targets_.end(), joined_.begin(), joined_.end());
    state_ = State::Reconnecting;
    attemptBegan_ = std::chrono::steady_clock::now();
    // Numbers the attempt so that late handlers can be told apart. If attempt 4 times out while
    // connecting, the number becomes 5, and an answer that still carries 4 is dropped in
    // ConnectNext.
    ++attempt_;
    // The join's timer is free by now and serves as the deadline for this attempt, from the
    // connect to the Resumed.
    joinTimer_.expires_after(kResumeAttemptTimeout);
    joinTimer_.async_wait(
        [weak = weak_from_this(), attempt = attempt_](const asio::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || self->attempt_ != attempt) {
                return;
            }
            // While connecting there is no new connection whose end could report the failure, so
            // it is noted here. When presenting, the close does it through OnClosed.
            if (self->state_ == State::Reconnecting) {
                ++self->attempt_;  // the connect's late answer is not this attempt's any more
                self->CancelConnect();
                self->AttemptFailed();
            } else if (self->state_ == State::Presenting) {
                self->connection_->Close("no answer to the resume in time");
            }
        });
    ConnectNext(attempt_);
}

void ClientLink::OnFoundAgain(const Endpoints& found) {
    // Cleared even when nothing was found, so that a later attempt may search again.
    searching_ = false;
    bool added = false;
    for (const auto& e : found) {
        if (std::find(joined_.begin(), joined_.end(), e) == joined_.end() &&
            std::find(found_.begin(), found_.end(), e) == found_.end()) {
            found_.push_back(e);
            added = true;
        }
    }
    // A new address is worth more than the wait for the one under way to time out.
    if (added && (state_ == State::Away || state_ == State::Reconnecting)) {
        // Replaces a connect under way. A link already in Presenting is left alone, as it has
        // reached a machine that answers; the new address then waits for the next attempt.
        state_ = State::Away;
        Attempt();
    }
}

void ClientLink::ConnectNext(unsigned attempt) {
    connecting_ = ConnectFirst(
        io_, targets_, kConnectStagger,
        [weak = weak_from_this(), attempt](const asio::error_code& ec,
                                           asio::ip::tcp::socket socket) {
            auto self = weak.lock();
            // Drops the answer of a replaced or timed-out attempt, and one that comes after the
            // link was lost for good.
            if (!self || self->attempt_ != attempt || self->state_ != State::Reconnecting) {
                return;
            }
            if (ec == asio::error::connection_refused) {
                // The host's machine answers and nothing accepts on the port: the host is gone.
                std::ostringstream where;
                where << self->joined_.front();
                self->Lose("the host is gone (nothing accepts on " + where.str() + " any more)");
                return;
            }
            if (ec) {
                // The attempt is over, so its deadline must not run on into the backoff wait.
                self->joinTimer_.cancel();
                self->AttemptFailed();
                return;
            }
            // Presents the latest secret, which changes with each resume, and the number of frames
            // received, from which the host knows where to go on.
            self->Open(std::move(socket), State::Presenting,
                       wire::Frame{wire::Resume{wire::kVersion, self->hello_.application,
                                                self->hello_.instance, self->ticket_->secret,
                                                self->stream_.ReceivedCount()}});
        });
}

void ClientLink::CancelConnect() {
    if (connecting_) {
        connecting_->Cancel();
        connecting_.reset();
    }
}

// Puts a new connection in place of the last one, for the join and for each resume alike.
void ClientLink::Open(asio::ip::tcp::socket socket, State next, const wire::Frame& first) {
    asio::error_code ignored;
    // Kept for OnAddressesChanged, which ends the link when this address disappears from the
    // machine.
    local_ = socket.local_endpoint(ignored);
    if (connection_) {
        connection_->Detach();  // the one that failed: its end is known already
    }
    connection_ = std::make_shared<Connection>(
        std::move(socket), backlogLimit_, Security{Security::End::Joiner, context_, fingerprint_});
    // Set before Start, because OnFrame and OnClosed go by state_ from the first event on.
    state_ = next;
    connection_->SetBacklogGauge(backlogGauge_);
    connection_->Start(this);
    connection_->Send(first);
}

// Plans the next attempt. The wait is used first and doubled after, so the waits are
// kResumeBackoffFirst, twice that, four times that and so on, up to kResumeBackoffMax.
void ClientLink::AttemptFailed() {
    // After Lose or Leave there is nothing to come back to, and no retry may be armed.
    if (!Resuming()) {
        return;
    }
    state_ = State::Away;
    ++failedAttempts_;
    PublishKept();
    retryTimer_.expires_after(backoff_);
    backoff_ = std::min(backoff_ * 2, kResumeBackoffMax);
    retryTimer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
        auto self = weak.lock();
        if (!ec && self) {
            self->Attempt();
        }
    });
}

// Matches both directions by count. Say we sent 10 frames and the host has 8: frames 9 and 10 go
// out again. If it sent 23 and we have 20, three more are to come, and the resume is announced
// after the third.
bool ClientLink::OnResumed(const wire::Resumed& r) {
    auto missed = stream_.After(r.received);
    // Either the host claims a count that stream_ cannot serve, or it has sent less than already
    // arrived here. No replay could mend that, so the session is lost.
    if (!missed || r.sent < stream_.ReceivedCount()) {
        auto connection = connection_;
        Lose("the host's counts do not fit this participant's (it kept another stream)");
        connection->Close("counts do not fit");
        return true;
    }
    joinTimer_.cancel();
    stream_.Acknowledge(r.received);
    // The Resume frame told the host this count already, so no separate acknowledgement is owed
    // for it.
    stream_.ReportedUpTo(stream_.ReceivedCount());
    // The next break has to present this secret instead of the one just used.
    ticket_->secret = r.secret;
    windowTimer_.cancel();
    state_ = State::Joined;
    PublishResuming();
    resumedAt_ = std::chrono::steady_clock::now();
    sentAgain_ = missed->size();
    // May be zero, when nothing was under way at the break; the resume is then announced at the
    // end of this method.
    receivedAgain_ = r.sent - stream_.ReceivedCount();
    replayLeft_ = receivedAgain_;
    // Sent straight to the connection: SendSession would keep and number them a second time. They
    // all go before control returns, so anything the program sends next follows them in order.
    for (wire::SharedBytes& bytes : *missed) {
        connection_->Send(std::move(bytes));
    }
    if (replayLeft_ == 0) {
        NoteResumed();
    }
    return true;
}

void ClientLink::NoteResumed() {
    // Measured up to the host's Resumed, not to the end of the replay, which may come later.
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(resumedAt_ - lostAt_);
    ReportWithoutWaiting("parlix: the link to the host is back after " +
                         std::to_string(gap.count()) + " ms");
    view_.NoteLink(
        event::LinkResumed{static_cast<std::uint64_t>(gap.count()), sentAgain_, receivedAgain_});
}

// The final end of a joined session. Timers, watch and connect are stopped first, then the view is
// marked and the waiting callers are answered.
void ClientLink::Lose(const std::string& reason) {
    state_ = State::Closed;
    PublishResuming();
    joinTimer_.cancel();
    retryTimer_.cancel();
    windowTimer_.cancel();
    ackTimer_.cancel();
    if (watch_) {
        watch_->Stop();
        watch_.reset();
    }
    CancelConnect();
    // Before the callbacks below, so that a request made from one of them is answered with
    // DPERR_SESSIONLOST.
    view_.MarkLost(reason);
    // Moved out, so that a callback which reaches pending_ cannot upset the loop. Each caller gets
    // its own request id back with the failure.
    auto pending = std::move(pending_);
    pending_.clear();
    wire::Reply lost{0, DPERR_SESSIONLOST, 0};
    for (auto& [id, done] : pending) {
        lost.requestId = id;
        done(lost);
    }
}

// Calls done exactly once on the paths that refuse, before returning. Otherwise it is kept in
// pending_ until the reply comes or Lose answers it, which during a break can take as long as the
// window.
void ClientLink::SendRequest(wire::Request request, ReplyDone done) {
    const bool live = state_ == State::Joined && connection_->IsOpen();
    if (!live && !Resuming()) {
        done(wire::Reply{0, view_.IsLost() ? DPERR_SESSIONLOST : DPERR_NOCONNECTION, 0});
        return;
    }
    // Only half the limit may fill up during a break. With a limit of 1000 bytes, a request is
    // turned away once more than 500 are kept.
    if (!live && stream_.KeptBytes() > backlogLimit_ / 2) {
        // As a Send with the queue full: the program may try again once the link is back.
        done(wire::Reply{0, DPERR_GENERIC, 0});
        return;
    }
    request.requestId = nextRequest_++;
    // Skips 0 when the counter wraps, as 0 is the id in the replies made up above for requests
    // never sent.
    if (nextRequest_ == 0) {
        nextRequest_ = 1;
    }
    // Entered before the send, so that the reply always finds its caller.
    pending_.emplace(request.requestId, std::move(done));
    SendSession(wire::Frame{request});
}

// Kept for later during a break, like a request. Before the join and after the end a line is
// dropped without a word, as chat has no reply to carry an error.
void ClientLink::SendChat(const wire::ChatSend& chat) {
    if ((state_ == State::Joined && connection_->IsOpen()) || Resuming()) {
        SendSession(wire::Frame{chat});
    }
}

void ClientLink::Leave() {
    // Makes OnClosed treat the coming close as the end, even if a ticket would allow a resume.
    leaving_ = true;
    if (Resuming()) {
        // Nobody to tell: the host's window ends the place.
        state_ = State::Closed;
        PublishResuming();
        joinTimer_.cancel();
        retryTimer_.cancel();
        windowTimer_.cancel();
        CancelConnect();
        if (connection_) {
            connection_->Close("leaving");
        }
        return;
    }
    // state_ stays as it is here; OnClosed completes the leave when the connection has ended.
    if (connection_ && connection_->IsOpen()) {
        connection_->Leave();
    }
}

}  // namespace parlix::session
