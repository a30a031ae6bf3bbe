// Discovery over UDP. The host's responder answers searches for its own application only, to the
// datagram's real source address, never with more bytes than the search held, and at most
// `rate` times per second per source address. The searcher sends a search to every target of
// PARLIX_SEARCH now and then every kSearchRepeat, and reports each session found once.
// Network thread only, except SessionSearcher::Next, which the program thread calls.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/pacer.h"
#include "session/settings.h"
#include "session/wire.h"

namespace parlix::session {

inline constexpr std::chrono::milliseconds kSearchRepeat{500};
// Sessions one search reports at most: answers beyond are ignored, so that a network full of
// forged answers cannot grow a searcher without bound.
inline constexpr std::size_t kMaxSessionsPerSearch = 256;

class DiscoveryResponder {
  public:
    using Describe = std::function<wire::SessionAnswer()>;
    DiscoveryResponder(asio::io_context& io, Describe describe, double rate);
    // Binds one socket per address family (the bind address alone when one is given).
    std::error_code Bind(const std::string& bindAddress, std::uint16_t port);
    void Stop();

  private:
    struct Endpoint {
        asio::ip::udp::socket socket;
        asio::ip::udp::endpoint from;
        std::array<std::uint8_t, 1500> buffer{};
        explicit Endpoint(asio::io_context& io) : socket(io) {}
    };
    void Receive(Endpoint& e);
    bool Allow(const asio::ip::address& source);

    asio::io_context& io_;
    Describe describe_;
    double rate_;
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
    // Answers per source address: `rate_` a second, bursts of twice that.
    std::map<asio::ip::address, Pacer> buckets_;
};

struct FoundSession {
    wire::SessionAnswer answer;  // name views into `name`
    std::string name;
    asio::ip::tcp::endpoint endpoint;
};

class SessionSearcher : public std::enable_shared_from_this<SessionSearcher> {
  public:
    SessionSearcher(asio::io_context& io, GUID application, std::vector<SearchTarget> targets,
                    std::uint16_t defaultPort);
    void Start();  // network thread
    void Stop();   // network thread
    // Program thread: the next session found before `deadline`, or nothing.
    std::optional<FoundSession> Next(std::chrono::steady_clock::time_point deadline);

  private:
    void SendAll();
    void Receive(asio::ip::udp::socket& socket, asio::ip::udp::endpoint& from,
                 std::array<std::uint8_t, 1500>& buffer);
    std::vector<asio::ip::udp::endpoint> Resolve();

    asio::io_context& io_;
    GUID application_;
    std::vector<SearchTarget> targets_;
    std::uint16_t defaultPort_;
    std::uint32_t nonce_;
    asio::ip::udp::socket socket4_;
    asio::ip::udp::socket socket6_;
    asio::ip::udp::endpoint from4_, from6_;
    std::array<std::uint8_t, 1500> buffer4_{}, buffer6_{};
    asio::steady_timer repeat_;
    std::vector<asio::ip::udp::endpoint> destinations_;
    std::vector<GUID> seen_;
    bool stopped_ = false;

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<FoundSession> found_;
};

}  // namespace parlix::session
