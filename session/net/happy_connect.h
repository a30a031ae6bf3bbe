// One TCP connection to a host that has several addresses, made as RFC 8305 ("Happy Eyeballs")
// makes it: the addresses are tried in turn, alternating families, each next one as soon as the
// one before has failed or has not connected within the stagger; the first socket to connect
// wins and every other attempt is closed. A host reachable on one family only is then joined in
// about one stagger although the other family drops its packets.
// Network thread only (the io_context's one thread); the callback runs there too.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace parlix::session {

using ConnectDone = std::function<void(const asio::error_code&, asio::ip::tcp::socket)>;

// The endpoints in the order they are tried: the first endpoint's family first, then the two
// families alternating, each family in its own order.
std::vector<asio::ip::tcp::endpoint> InterleaveFamilies(
    std::span<const asio::ip::tcp::endpoint> endpoints);

// What a connect that failed everywhere reports: connection_refused only when every endpoint
// that could be tried refused (a host machine that answers, with nothing on the port), else the
// failure that says most about the host (a time-out or an unreachable host before a refusal
// elsewhere). A family this machine cannot send to at all (no route, no IPv6) says nothing about
// the host and yields only when nothing else failed.
asio::error_code MostTellingFailure(std::span<const asio::error_code> failures);

// One attempt to connect; it ends once, with `done`, unless cancelled first.
class ConnectAttempt : public std::enable_shared_from_this<ConnectAttempt> {
  public:
    ConnectAttempt(asio::io_context& io, std::vector<asio::ip::tcp::endpoint> endpoints,
                   std::chrono::milliseconds stagger, ConnectDone done);
    ConnectAttempt(const ConnectAttempt&) = delete;
    ConnectAttempt& operator=(const ConnectAttempt&) = delete;

    // Closes every socket still connecting; `done` is not called after it returns.
    void Cancel();

  private:
    friend std::shared_ptr<ConnectAttempt> ConnectFirst(asio::io_context&,
                                                        std::vector<asio::ip::tcp::endpoint>,
                                                        std::chrono::milliseconds, ConnectDone);
    void Start();
    // Opens the next endpoint's socket and connects it; false when none is left.
    bool TryNext();
    void ArmStagger();
    void OnConnected(std::size_t index, const asio::error_code& ec);
    void Finish(const asio::error_code& ec, asio::ip::tcp::socket socket);

    asio::io_context& io_;
    std::vector<asio::ip::tcp::endpoint> endpoints_;
    std::chrono::milliseconds stagger_;
    ConnectDone done_;
    asio::steady_timer staggerTimer_;
    // One per endpoint tried so far, in the order tried; an ended attempt's socket is closed.
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets_;
    std::vector<asio::error_code> failures_;
    std::size_t pending_ = 0;  // attempts still connecting
};

// Starts connecting to `endpoints` (in the order InterleaveFamilies gives); `done` gets the
// connected socket, or the most telling failure once every endpoint failed (invalid_argument
// when there are none). Keep the result to Cancel; dropping it does not stop the attempt.
std::shared_ptr<ConnectAttempt> ConnectFirst(asio::io_context& io,
                                             std::vector<asio::ip::tcp::endpoint> endpoints,
                                             std::chrono::milliseconds stagger, ConnectDone done);

}  // namespace parlix::session
