// The host's side of discovery over UDP. It answers searches for its own application only, to
// the datagram's real source, from the address the search was sent to, never with more bytes
// than the search held, and at most `rate` times per second per source address.
// Where it listens: with no bind address, every address of both families, and Parlix's IPv6
// multicast group on every interface (joined again as interfaces come up); bound to one
// address, that address, its network's IPv4 broadcast address, or the group on its interface.
// Network thread only.
#pragma once

#include <array>
#include <asio.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/base/pacer.h"
#include "session/net/datagram.h"
#include "session/wire/wire.h"

namespace parlix::session {

// How often a host bound to every address looks for interfaces that came up since.
inline constexpr std::chrono::seconds kInterfaceRescan{5};

class DiscoveryResponder {
  public:
    using Describe = std::function<wire::SessionAnswer()>;
    DiscoveryResponder(asio::io_context& io, Describe describe, double rate);
    std::error_code Bind(const std::string& bindAddress, std::uint16_t port);
    void Stop();

  private:
    struct Listener {
        asio::ip::udp::socket socket;
        // Answers leave through this socket: the listener's own, or, for one bound to a
        // broadcast or multicast address, the socket of the address the host is bound to.
        asio::ip::udp::socket* replyVia = nullptr;
        bool wildcard = false;  // bound to every address: answer from the one searched
        std::array<std::uint8_t, 1500> buffer{};
        explicit Listener(asio::io_context& io) : socket(io) {}
    };
    std::error_code Listen(const asio::ip::udp::endpoint& at, bool wildcard, bool shared,
                           Listener* replyVia);
    void Wait(Listener& l);
    void Answer(Listener& l, const datagram::Received& received);
    bool Allow(const asio::ip::address& source);
    void JoinGroup(Listener& l, unsigned interfaceIndex);
    void RejoinGroupLater();

    asio::io_context& io_;
    Describe describe_;
    double rate_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
    std::vector<std::unique_ptr<Listener>> listeners_;
    Listener* everyInterface_ = nullptr;  // the IPv6 wildcard listener, member on every interface
    std::vector<unsigned> joined_;
    asio::steady_timer rescan_;
    // Answers per source address: `rate_` a second, bursts of twice that.
    std::map<asio::ip::address, Pacer> buckets_;
};

}  // namespace parlix::session
