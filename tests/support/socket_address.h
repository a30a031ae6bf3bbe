// Socket addresses from their text, IPv4 or IPv6, for the tests' own sockets: a source to bind
// (any 127.x.y.z, so that one machine's tests look like many; inside a namespace of the test's
// own, any address there) and a host to reach.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace parlix::test {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t size = 0;
    int Family() const { return storage.ss_family; }
    sockaddr* Get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// `ip`:port; IPv6 when the text holds a colon.
SocketAddress Address(const std::string& ip, std::uint16_t port);

// 127.a.b.c for the n-th simulated machine (n from 0), never 127.0.0.1.
std::string LoopbackSource(unsigned n);

}  // namespace parlix::test
