// Bare sockets on 127.0.0.1 for tests that speak to a host below the session service: a TCP
// connection that sends raw bytes and watches for the host's close, and one UDP question and
// answer. Every wait is bounded. One thread per object.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace parlix::testing {

using ByteString = std::vector<std::uint8_t>;

// 127.0.0.1:port (0: any port).
sockaddr_in Loopback(std::uint16_t port);

// A file descriptor that closes itself.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd();
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.Release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release();

  private:
    int fd_ = -1;
};

// What a connection received until the peer closed it, or until the wait ran out.
struct Ending {
    ByteString received;
    bool closed = false;  // the peer ended it (end of stream or reset)
};

class LoopbackTcp {
  public:
    // Connects to 127.0.0.1:port from `source` (another loopback address is another source to
    // the host); Connected() says whether it did.
    explicit LoopbackTcp(std::uint16_t port, const char* source = "127.0.0.1");

    bool Connected() const { return fd_.Valid(); }
    int Fd() const { return fd_.Get(); }
    bool Send(std::span<const std::uint8_t> bytes);
    // Reads (and keeps) whatever arrives until the peer closes or the wait passes.
    Ending ReadUntilClosed(std::chrono::milliseconds wait);
    // Without waiting: whether the peer has neither closed nor reset the connection (bytes it
    // sent are read and dropped).
    bool StillOpen();

  private:
    OwnedFd fd_;
};

// Sends one datagram to 127.0.0.1:port and returns the first datagram that comes back within
// the wait.
std::optional<ByteString> AskUdp(std::uint16_t port, std::span<const std::uint8_t> question,
                                 std::chrono::milliseconds wait);

}  // namespace parlix::testing
