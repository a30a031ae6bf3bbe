/*
 * Opens IPv4 loopback sockets and exchanges bytes on them with plain system calls. A TCP object
 * takes its descriptor only after both bind and connect succeeded, so a valid descriptor stands
 * for a connection. The reading waits are turned into one deadline at the start and poll gets what
 * is left of it, so an interrupted call does not start the wait again.
 */
#include "tests/cli/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace parlix::testing {

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A passed deadline gives 0, with which poll looks once and returns; a negative timeout would
    // make it wait without end.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        // The old descriptor goes to a temporary, which closes it at the end of this block, when
        // fd_ already holds the new one.
        OwnedFd gone(std::exchange(fd_, other.Release()));
    }
    return *this;
}

int OwnedFd::Release() {
    return std::exchange(fd_, -1);
}

LoopbackTcp::LoopbackTcp(std::uint16_t port, const char* source) {
    OwnedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from = Loopback(0);
    const sockaddr_in address = Loopback(port);
    // Binding to port 0 fixes the source address and leaves the port to the system. If a step
    // fails, the local fd closes the socket and fd_ stays invalid.
    if (fd.Valid() && inet_pton(AF_INET, source, &from.sin_addr) == 1 &&
        bind(fd.Get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
        connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        fd_ = std::move(fd);
    }
}

bool LoopbackTcp::Send(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE and by
        // default end the test process.
        const ssize_t sent = send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        // send may take only part of the bytes; the loop goes on with the rest.
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

Ending LoopbackTcp::ReadUntilClosed(std::chrono::milliseconds wait) {
    Ending ending;
    const auto deadline = Clock::now() + wait;
    while (true) {
        pollfd watched{fd_.Get(), POLLIN, 0};
        const int ready = poll(&watched, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return ending;  // the wait ran out with the connection still open
        }
        std::uint8_t chunk[16384];
        // poll also wakes for a hangup or an error, so only recv tells data from the end.
        const ssize_t count = recv(fd_.Get(), chunk, sizeof chunk, 0);
        if (count > 0) {
            ending.received.insert(ending.received.end(), chunk, chunk + count);
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        ending.closed = true;  // end of stream, or reset
        return ending;
    }
}

bool LoopbackTcp::StillOpen() {
    while (true) {
        std::uint8_t chunk[16384];
        // Waiting bytes are drained first, because an end of stream shows only behind them. An
        // empty queue then gives EAGAIN, which means open, and a closed one gives 0.
        const ssize_t count = recv(fd_.Get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (count > 0) {
            continue;
        }
        return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
}

std::optional<ByteString> AskUdp(std::uint16_t port, std::span<const std::uint8_t> question,
                                 std::chrono::milliseconds wait) {
    OwnedFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(port);
    // Connecting a UDP socket sends nothing; it limits what is received to this address and port
    // and lets recv report ICMP errors.
    if (!fd.Valid() ||
        connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        send(fd.Get(), question.data(), question.size(), 0) !=
            static_cast<ssize_t>(question.size())) {
        return std::nullopt;
    }
    const auto deadline = Clock::now() + wait;
    while (true) {
        pollfd watched{fd.Get(), POLLIN, 0};
        const int ready = poll(&watched, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        // Larger than a UDP payload over IPv4 can be, so no answer is cut off. An empty datagram
        // gives an empty answer, not nullopt.
        ByteString answer(65536);
        const ssize_t count = recv(fd.Get(), answer.data(), answer.size(), 0);
        if (count < 0) {
            return std::nullopt;  // e.g. ICMP port unreachable
        }
        answer.resize(static_cast<std::size_t>(count));
        return answer;
    }
}

}  // namespace parlix::testing
