#include "tests/support/loopback_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace parlix::test {
namespace {

// Whether 127.0.0.1:port is free for a socket of `type` (bound and closed again).
bool FreeFor(int type, std::uint16_t port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

}  // namespace

std::uint16_t FreePort() {
    // Below the kernel's ephemeral range (32768 and up by default), so that no outgoing connection
    // of a test running alongside can take the port between this check and the host's bind.
    constexpr std::uint16_t kLowest = 20000;
    constexpr std::uint16_t kHighest = 32000;
    constexpr std::uint16_t kFixedPortsFrom = 29000;
    constexpr std::uint16_t kFixedPortsTo = 29999;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kLowest, kHighest);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        // The suite's fixed ports (the service's default 29170, left to whoever runs a session by
        // hand, and those of the windows' and the command line's tests) are all in 29000-29999:
        // a host here could take one just before its test binds it.
        const bool fixedBlock = port >= kFixedPortsFrom && port <= kFixedPortsTo;
        if (!fixedBlock && FreeFor(SOCK_DGRAM, port) && FreeFor(SOCK_STREAM, port)) {
            return port;
        }
    }
    throw std::runtime_error("no free loopback port");
}

std::map<std::string, std::string> LoopbackSession(std::uint16_t port) {
    return {{"PARLIX_PORT", std::to_string(port)},
            {"PARLIX_SEARCH", "127.0.0.1"},
            {"PARLIX_BIND", "127.0.0.1"}};
}

}  // namespace parlix::test
