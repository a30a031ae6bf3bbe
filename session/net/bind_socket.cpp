/*
 * Opens a socket for the endpoint's family, sets the options and binds it, with one template
 * serving both TCP acceptors and UDP sockets.
 */
#include "session/net/bind_socket.h"

namespace parlix::session {
namespace {

template <typename Socket>
asio::error_code Bind(Socket& socket, const typename Socket::endpoint_type& at,
                      BindOptions options) {
    asio::error_code ec;
    socket.open(at.protocol(), ec);
    if (ec) {
        return ec;
    }
    asio::error_code optionError;
    // v6_only must be set before the bind, since the kernel decides there which ports the socket
    // claims.
    if (at.address().is_v6()) {
        socket.set_option(asio::ip::v6_only(true), optionError);
    }
    if (options.reuseAddress) {
        socket.set_option(asio::socket_base::reuse_address(true), optionError);
    }
    if (options.broadcast) {
        socket.set_option(asio::socket_base::broadcast(true), optionError);
    }
    socket.bind(at, ec);
    return ec;
}

}  // namespace

asio::error_code OpenAndBind(asio::ip::tcp::acceptor& socket, const asio::ip::tcp::endpoint& at,
                             BindOptions options) {
    return Bind(socket, at, options);
}

asio::error_code OpenAndBind(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& at,
                             BindOptions options) {
    return Bind(socket, at, options);
}

bool WithoutIpv6(const asio::error_code& error) {
    // No error and address_in_use both give false; another error, such as an unsupported address
    // family, gives true.
    return error && error != asio::error::address_in_use;
}

}  // namespace parlix::session
