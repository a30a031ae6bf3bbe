// Opening a socket and binding it, done alike for every socket the service binds (the host's
// listeners, discovery's listeners, the searcher's sockets). An IPv6 socket takes IPv6 alone, so
// that an IPv4 socket can hold the same port beside it. Network thread.
#pragma once

#include <asio.hpp>

namespace parlix::session {

struct BindOptions {
    bool reuseAddress = false;  // for listeners that come back on their port, or share it
    bool broadcast = false;     // for a socket that sends to broadcast addresses
};

// Opens `socket` for the family of `at` and binds it there; the error of whichever failed. An
// option that cannot be set fails neither: the bind tells whether the socket is usable. A socket
// whose bind failed is left open, for the caller to use unbound or to drop.
asio::error_code OpenAndBind(asio::ip::tcp::acceptor& socket, const asio::ip::tcp::endpoint& at,
                             BindOptions options = {});
asio::error_code OpenAndBind(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& at,
                             BindOptions options = {});

// Whether a failure to listen on every IPv6 address means only that the machine has no IPv6,
// which a host bound to every address does without (it still hosts over IPv4), rather than that
// another program holds the port, which is the host's failure.
bool WithoutIpv6(const asio::error_code& error);

}  // namespace parlix::session
