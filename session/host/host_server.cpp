#include "session/host/host_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "session/base/overloaded.h"
#include "session/net/bind_socket.h"
#include "session/tls/plaintext_benchmark.h"
#include "session/wire/session_stream.h"

namespace parlix::session {
namespace {
// An interface's network wider than this counts only as the /48 around the host's address: a
// short prefix must not exempt whole sites from their aggregate.
constexpr unsigned kOwnNetworkWidest = 48;
// A welcomed connection that has asked for no player this long after its Welcome is taken for
// idle when the cap on connections still joining needs room.
constexpr std::chrono::milliseconds kIdleAfterWelcome{1000};
// A participant's frames handled here are acknowledged this long after the first of them that
// is not yet (or at once, at SessionStream::kAckEvery).
constexpr std::chrono::milliseconds kAckDelay{200};
}  // namespace

// Tells a joiner why it is turned away before it is counted: over TLS (or unencrypted, to a
// joiner of that version), so the one frame it gets needs the handshake first; bounded in number
// and in time like the handshakes themselves.
class HostServer::DoorRefusal final : public Connection::Handler {
  public:
    DoorRefusal(HostServer& server, asio::ip::tcp::socket socket, wire::RefuseReason why)
        : server_(server),
          connection_(std::make_shared<Connection>(
              std::move(socket), kRefusalBytes,
              Security{Security::End::Host, server.identity_.context, {}})),
          timer_(server.io_) {
        connection_->Start(this);
        connection_->Send(wire::Frame{wire::Refuse{why}});
        connection_->Close("refused at the door", true);
        timer_.expires_after(kHandshakeTimeout);
        timer_.async_wait([this, alive = alive_](const asio::error_code& ec) {
            if (!ec && *alive) {
                connection_->Close("no handshake in time");
            }
        });
    }
    ~DoorRefusal() {
        connection_->Detach();
        connection_->Close("host going away");
    }
    bool OnFrame(Connection&, const wire::Frame&) override { return true; }
    void OnClosed(Connection&, const std::string&) override {
        *alive_ = false;
        timer_.cancel();
        asio::post(server_.io_, [&server = server_, this] { server.refusing_.erase(this); });
    }

  private:
    static constexpr std::size_t kRefusalBytes = 64;
    HostServer& server_;
    std::shared_ptr<Connection> connection_;
    asio::steady_timer timer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// One remote participant: its connection, its handshake state, and the pacing of its input by
// its source's allowances.
class HostServer::RemotePeer : public Participant, public Connection::Handler {
  public:
    // `address` is the one admission counted for `source` (and for its /48 when `counted`):
    // read once, so that the count given back is the one taken, whatever the socket says by then.
    RemotePeer(HostServer& server, asio::ip::tcp::socket socket, asio::ip::address address,
               asio::ip::address source, bool counted)
        : server_(server),
          connection_(std::make_shared<Connection>(
              std::move(socket), server.settings_.backlogLimit,
              Security{Security::End::Host, server.identity_.context, {}})),
          address_(std::move(address)),
          source_(std::move(source)),
          allowance_(server.sources_.At(source_)),
          aggregate_(counted ? &server.sources_.AggregateAt(source_) : nullptr),
          handshakeTimer_(server.io_),
          stream_(server.settings_.backlogLimit),
          ackTimer_(server.io_),
          holdTimer_(server.io_),
          admitted_(++server.admissions_) {
        connection_->CountBacklogIn(&server.backlog_);
    }
    ~RemotePeer() override {
        connection_->Detach();
        connection_->Close("host going away");
    }

    void Start() {
        connection_->Start(this);
        handshakeTimer_.expires_after(kHandshakeTimeout);
        handshakeTimer_.async_wait([this, alive = alive_](const asio::error_code& ec) {
            if (!ec && *alive && !joined_) {
                connection_->Close("no handshake in time");
            }
        });
    }

    void Deliver(const wire::Frame& frame, const wire::SharedBytes& encoded) override {
        if (!Keep(encoded) || held_) {
            return;
        }
        std::visit(
            Overloaded{
                [&](const OneOf<wire::PlayerCreated, wire::PlayerDestroyed, wire::GroupCreated,
                                wire::GroupDestroyed, wire::MemberAdded, wire::MemberRemoved,
                                wire::NameSet> auto&) { server_.Announce(connection_, encoded); },
                [&](const auto&) { connection_->Send(encoded); }},
            frame);
    }

    bool TakesEncodedSnapshot() const override { return true; }
    // A snapshot is what a source makes the host send by merely joining: charged to its budget,
    // as debt when it is larger than what is left, so that the source's next Hello waits.
    void DeliverEncoded(const wire::SharedBytes& bytes) override {
        ChargeFanOut(bytes->size());
        connection_->SendFirst(bytes);
    }

    void ChargeFanOut(std::size_t bytes) override {
        allowance_.fanOut.Take(static_cast<double>(bytes));
        if (aggregate_) {
            aggregate_->fanOut.Take(static_cast<double>(bytes));
        }
    }

    bool OnFrame(Connection& c, const wire::Frame& frame) override {
        if (!joined_) {
            return Handshake(c, frame);
        }
        return std::visit(
            Overloaded{
                [this, &c](const wire::Request& r) {
                    bool join = r.op == wire::RequestOp::CreatePlayer;
                    // A connection's first player waits for the join rate but not for the
                    // budget: its Hello did, and what the source owes since is that snapshot.
                    bool budget = !(join && players.empty());
                    if (Held(c, allowance_.requests, join, budget)) {
                        creating_ = join;
                        return true;
                    }
                    creating_ = false;
                    Handled();
                    allowance_.requests.Take();
                    if (join) {
                        allowance_.joins.Take();
                        if (aggregate_) {
                            aggregate_->joins.Take();
                        }
                        if (AggregateFull()) {
                            SendReply(wire::Reply{r.requestId, DPERR_CANTCREATEPLAYER, 0});
                            return true;
                        }
                    }
                    wire::Reply reply = server_.authority_.Handle(*this, r);
                    if (join && aggregate_ && reply.result == DP_OK) {
                        ++aggregate_->players;
                        ++aggregatePlayers_;
                    }
                    SendReply(reply);
                    if (!seated_ && !players.empty()) {
                        seated_ = true;
                        handshakeTimer_.cancel();
                        server_.Seated(*this);
                    }
                    return true;
                },
                [this, &c](const wire::ChatSend& chat) {
                    if (Held(c, allowance_.chats)) {
                        return true;
                    }
                    allowance_.chats.Take();
                    Handled();
                    server_.authority_.HandleChat(*this, chat);
                    return true;
                },
                [](const wire::Heartbeat&) { return true; },
                // One that goes back or past what was sent is a broken peer: closed.
                [this](const wire::Ack& ack) { return stream_.Acknowledge(ack.received); },
                // What only a host sends, and a second Hello: the participant is closed.
                [](const OneOf<wire::Hello, wire::Welcome, wire::Refuse, wire::Reply,
                               wire::PlayerCreated, wire::GroupCreated, wire::PlayerDestroyed,
                               wire::GroupDestroyed, wire::MemberAdded, wire::MemberRemoved,
                               wire::NameSet, wire::Chat, wire::SnapshotPlayer, wire::SnapshotGroup,
                               wire::SnapshotMember, wire::SnapshotEnd, wire::ResumeTicket,
                               wire::Resume, wire::Resumed> auto&) { return false; },
            },
            frame);
    }

    Pacer* InputPacer() override { return &allowance_.input; }
    void OnInputHeld() override {
        server_.sources_.Report(
            source_, SourceReport::Input,
            "delaying input from " + address_.to_string() + ": over PARLIX_INPUT_RATE");
    }

    void OnClosed(Connection& c, const std::string& why) override {
        *alive_ = false;
        handshakeTimer_.cancel();
        ackTimer_.cancel();
        if (why == kTooManyKeyUpdates) {
            server_.sources_.Report(source_, SourceReport::KeyUpdates,
                                    "closed a connection from " + address_.to_string() + ": " +
                                        std::string(kTooManyKeyUpdates));
        }
        if (joined_ && !players.empty() && c.LinkFailed() && Hold(why)) {
            return;
        }
        ForgetSecret();
        // A participant that did not leave by itself was dropped: say why, for whoever runs
        // the host (a leave is the peer closing; handshakes that fail are not worth a line).
        if (joined_ && !players.empty() && why != kClosedByPeer) {
            server_.sources_.Report(source_, SourceReport::Dropped,
                                    "dropped player " + std::to_string(players.front()) + " (" +
                                        address_.to_string() + "): " + why);
        }
        if (joined_) {
            server_.authority_.Leave(*this);
            GiveBackPlaces();
        }
        joined_ = false;
        // Removed after the connection's own handler has returned.
        asio::post(server_.io_, [&server = server_, this] { server.Remove(*this); });
    }

    // Ends its session at the host's word: its players leave as on any departure, and it is told
    // why before the connection closes (a place kept for a lost link ends at once). Its secret is
    // remembered, so that a resume with it is refused as kicked.
    void Expel(wire::RefuseReason why) {
        if (secret_) {
            server_.RememberKicked(*secret_);
        }
        ForgetSecret();
        if (held_) {
            EndHeld(why == wire::RefuseReason::Banned ? "banned" : "kicked", false);
            return;
        }
        if (joined_) {
            server_.authority_.Leave(*this);
            GiveBackPlaces();
        }
        joined_ = false;
        connection_->Send(wire::Frame{wire::Refuse{why}});
        // Before its handshake nothing can be told: closed at once, so that a ban takes it now.
        connection_->Close(why == wire::RefuseReason::Banned ? "banned" : "kicked",
                           connection_->HandshakeDone());
    }

    Connection& Link() { return *connection_; }
    const asio::ip::address& Source() const { return source_; }
    bool CountedAbove() const { return aggregate_ != nullptr; }
    std::uint64_t Admitted() const { return admitted_; }
    bool IsJoined() const { return joined_; }
    bool IsHeld() const { return held_; }
    const std::optional<wire::ResumeSecret>& Secret() const { return secret_; }

    // Ends a place kept for a lost link as a departure, announced to everyone, with a log line
    // when `report` (a kick is the host's own doing). Never from inside the authority's
    // announcements (see DropHeld).
    void EndHeld(const std::string& why, bool report = true) {
        if (!held_) {
            return;
        }
        StopHolding();
        ForgetSecret();
        if (report && !players.empty()) {
            server_.sources_.Report(source_, SourceReport::Dropped,
                                    "dropped player " + std::to_string(players.front()) + " (" +
                                        address_.to_string() + "): " + why);
        }
        server_.authority_.Leave(*this);
        GiveBackPlaces();
        joined_ = false;
        asio::post(server_.io_, [&server = server_, this] { server.Remove(*this); });
    }

    // How far a connection still joining has come, for the cap's choice (the lowest goes first):
    // it was welcomed over a second ago and has not asked for a player (0), which a joiner does
    // a round trip after its snapshot; it has sent nothing (1), which a joiner's first bytes may
    // also be, a moment after its connect; welcomed within that second (2); in TLS (3); past TLS
    // without a Hello handled (4); its CreatePlayer is held by its source's pacing (5).
    int JoiningRank() {
        if (joined_) {
            if (creating_) {
                return 5;
            }
            return Pacer::Clock::now() - welcomedAt_ > kIdleAfterWelcome ? 0 : 2;
        }
        switch (connection_->HandshakeProgress()) {
            case 0:
                return 1;
            case 1:
                return 3;
            default:
                return 4;
        }
    }

  private:
    bool Handshake(Connection& c, const wire::Frame& frame) {
        if (const auto* resume = std::get_if<wire::Resume>(&frame)) {
            return TakeResume(c, *resume);
        }
        auto* hello = std::get_if<wire::Hello>(&frame);
        if (!hello) {
            return false;
        }
        const auto& session = server_.authority_.Session();
        auto refuse = [&](wire::RefuseReason why) {
            c.Send(wire::Frame{wire::Refuse{why}});
            c.Close("refused", true);
            return true;
        };
        if (!c.Encrypted() && !PlaintextBenchmarkBuild()) {
            server_.sources_.Report(source_, SourceReport::Version,
                                    "refused a join from " + address_.to_string() +
                                        ": unencrypted, protocol version " +
                                        std::to_string(hello->version) + "; this host speaks " +
                                        std::to_string(wire::kVersion) + " over TLS");
            return refuse(wire::RefuseReason::Version);
        }
        if (hello->version != wire::kVersion) {
            server_.sources_.Report(source_, SourceReport::Version,
                                    "refused a join from " + address_.to_string() +
                                        ": protocol version " + std::to_string(hello->version) +
                                        ", this host speaks " + std::to_string(wire::kVersion));
            return refuse(wire::RefuseReason::Version);
        }
        if (!(hello->application == session.application)) {
            return refuse(wire::RefuseReason::WrongApplication);
        }
        if (!(hello->instance == session.instance)) {
            return refuse(wire::RefuseReason::NoSuchSession);
        }
        // While the source owes its budget (its last joiners' snapshots among what it owes),
        // its next join waits here, before the host sends another snapshot.
        Pacer::Clock::duration budgetWait{};
        WaitForBudget(budgetWait);
        if (budgetWait.count() > 0) {
            c.HoldFrame(budgetWait);
            return true;
        }
        switch (server_.authority_.Admit(*this)) {
            case HostAuthority::Admission::Full:
                server_.sources_.Report(
                    source_, SourceReport::Full,
                    "refused a join from " + address_.to_string() + ": the session is full");
                return refuse(wire::RefuseReason::Full);
            case HostAuthority::Admission::Busy:
                server_.sources_.Report(source_, SourceReport::Busy,
                                        "refused a join from " + address_.to_string() +
                                            ": the host's own queue is over PARLIX_QUEUE_LIMIT");
                return refuse(wire::RefuseReason::Busy);
            case HostAuthority::Admission::Admitted:
                break;
        }
        joined_ = true;
        welcomedAt_ = Pacer::Clock::now();
        // Welcomed, it takes no place, but it is still joining until its first player.
        AwaitPlayer();
        server_.authority_.SendSnapshot(*this);
        SendTicket(c);
        return true;
    }

    // How to come back after a lost link: the secret, right after the snapshot, over TLS only.
    // None when the window is 0 or no secret could be drawn: the place then ends with the link,
    // and nothing it is sent is kept.
    void SendTicket(Connection& c) {
        const unsigned window = server_.settings_.resumeWindow;
        auto secret = window != 0 && c.Encrypted() ? NewResumeSecret() : std::nullopt;
        if (!secret) {
            stream_.Abandon();
            return;
        }
        secret_ = *secret;
        server_.resumable_[*secret] = this;
        c.Send(wire::Frame{wire::ResumeTicket{window, *secret}});
    }

    // A Resume in place of a Hello: checked like a join (TLS, version, application, instance,
    // the source's join pacing), then the secret and the counts; taken, the place moves here.
    bool TakeResume(Connection& c, const wire::Resume& resume) {
        const auto& session = server_.authority_.Session();
        auto refuse = [&](wire::RefuseReason why, const std::string& line) {
            server_.sources_.Report(source_, SourceReport::Resumes,
                                    "refused a resume from " + address_.to_string() + ": " + line);
            c.Send(wire::Frame{wire::Refuse{why}});
            c.Close("refused", true);
            return true;
        };
        if (!c.Encrypted()) {
            return refuse(wire::RefuseReason::Version, "unencrypted");
        }
        if (resume.version != wire::kVersion) {
            return refuse(wire::RefuseReason::Version,
                          "protocol version " + std::to_string(resume.version) +
                              ", this host speaks " + std::to_string(wire::kVersion));
        }
        if (!(resume.application == session.application)) {
            return refuse(wire::RefuseReason::WrongApplication, "another application");
        }
        if (!(resume.instance == session.instance)) {
            return refuse(wire::RefuseReason::NoSuchSession, "another session instance");
        }
        if (Held(c, allowance_.joins, true, false)) {
            return true;
        }
        allowance_.joins.Take();
        if (aggregate_) {
            aggregate_->joins.Take();
        }
        RemotePeer* from = server_.ResumableBy(resume.secret);
        // A place is a player: a ticket of a connection that never had one resumes nothing.
        if (!from || from == this || !from->IsJoined() || from->players.empty()) {
            if (server_.WasKicked(resume.secret)) {
                return refuse(wire::RefuseReason::Kicked, "its participant was kicked");
            }
            return refuse(wire::RefuseReason::ResumeRefused, "no place is kept under that secret");
        }
        auto missed = from->stream_.After(resume.received);
        if (!missed) {
            return refuse(wire::RefuseReason::ResumeRefused,
                          "its count does not fit what the host kept");
        }
        auto next = NewResumeSecret();
        if (!next) {
            return refuse(wire::RefuseReason::ResumeRefused, "no new secret could be drawn");
        }
        TakeOver(*from, *next);
        // The answer and what the participant missed, in order, before anything else.
        auto bytes = std::make_shared<wire::Bytes>(wire::EncodeFrame(
            wire::Frame{wire::Resumed{stream_.ReceivedCount(), stream_.Sent(), *next}}));
        for (const auto& frame : *missed) {
            bytes->insert(bytes->end(), frame->begin(), frame->end());
        }
        stream_.Acknowledge(resume.received);
        stream_.ReportedUpTo(stream_.ReceivedCount());
        c.SendFirst(std::move(bytes));
        server_.Seated(*this);
        return true;
    }

    // Takes `from`'s place: its players, the stream, the places its players hold in a /48 (now
    // this source's), a new secret. `from` goes without a departure.
    void TakeOver(RemotePeer& from, const wire::ResumeSecret& next) {
        server_.authority_.Replace(from, *this);
        stream_ = std::move(from.stream_);
        from.GiveBackPlaces();
        if (aggregate_) {
            aggregatePlayers_ = static_cast<unsigned>(players.size());
            aggregate_->players += aggregatePlayers_;
        }
        from.ForgetSecret();
        from.Retire();
        secret_ = next;
        server_.resumable_[next] = this;
        joined_ = true;
        seated_ = true;
        welcomedAt_ = Pacer::Clock::now();
        handshakeTimer_.cancel();
    }

    // Its place went to a new connection: it ends without a word to anyone.
    void Retire() {
        joined_ = false;
        players.clear();
        if (held_) {
            StopHolding();
            asio::post(server_.io_, [&server = server_, this] { server.Remove(*this); });
            return;
        }
        connection_->Close("resumed on a new connection");
    }

    // Keeps a seated peer whose link failed, for the window; false when its place goes with the
    // link (no window, no ticket, it gave up keeping, or the host is stopping).
    bool Hold(const std::string& why) {
        const unsigned window = server_.settings_.resumeWindow;
        if (window == 0 || !secret_ || !stream_.Resumable() || server_.stopped_) {
            return false;
        }
        held_ = true;
        ++server_.held_;
        holdToken_ = std::make_shared<bool>(true);
        const std::string seconds = std::to_string(window);
        server_.sources_.Report(source_, SourceReport::Held,
                                "lost the link to player " + std::to_string(players.front()) +
                                    " (" + address_.to_string() + "): " + why +
                                    "; its place is kept for " + seconds + " s");
        holdTimer_.expires_after(std::chrono::seconds(window));
        holdTimer_.async_wait([this, token = holdToken_, seconds](const asio::error_code& ec) {
            if (!ec && *token) {
                EndHeld("its link was lost for " + seconds + " s");
            }
        });
        return true;
    }

    void StopHolding() {
        held_ = false;
        --server_.held_;
        *holdToken_ = false;
        holdTimer_.cancel();
    }

    // Numbers and keeps a session frame it is sent; false when that drops it (held, past the
    // bound). While connected, passing the bound only gives up keeping (it can no longer resume).
    bool Keep(const wire::SharedBytes& encoded) {
        if (stream_.Keep(encoded)) {
            return true;
        }
        if (held_) {
            DropHeld();
            return false;
        }
        stream_.Abandon();
        ForgetSecret();
        server_.sources_.Report(source_, SourceReport::Resumes,
                                "no longer keeping the place of " + address_.to_string() +
                                    " for a lost link: what it has not acknowledged passed "
                                    "PARLIX_BACKLOG_LIMIT");
        return true;
    }

    // Past the bound while held: it leaves, posted, since this comes from inside the authority's
    // announcement to everyone.
    void DropHeld() {
        if (dropPosted_) {
            return;
        }
        dropPosted_ = true;
        asio::post(server_.io_, [this, token = holdToken_] {
            if (*token) {
                EndHeld("what it missed while its link was gone passed PARLIX_BACKLOG_LIMIT");
            }
        });
    }

    void ForgetSecret() {
        if (!secret_) {
            return;
        }
        auto it = server_.resumable_.find(*secret_);
        if (it != server_.resumable_.end() && it->second == this) {
            server_.resumable_.erase(it);
        }
        secret_.reset();
    }

    void SendReply(const wire::Reply& reply) {
        auto encoded = wire::EncodeShared(wire::Frame{reply});
        Keep(encoded);
        connection_->Send(std::move(encoded));
    }

    // One more of its frames handled: acknowledged at kAckEvery, or kAckDelay after the first.
    void Handled() {
        stream_.Received();
        if (stream_.AckDue()) {
            connection_->Send(wire::Frame{stream_.TakeAck()});
            return;
        }
        if (ackArmed_) {
            return;
        }
        ackArmed_ = true;
        ackTimer_.expires_after(kAckDelay);
        ackTimer_.async_wait([this, alive = alive_](const asio::error_code& ec) {
            if (ec || !*alive) {
                return;
            }
            ackArmed_ = false;
            if (stream_.AckPending()) {
                connection_->Send(wire::Frame{stream_.TakeAck()});
            }
        });
    }

    void AwaitPlayer() {
        handshakeTimer_.expires_after(kPlayerTimeout);
        handshakeTimer_.async_wait([this, alive = alive_](const asio::error_code& ec) {
            if (ec || !*alive || !players.empty()) {
                return;
            }
            if (creating_) {
                AwaitPlayer();  // it asked; its source's pacing holds it, for a bounded time
                return;
            }
            connection_->Close("no player in time");
        });
    }

    // Whether the frame must wait for its source's allowances (the kind's pacer, the joins'
    // when it creates a player, and with `budget` the fan-out budget, which actions pay for
    // afterwards), and for its /48's when that is counted: the longest wait of them all.
    bool Held(Connection& c, Pacer& kind, bool join = false, bool budget = true) {
        auto wait = kind.WaitFor();
        if (join) {
            if (auto joinWait = allowance_.joins.WaitFor(); joinWait > wait) {
                wait = joinWait;
                server_.sources_.Report(
                    source_, SourceReport::JoinRate,
                    "delaying joins from " + address_.to_string() + ": over PARLIX_JOIN_RATE");
            }
            if (aggregate_) {
                if (auto aggregateWait = aggregate_->joins.WaitFor(); aggregateWait > wait) {
                    wait = aggregateWait;
                    server_.sources_.ReportAggregate(
                        source_, SourceReport::JoinRate,
                        "delaying joins from " + address_.to_string() +
                            ": its /48 is over PARLIX_JOIN_RATE_PER_48");
                }
            }
        }
        if (budget) {
            WaitForBudget(wait);
        }
        if (wait.count() <= 0) {
            return false;
        }
        c.HoldFrame(wait);
        return true;
    }

    // Raises `wait` to what the fan-out budgets ask (the source's, and its /48's when counted),
    // saying so when one of them is what holds the input.
    void WaitForBudget(Pacer::Clock::duration& wait) {
        if (auto budgetWait = allowance_.fanOut.WaitFor(); budgetWait > wait) {
            wait = budgetWait;
            server_.sources_.Report(
                source_, SourceReport::Budget,
                "delaying input from " + address_.to_string() + ": over PARLIX_FANOUT_BUDGET");
        }
        if (aggregate_) {
            if (auto aggregateWait = aggregate_->fanOut.WaitFor(); aggregateWait > wait) {
                wait = aggregateWait;
                server_.sources_.ReportAggregate(
                    source_, SourceReport::Budget,
                    "delaying input from " + address_.to_string() +
                        ": its /48 is over PARLIX_FANOUT_BUDGET_PER_48");
            }
        }
    }

    // Whether a player more would take its /48 past PARLIX_PLAYERS_PER_48.
    bool AggregateFull() {
        const unsigned most = server_.settings_.playersPer48;
        if (!aggregate_ || most == 0 || aggregate_->players < most) {
            return false;
        }
        server_.sources_.ReportAggregate(source_, SourceReport::Full,
                                         "refused a player from " + address_.to_string() +
                                             ": its /48 is at PARLIX_PLAYERS_PER_48 (" +
                                             std::to_string(most) + ")");
        return true;
    }

    // The places its players took in its /48, given back when they leave.
    void GiveBackPlaces() {
        if (aggregate_) {
            aggregate_->players -= std::min(aggregate_->players, aggregatePlayers_);
        }
        aggregatePlayers_ = 0;
    }

    HostServer& server_;
    std::shared_ptr<Connection> connection_;
    asio::ip::address address_;
    asio::ip::address source_;
    SourceBook::Source& allowance_;     // stays while this connection is counted
    SourceBook::Aggregate* aggregate_;  // its /48, when counted; stays as long
    unsigned aggregatePlayers_ = 0;
    asio::steady_timer handshakeTimer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    SessionStream stream_;
    std::optional<wire::ResumeSecret> secret_;  // its ticket's, while it may resume
    asio::steady_timer ackTimer_;
    bool ackArmed_ = false;
    asio::steady_timer holdTimer_;  // the resume window, while held
    std::shared_ptr<bool> holdToken_ = std::make_shared<bool>(false);  // true while held
    bool held_ = false;        // its link is gone and its place kept
    bool dropPosted_ = false;  // past the bound while held: it leaves
    std::uint64_t admitted_;
    bool joined_ = false;    // welcomed: it hears the session
    bool seated_ = false;    // it has had a player: no longer joining
    bool creating_ = false;  // its CreatePlayer is held by its source's pacing
    Pacer::Clock::time_point welcomedAt_;
};

HostServer::HostServer(asio::io_context& io, HostAuthority::Config config, const Settings& settings,
                       HostIdentity identity, ParticipantView& ownView, EventQueue& ownQueue)
    : io_(io),
      settings_(settings),
      identity_(std::move(identity)),
      authority_([&] {
          config.playersPerParticipant = settings.playersPerConnection;
          return std::move(config);
      }()),
      own_(ownView),
      discovery_(
          io,
          [this] {
              const auto& s = authority_.Session();
              wire::SessionAnswer a;
              a.application = s.application;
              a.instance = s.instance;
              a.available = authority_.Available();
              a.maxPlayers = s.maxPlayers;
              a.currentPlayers = authority_.CurrentPlayers();
              a.tcpPort = settings_.port;
              a.fingerprint = identity_.fingerprint;
              a.name = s.name;
              return a;
          },
          settings.discoveryRate),
      sources_(settings),
      ownNetworks_(kOwnNetworkWidest),
      announcementWindow_(io) {
    backlog_.limit = settings.totalBacklogLimit;
    backlog_.over = [this] { ShedBacklog(); };
    authority_.ownQueueFull = [&ownQueue] { return ownQueue.OverLimit(); };
}

// Stop() cancels timers, whose cancel() throws only for an error that Asio's timers never report.
HostServer::~HostServer() {  // NOLINT(bugprone-exception-escape)
    Stop();
}

std::error_code HostServer::Start() {
    std::vector<asio::ip::tcp::endpoint> eps;
    asio::error_code ec;
    if (!settings_.bind.empty()) {
        auto addr = asio::ip::make_address(settings_.bind, ec);
        if (ec) {
            return ec;
        }
        eps.emplace_back(addr, settings_.port);
    } else {
        eps.emplace_back(asio::ip::tcp::v4(), settings_.port);
        eps.emplace_back(asio::ip::tcp::v6(), settings_.port);
    }
    for (std::size_t i = 0; i < eps.size(); ++i) {
        auto a = std::make_unique<asio::ip::tcp::acceptor>(io_);
        bool optionalV6 = settings_.bind.empty() && i == 1;
        ec = OpenAndBind(*a, eps[i], {.reuseAddress = true});
        if (optionalV6 && WithoutIpv6(ec)) {
            break;
        }
        if (ec) {
            return ec;
        }
        a->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            return ec;
        }
        // Connections are taken until none waits (see AcceptWaiting).
        a->native_non_blocking(true, ec);
        if (ec) {
            return ec;
        }
        acceptors_.push_back(std::move(a));
    }
    if (auto dec = discovery_.Bind(settings_.bind, settings_.port)) {
        return dec;
    }
    authority_.Admit(own_);
    for (std::size_t i = 0; i < acceptors_.size(); ++i) {
        acceptRetry_.push_back(std::make_unique<asio::steady_timer>(io_));
        Accept(i);
    }
    return {};
}

void HostServer::Announce(const std::shared_ptr<Connection>& connection,
                          const wire::SharedBytes& frame) {
    if (!windowOpen_) {
        connection->Send(frame);
        OpenAnnouncementWindow(kFirstAnnouncementWindow);
        return;
    }
    if (connection->Queue(frame)) {
        announced_.push_back(connection);
    }
}

void HostServer::OpenAnnouncementWindow(std::chrono::milliseconds length) {
    windowOpen_ = true;
    windowLength_ = length;
    announcementWindow_.expires_after(length);
    announcementWindow_.async_wait([this](const asio::error_code& ec) {
        if (!ec) {
            EndAnnouncementWindow();
        }
    });
}

void HostServer::EndAnnouncementWindow() {
    windowOpen_ = false;
    if (announced_.empty()) {
        return;
    }
    for (const auto& connection : std::exchange(announced_, {})) {
        connection->Flush();
    }
    OpenAnnouncementWindow(std::min(2 * windowLength_, kLongestAnnouncementWindow));
}

void HostServer::ShedBacklog() {
    if (backlog_.bytes <= backlog_.limit) {
        return;
    }
    std::vector<RemotePeer*> largest;
    for (auto& [raw, owned] : peers_) {
        if (raw->Link().IsOpen() && raw->Link().Backlog() > 0) {
            largest.push_back(raw);
        }
    }
    std::sort(largest.begin(), largest.end(), [](RemotePeer* a, RemotePeer* b) {
        return a->Link().Backlog() > b->Link().Backlog();
    });
    for (RemotePeer* peer : largest) {
        if (backlog_.bytes <= backlog_.limit) {
            break;
        }
        peer->Link().Close("backlog over the host's total cap (PARLIX_TOTAL_BACKLOG_LIMIT)");
    }
}

void HostServer::Stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    asio::error_code ec;
    for (auto& a : acceptors_) {
        a->close(ec);
    }
    for (auto& t : acceptRetry_) {
        t->cancel();
    }
    discovery_.Stop();
    announcementWindow_.cancel();
    for (const auto& connection : std::exchange(announced_, {})) {
        connection->Flush();
    }
    std::vector<RemotePeer*> all;
    for (auto& [p, owned] : peers_) {
        all.push_back(p);
    }
    for (RemotePeer* p : all) {
        if (p->IsHeld()) {
            p->EndHeld("session ended", false);
        } else {
            p->Link().Close("session ended", true);
        }
    }
    refusing_.clear();
}

void HostServer::Accept(std::size_t index) {
    acceptors_[index]->async_wait(
        asio::socket_base::wait_read, [this, index](const asio::error_code& ec) {
            if (stopped_ || ec == asio::error::operation_aborted) {
                return;
            }
            if (!ec && AcceptWaiting(index)) {
                Accept(index);
                return;
            }
            // Out of descriptors (or another passing failure): try again a little later instead
            // of spinning on a listen queue that stays readable.
            acceptRetry_[index]->expires_after(kAcceptRetryDelay);
            acceptRetry_[index]->async_wait([this, index](const asio::error_code& wait) {
                if (!wait && !stopped_) {
                    Accept(index);
                }
            });
        });
}

bool HostServer::AcceptWaiting(std::size_t index) {
    asio::ip::tcp::acceptor& acceptor = *acceptors_[index];
    // The connections waiting are taken with the system's own call, which hands over the peer's
    // address with the descriptor: a source past its connection rate is closed before anything
    // else is spent on it (no socket object, no reactor registration, no address lookup). A turn
    // takes at most this many, so that a flood of connections leaves the others their turns.
    constexpr int kAcceptsPerTurn = 64;
    for (int taken = 0; taken < kAcceptsPerTurn && !stopped_; ++taken) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &size,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            switch (errno) {
                case EAGAIN:
#if EAGAIN != EWOULDBLOCK
                case EWOULDBLOCK:
#endif
                    return true;
                case EINTR:
                case ECONNABORTED:
                case EPROTO:
                case EPERM:
                    continue;  // that one connection is gone, not the listener
                default:
                    return false;  // out of descriptors or memory: wait a little
            }
        }
        asio::ip::tcp::endpoint remote;
        if (size > remote.capacity()) {
            ::close(fd);
            continue;
        }
        std::memcpy(remote.data(), &peer, size);
        remote.resize(size);
        Admit(fd, remote.address(), remote.protocol());
    }
    return true;
}

void HostServer::Admit(int fd, const asio::ip::address& address, asio::ip::tcp protocol) {
    asio::ip::address source = SourceBook::SourceOf(address);
    // The host's own LANs are never one site: a LAN party behind one /48 counts per /64 only.
    const bool counted = SourceBook::AggregateOf(source) && !ownNetworks_.Holds(address);
    const SourceBook::Admission admission = sources_.Open(source, counted);
    const bool tooFast = admission == SourceBook::Admission::TooFast ||
                         admission == SourceBook::Admission::AggregateTooFast;
    asio::ip::tcp::socket socket(io_);
    if (!tooFast) {
        asio::error_code ec;
        socket.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            if (admission == SourceBook::Admission::Admitted) {
                sources_.Close(source, counted);
            }
            return;
        }
    }
    switch (admission) {
        case SourceBook::Admission::Admitted:
            break;
        case SourceBook::Admission::AggregateAtLimit:
            sources_.ReportAggregate(source, SourceReport::Connections,
                                     "refused a connection from " + address.to_string() +
                                         ": its /48 is over PARLIX_CONNECTIONS_PER_48 (" +
                                         std::to_string(settings_.connectionsPer48) + ")");
            RefuseAtTheDoor(std::move(socket), wire::RefuseReason::AtAddressLimit);
            return;
        case SourceBook::Admission::AtLimit:
            sources_.Report(source, SourceReport::Connections,
                            "refused a connection from " + address.to_string() +
                                ": over PARLIX_CONNECTIONS_PER_ADDRESS (" +
                                std::to_string(settings_.connectionsPerAddress) + ")");
            RefuseAtTheDoor(std::move(socket), wire::RefuseReason::AtAddressLimit);
            return;
        case SourceBook::Admission::Banned:
            sources_.Report(source, SourceReport::Banned,
                            "closed a connection from " + address.to_string() + ": banned");
            RefuseAtTheDoor(std::move(socket), wire::RefuseReason::Banned);
            return;
        case SourceBook::Admission::TooFast:
            // Before any TLS work, and without a word: a refusal would cost the handshake that
            // the rate is there to spare.
            sources_.Report(source, SourceReport::ConnectionRate,
                            "closed a connection from " + address.to_string() +
                                ": over PARLIX_CONNECTION_RATE (" +
                                std::to_string(static_cast<unsigned>(settings_.connectionRate)) +
                                "/s)");
            ::close(fd);
            return;
        case SourceBook::Admission::AggregateTooFast:
            sources_.ReportAggregate(
                source, SourceReport::ConnectionRate,
                "closed a connection from " + address.to_string() +
                    ": its /48 is over PARLIX_CONNECTION_RATE_PER_48 (" +
                    std::to_string(static_cast<unsigned>(settings_.connectionRatePer48)) + "/s)");
            ::close(fd);
            return;
    }
    if (joining_.size() >= settings_.handshakeLimit) {
        DropOneJoining();
    }
    auto peer = std::make_unique<RemotePeer>(*this, std::move(socket), address, source, counted);
    RemotePeer* raw = peer.get();
    peers_.emplace(raw, std::move(peer));
    joining_.push_back(raw);
    raw->Start();
}

void HostServer::DropOneJoining() {
    // From the source that holds the most of them, so that many addresses that each keep a
    // crowd joining make room among themselves; of its connections, the oldest of those that
    // came least far: a joiner's handshake takes a round trip or two, and sockets that have sent
    // nothing, or welcomed ones that ask for no player, must not push it out while it does.
    std::map<asio::ip::address, int> held;
    for (RemotePeer* p : joining_) {
        ++held[p->Source()];
    }
    auto victim = joining_.end();
    int most = 0, least = std::numeric_limits<int>::max();
    for (auto it = joining_.begin(); it != joining_.end(); ++it) {
        int count = held[(*it)->Source()];
        if (count < most) {
            continue;
        }
        int rank = (*it)->JoiningRank();
        if (count > most || rank < least) {
            most = count;
            least = rank;
            victim = it;
        }
    }
    RemotePeer* dropped = *victim;
    joining_.erase(victim);
    sources_.Report(dropped->Source(), SourceReport::Handshakes,
                    std::string(dropped->IsJoined() ? "closed a join without a player from "
                                                    : "closed an unfinished handshake from ") +
                        dropped->Source().to_string() + ": over PARLIX_HANDSHAKE_LIMIT (" +
                        std::to_string(settings_.handshakeLimit) + ")");
    dropped->Link().Close("handshake cap reached");
}

void HostServer::RefuseAtTheDoor(asio::ip::tcp::socket socket, wire::RefuseReason why) {
    // Past the cap a refusal is a bare close: a source flooding the door costs handshakes only
    // up to it, and never takes a place from the joiners' own handshakes.
    if (refusing_.size() >= settings_.handshakeLimit) {
        asio::error_code ec;
        socket.close(ec);
        return;
    }
    auto refusal = std::make_unique<DoorRefusal>(*this, std::move(socket), why);
    DoorRefusal* raw = refusal.get();
    refusing_.emplace(raw, std::move(refusal));
}

std::uint16_t HostServer::TcpPort() const {
    asio::error_code ec;
    return acceptors_.empty() ? 0 : acceptors_.front()->local_endpoint(ec).port();
}

HostServer::RemotePeer* HostServer::PeerOf(DPID player) {
    for (auto& [raw, owned] : peers_) {
        if (std::find(raw->players.begin(), raw->players.end(), player) != raw->players.end()) {
            return raw;
        }
    }
    return nullptr;
}

HRESULT HostServer::Expel(DPID player, bool ban, BanWidth width) {
    if (std::find(own_.players.begin(), own_.players.end(), player) != own_.players.end()) {
        return DPERR_ACCESSDENIED;
    }
    RemotePeer* peer = PeerOf(player);
    if (!peer || !peer->IsJoined()) {
        return DPERR_INVALIDPLAYER;
    }
    const asio::ip::address source = peer->Source();
    const bool wide = ban && width == BanWidth::Slash48;
    const auto aggregate = SourceBook::AggregateOf(source);
    if (wide && !aggregate) {
        return DPERR_INVALIDPARAMS;
    }
    if (!ban) {
        peer->Expel(wire::RefuseReason::Kicked);
        return DP_OK;
    }
    if (wide) {
        sources_.BanAggregate(source);
    } else {
        sources_.Ban(source);
    }
    // The named player goes first, then the others it covers in the order they were admitted.
    std::vector<RemotePeer*> others;
    for (auto& [raw, owned] : peers_) {
        bool covered = raw->Source() == source ||
                       (wide && SourceBook::AggregateOf(raw->Source()) == aggregate);
        if (raw != peer && covered) {
            others.push_back(raw);
        }
    }
    std::sort(others.begin(), others.end(),
              [](RemotePeer* a, RemotePeer* b) { return a->Admitted() < b->Admitted(); });
    peer->Expel(wire::RefuseReason::Banned);
    for (RemotePeer* other : others) {
        other->Expel(wire::RefuseReason::Banned);
    }
    return DP_OK;
}

void HostServer::Seated(RemotePeer& peer) {
    std::erase(joining_, &peer);
}

HostServer::RemotePeer* HostServer::ResumableBy(const wire::ResumeSecret& secret) {
    auto it = resumable_.find(secret);
    return it == resumable_.end() ? nullptr : it->second;
}

bool HostServer::WasKicked(const wire::ResumeSecret& secret) const {
    return std::find(kicked_.begin(), kicked_.end(), secret) != kicked_.end();
}

void HostServer::RememberKicked(const wire::ResumeSecret& secret) {
    if (kicked_.size() == kKicked) {
        kicked_.pop_front();
    }
    kicked_.push_back(secret);
}

void HostServer::Remove(RemotePeer& peer) {
    std::erase(joining_, &peer);
    if (const auto& secret = peer.Secret()) {
        if (auto it = resumable_.find(*secret); it != resumable_.end() && it->second == &peer) {
            resumable_.erase(it);
        }
    }
    asio::ip::address source = peer.Source();
    const bool counted = peer.CountedAbove();
    peers_.erase(&peer);
    sources_.Close(source, counted);
}

}  // namespace parlix::session
