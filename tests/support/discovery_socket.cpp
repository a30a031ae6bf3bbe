/*
 * Exchanges bare UDP datagrams with a discovery port from a source address the caller picks. Both
 * receive loops set a steady-clock deadline on entry and poll with what is left of it, so unwanted
 * datagrams cannot stretch a wait. Discover joins the pieces: it sends an encoded search and takes
 * the first datagram that decodes as an answer.
 */
#include "tests/support/discovery_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tests/support/application_guid.h"
#include "tests/support/deadline.h"
#include "tests/support/socket_address.h"

namespace parlix::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

DiscoverySocket::DiscoverySocket(const std::string& source) {
    SocketAddress from = Address(source, 0);
    fd_ = socket(from.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Unbound, the socket would send from another address and test another source's limits.
    if (fd_ < 0 || bind(fd_, from.Get(), from.size) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here;
        // errno is saved first because close may overwrite it.
        const int error = errno;
        if (fd_ >= 0) {
            close(fd_);
        }
        throw std::system_error(error, std::generic_category(), "discovery socket at " + source);
    }
}

DiscoverySocket::~DiscoverySocket() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool DiscoverySocket::SendTo(std::uint16_t port, std::span<const std::uint8_t> bytes,
                             const std::string& host) {
    SocketAddress to = Address(host, port);
    return sendto(fd_, bytes.data(), bytes.size(), 0, to.Get(), to.size) ==
           static_cast<ssize_t>(bytes.size());
}

std::vector<std::size_t> DiscoverySocket::ReceiveAll(
    std::chrono::milliseconds wait, std::optional<std::chrono::milliseconds> settle) {
    std::vector<std::size_t> sizes;
    auto deadline = Clock::now() + wait;
    while (true) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) {
            return sizes;
        }
        std::uint8_t packet[2048];
        ssize_t n = recv(fd_, packet, sizeof packet, 0);
        if (n < 0) {
            continue;
        }
        sizes.push_back(static_cast<std::size_t>(n));
        // Only the first datagram moves the deadline, and never later: with wait 2000 ms, settle
        // 100 ms and a first arrival at 300 ms, the loop ends at 400 ms.
        if (settle && sizes.size() == 1) {
            deadline = std::min(deadline, Clock::now() + *settle);
        }
    }
}

std::optional<Answer> DiscoverySocket::ReceiveAnswer(std::chrono::milliseconds wait) {
    auto deadline = Clock::now() + wait;
    while (true) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) {
            return std::nullopt;
        }
        std::uint8_t packet[2048];
        ssize_t n = recv(fd_, packet, sizeof packet, 0);
        if (n < 0) {
            continue;
        }
        auto a = wire::DecodeAnswer({packet, static_cast<std::size_t>(n)});
        if (!a) {
            continue;
        }
        Answer out{*a, std::string(a->name), static_cast<std::size_t>(n)};
        // packet ends with this call, so the text lives in the result's own string and answer.name
        // is left empty.
        out.answer.name = {};
        return out;
    }
}

std::optional<Answer> Discover(std::uint16_t port, const std::string& source,
                               const std::string& host) {
    DiscoverySocket s(source);
    // UDP may lose a search or its answer, so up to 8 rounds of 250 ms make up the 2 s. One socket
    // serves them all, so a late answer to an earlier search still counts.
    for (int attempt = 0; attempt < 8; ++attempt) {
        s.SendTo(port, wire::EncodeSearch({kApp, 7}), host);
        if (auto a = s.ReceiveAnswer(250ms)) {
            return a;
        }
    }
    return std::nullopt;
}

}  // namespace parlix::test
