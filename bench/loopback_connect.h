// The generator's side of a TCP connection to a server on 127.0.0.1: non-blocking, with no delay
// of its own (TCP_NODELAY), the connect begun. Every adapter that speaks over TCP opens its socket
// here.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// The socket, its connect in progress; -1 with `error` set (and nothing left open) on failure.
int ConnectToLoopback(std::uint16_t port, std::string& error);

}  // namespace bench
