/*
 * Builds the address structures that a test's sockets bind and connect with.
 */
#include "tests/support/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace parlix::test {

SocketAddress Address(const std::string& ip, std::uint16_t port) {
    SocketAddress a;
    if (ip.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr);
        // The length is that of the family's own structure, not of the larger storage around it.
        a.size = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &v4->sin_addr);
        a.size = sizeof *v4;
    }
    return a;
}

std::string LoopbackSource(unsigned n) {
    // 127.0.1.2 onwards, 250 to a block, so that no address ends in 0, 1 or 255.
    return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(2 + n % 250);
}

}  // namespace parlix::test
