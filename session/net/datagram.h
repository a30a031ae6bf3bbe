// The UDP calls discovery needs beyond Asio's: which of this machine's addresses a datagram was
// sent to (and on which interface), a reply sent from a chosen address, and the ICMP errors the
// network sent back (the socket's error queue). Non-blocking calls on an Asio socket's handle;
// a caller waits for readiness with the socket's async_wait.
#pragma once

#include <asio.hpp>
#include <optional>
#include <span>
#include <string>

namespace parlix::session::datagram {

// Asks the kernel to say, for each datagram received, where it was sent to.
void ReportDestinations(asio::ip::udp::socket& socket, asio::error_code& ec);
// Asks the kernel to keep the ICMP errors that datagrams sent from `socket` caused.
void ReportErrors(asio::ip::udp::socket& socket, asio::error_code& ec);

struct Received {
    std::size_t size = 0;
    asio::ip::udp::endpoint from;
    // Where it was sent (the any-address without ReportDestinations), the interface it came in on,
    // and (IPv4) the address the kernel would answer it from.
    asio::ip::address destination;
    unsigned interfaceIndex = 0;
    asio::ip::address_v4 replySource;
};
// The next datagram waiting, or nothing (would block, or a reported error: `ec`).
std::optional<Received> Receive(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                                asio::error_code& ec);

struct SendError {
    asio::ip::udp::endpoint destination;  // the datagram's own destination
    std::string what;                     // in words: "ICMP port unreachable", ...
};
// The next error waiting in the socket's error queue, or nothing.
std::optional<SendError> ReadError(asio::ip::udp::socket& socket);

// Forgets the error an earlier ICMP message left pending on the socket (its details wait in the
// error queue), so that it does not fail the next send, which has nothing to do with it.
void ClearPendingError(asio::ip::udp::socket& socket);

// Sends from `source` (and out of `interfaceIndex` when not 0): an answer leaves from the
// address its search reached, so that NATs and stateful firewalls on the way let it back.
void SendFrom(asio::ip::udp::socket& socket, std::span<const std::uint8_t> data,
              const asio::ip::udp::endpoint& to, const std::optional<asio::ip::address>& source,
              unsigned interfaceIndex, asio::error_code& ec);

}  // namespace parlix::session::datagram
