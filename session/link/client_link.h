// A participant's connection to its session's host: the join (connect, Hello, Welcome, the
// snapshot, SnapshotEnd), then the host's ordered changes into the view, and the requests that
// wait for their Reply. Both ways the session frames are numbered and kept until acknowledged
// (SessionStream), so that when the link drops after the join and the host gave a ticket, the
// link comes back by itself on a new connection (Resume) with nothing lost either way: at once,
// then with a backoff, at once again when the machine's addresses or routes change, to the
// address joined and then to those a new search finds. Meanwhile the session goes on for the
// program (LinkLost, later LinkResumed); what it sends is kept, bounded. The session is lost
// (DPSYS_SESSIONLOST, every waiting request fails) when the host's window runs out, when the host
// refuses the resume, when nothing accepts on the host's port any more, or at once when there is
// no ticket.
// Network thread only (its callbacks run there too).
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "session/connection/connection.h"
#include "session/net/happy_connect.h"
#include "session/table/name_table.h"
#include "session/view/participant_view.h"
#include "session/wire/session_stream.h"

namespace parlix::session {

class AddressWatch;

// Connect, Hello and Welcome over a lossy link (see kSilenceTimeout).
inline constexpr std::chrono::milliseconds kJoinTimeout{15000};
// The waits between attempts to resume: the first goes at once, then this, doubling up to
// kResumeBackoffMax.
inline constexpr std::chrono::milliseconds kResumeBackoffFirst{500};
inline constexpr std::chrono::milliseconds kResumeBackoffMax{10000};
// One attempt (connect, TLS, Resume, Resumed) ends unanswered after this long: a link that is
// down swallows SYNs, and the next attempt should not wait behind them.
inline constexpr std::chrono::milliseconds kResumeAttemptTimeout{5000};
// An address or route change restarts an attempt's connect begun at least this long before.
inline constexpr std::chrono::milliseconds kAttemptRestartAfter{200};
// Attempts to the address joined before a search for the session starts too.
inline constexpr unsigned kAttemptsBeforeSearch = 2;
// An Ack goes out this long after the first frame it covers, unless kAckEvery came first.
inline constexpr std::chrono::milliseconds kAckDelay{200};
// How long a connect to one of the host's addresses goes on alone before the next is tried.
inline constexpr std::chrono::milliseconds kConnectStagger{250};

class ClientLink final : public Connection::Handler,
                         public std::enable_shared_from_this<ClientLink> {
  public:
    // The result, and on failure what failed, in words ("the TCP connection was refused").
    using JoinDone = std::function<void(HRESULT, const std::string&)>;
    using ReplyDone = std::function<void(const wire::Reply&)>;
    using Endpoints = std::vector<asio::ip::tcp::endpoint>;
    // Searches again for the session joined (its instance, its fingerprint) and hands over where
    // it answered from (nothing when it did not), on the network thread.
    using SearchAgain = std::function<void(std::function<void(Endpoints)> found)>;

    ClientLink(asio::io_context& io, ParticipantView& view, std::size_t backlogLimit);
    ~ClientLink();

    // The host's certificate must have `fingerprint` (the one its search reported). `context`
    // (ClientContext()) comes made, off the network thread: the TLS library's first start reads
    // its configuration file and takes milliseconds in which a busy host sees a silent socket.
    // The host's addresses are tried as ConnectFirst tries them (kConnectStagger apart).
    void Join(const std::vector<asio::ip::tcp::endpoint>& host, const wire::Hello& hello,
              const Fingerprint& fingerprint, const std::shared_ptr<asio::ssl::context>& context,
              JoinDone done);
    // `request.requestId` is assigned here. While the link is coming back the request is kept
    // and its reply waited for.
    void SendRequest(wire::Request request, ReplyDone done);
    void SendChat(const wire::ChatSend& chat);
    // Leaves after what is queued has been written.
    void Leave();
    bool IsOpen() const { return connection_ && connection_->IsOpen(); }
    // Whether the link is down and coming back (the session is not lost).
    bool Resuming() const {
        return state_ == State::Away || state_ == State::Reconnecting ||
               state_ == State::Presenting;
    }
    // Set before Join: the connection's backlog (while the link is coming back, what is kept to
    // be sent again), readable from any thread.
    void SetBacklogGauge(std::shared_ptr<std::atomic<std::size_t>> gauge) {
        backlogGauge_ = std::move(gauge);
    }
    // Set before Join: counts each time the link goes down and each time it comes back (odd
    // while it is coming back), readable from any thread: a program waiting for a reply waits on
    // while the link is down or has been since it last looked.
    void SetOutageGauge(std::shared_ptr<std::atomic<unsigned>> gauge) {
        outageGauge_ = std::move(gauge);
    }
    // Set before Join: how to find the session again when its address no longer answers.
    void SetSearchAgain(SearchAgain search) { searchAgain_ = std::move(search); }

    bool OnFrame(Connection& c, const wire::Frame& frame) override;
    void OnClosed(Connection& c, const std::string& why) override;

  private:
    // Joined: the session is live. Away: the link is gone, the next attempt waits for its time.
    // Reconnecting: an attempt's TCP connect is under way. Presenting: its TLS and Resume are.
    enum class State {
        Connecting,
        Welcoming,
        Snapshot,
        Joined,
        Away,
        Reconnecting,
        Presenting,
        Closed
    };
    struct Ticket {
        std::chrono::seconds window;
        wire::ResumeSecret secret;
    };
    void FinishJoin(HRESULT result, const std::string& why = {});
    // OnFrame in each state; false ends the connection.
    bool OnWelcoming(const wire::Frame& frame);
    bool OnSnapshot(const wire::Frame& frame);
    bool OnJoined(const wire::Frame& frame);
    bool OnPresenting(const wire::Frame& frame);

    // A numbered frame of ours: kept until the host acknowledges it, sent when connected.
    void SendSession(const wire::Frame& frame);
    // One more of the host's session frames handled.
    void CountReceived();
    void SendAck();
    void PublishKept();
    void WatchAddresses();
    void OnAddressesChanged(std::span<const asio::ip::address> removed);

    void BeginResuming(const std::string& reason);
    void Attempt();
    // Connects this attempt to targets_ (ConnectFirst), then presents the Resume.
    void ConnectNext(unsigned attempt);
    // A connected socket becomes the connection (TLS with the pin), in state `next`, whose first
    // frame is `first` (the Hello, or a Resume).
    void Open(asio::ip::tcp::socket socket, State next, const wire::Frame& first);
    void CancelConnect();
    void OnFoundAgain(const Endpoints& found);
    void AttemptFailed();
    bool OnResumed(const wire::Resumed& resumed);
    void NoteResumed();
    // The session is gone: `reason` goes with SessionLost, and every waiting request fails.
    void Lose(const std::string& reason);

    asio::io_context& io_;
    ParticipantView& view_;
    std::size_t backlogLimit_;
    std::shared_ptr<ConnectAttempt> connecting_;
    asio::steady_timer joinTimer_;
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<std::atomic<std::size_t>> backlogGauge_;
    std::shared_ptr<std::atomic<unsigned>> outageGauge_;
    bool outagePublished_ = false;
    void PublishResuming() {
        if (outageGauge_ && Resuming() != outagePublished_) {
            outagePublished_ = !outagePublished_;
            outageGauge_->fetch_add(1);
        }
    }
    State state_ = State::Connecting;
    JoinDone joinDone_;
    NameTable snapshot_;
    std::size_t playerLimit_ = kMaxTablePlayers;  // the session's size, from the Welcome
    std::unordered_map<std::uint32_t, ReplyDone> pending_;
    std::uint32_t nextRequest_ = 1;
    bool leaving_ = false;

    // What coming back needs: where and whom the join reached, and the host's ticket.
    Endpoints joined_;               // the host's addresses the join was given
    asio::ip::tcp::endpoint local_;  // this end of the live connection
    wire::Hello hello_;
    Fingerprint fingerprint_{};
    std::shared_ptr<asio::ssl::context> context_;
    SessionStream stream_;
    std::optional<Ticket> ticket_;
    bool ticketSettled_ = false;  // the frame after SnapshotEnd said whether there is one
    asio::steady_timer ackTimer_;
    bool ackArmed_ = false;

    // While the link is coming back.
    std::string lostReason_;
    std::chrono::steady_clock::time_point lostAt_;
    asio::steady_timer windowTimer_;
    asio::steady_timer retryTimer_;
    std::chrono::milliseconds backoff_ = kResumeBackoffFirst;
    unsigned failedAttempts_ = 0;
    unsigned attempt_ = 0;  // the attempt under way; a late callback of an older one sees it
    std::chrono::steady_clock::time_point attemptBegan_;
    Endpoints targets_;  // this attempt's addresses: those found again first, then those joined
    Endpoints found_;    // where the last search again found the session
    SearchAgain searchAgain_;
    bool searching_ = false;
    std::uint64_t replayLeft_ = 0;  // the host's frames a resume still sends again
    std::uint64_t sentAgain_ = 0;
    std::uint64_t receivedAgain_ = 0;
    std::chrono::steady_clock::time_point resumedAt_;
    std::shared_ptr<AddressWatch> watch_;
};

}  // namespace parlix::session
