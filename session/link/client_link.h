// A participant's connection to its session's host: the join (connect, Hello, Welcome, the
// snapshot, SnapshotEnd), then the host's ordered changes into the view, and the requests that
// wait for their Reply. When the connection ends after the join, the view gets DPSYS_SESSIONLOST
// and every waiting request fails.
// Network thread only (its callbacks run there too).
#pragma once

#include <asio.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "session/connection/connection.h"
#include "session/net/happy_connect.h"
#include "session/table/name_table.h"
#include "session/view/participant_view.h"

namespace parlix::session {

// Connect, Hello and Welcome over a lossy link (see kSilenceTimeout).
inline constexpr std::chrono::milliseconds kJoinTimeout{15000};
// How long a connect to one of the host's addresses goes on alone before the next is tried.
inline constexpr std::chrono::milliseconds kConnectStagger{250};

class ClientLink final : public Connection::Handler,
                         public std::enable_shared_from_this<ClientLink> {
  public:
    // The result, and on failure what failed, in words ("the TCP connection was refused").
    using JoinDone = std::function<void(HRESULT, const std::string&)>;
    using ReplyDone = std::function<void(const wire::Reply&)>;

    ClientLink(asio::io_context& io, ParticipantView& view, std::size_t backlogLimit);
    ~ClientLink();

    // The host's certificate must have `fingerprint` (the one its search reported). `context`
    // (ClientContext()) comes made, off the network thread: the TLS library's first start reads
    // its configuration file and takes milliseconds in which a busy host sees a silent socket.
    // The host's addresses are tried as ConnectFirst tries them (kConnectStagger apart).
    void Join(const std::vector<asio::ip::tcp::endpoint>& host, const wire::Hello& hello,
              const Fingerprint& fingerprint, const std::shared_ptr<asio::ssl::context>& context,
              JoinDone done);
    // `request.requestId` is assigned here.
    void SendRequest(wire::Request request, ReplyDone done);
    void SendChat(const wire::ChatSend& chat);
    // Leaves after what is queued has been written.
    void Leave();
    bool IsOpen() const { return connection_ && connection_->IsOpen(); }
    std::size_t Backlog() const { return connection_ ? connection_->Backlog() : 0; }
    // Set before Join: the connection's backlog, readable from any thread.
    void SetBacklogGauge(std::shared_ptr<std::atomic<std::size_t>> gauge) {
        backlogGauge_ = std::move(gauge);
    }

    bool OnFrame(Connection& c, const wire::Frame& frame) override;
    void OnClosed(Connection& c, const std::string& why) override;

  private:
    enum class State { Connecting, Welcoming, Snapshot, Joined, Closed };
    void FinishJoin(HRESULT result, const std::string& why = {});
    // OnFrame in each state of the join; false ends the connection.
    bool OnWelcoming(const wire::Frame& frame);
    bool OnSnapshot(const wire::Frame& frame);
    bool OnJoined(const wire::Frame& frame);

    ParticipantView& view_;
    std::size_t backlogLimit_;
    asio::ip::tcp::socket socket_;
    std::shared_ptr<ConnectAttempt> connecting_;
    asio::steady_timer joinTimer_;
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<std::atomic<std::size_t>> backlogGauge_;
    State state_ = State::Connecting;
    JoinDone joinDone_;
    NameTable snapshot_;
    std::size_t playerLimit_ = kMaxTablePlayers;  // the session's size, from the Welcome
    std::unordered_map<std::uint32_t, ReplyDone> pending_;
    std::uint32_t nextRequest_ = 1;
};

}  // namespace parlix::session
