// The discovery search as raw datagrams, for tests that send a host's discovery port what they
// choose (searches, floods, garbage) and read each answer as it comes. One thread per object.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "session/wire/wire.h"

namespace parlix::test {

// One discovery answer, with its own copy of the name.
struct Answer {
    wire::SessionAnswer answer;
    std::string name;
    std::size_t bytes = 0;  // the datagram's size
};

// A UDP socket bound to `source`:0 (IPv4 or IPv6) that sends datagrams to a host's discovery port.
class DiscoverySocket {
  public:
    explicit DiscoverySocket(const std::string& source = "127.0.0.1");
    ~DiscoverySocket();
    DiscoverySocket(const DiscoverySocket&) = delete;
    DiscoverySocket& operator=(const DiscoverySocket&) = delete;

    bool SendTo(std::uint16_t port, std::span<const std::uint8_t> bytes,
                const std::string& host = "127.0.0.1");
    // Sizes of every datagram that arrives within `wait`, or within `settle` after the first.
    std::vector<std::size_t> ReceiveAll(std::chrono::milliseconds wait,
                                        std::optional<std::chrono::milliseconds> settle = {});
    std::optional<Answer> ReceiveAnswer(std::chrono::milliseconds wait);

  private:
    int fd_ = -1;
};

// The session on `port` as its discovery answers; nothing when no answer comes within 2 s.
std::optional<Answer> Discover(std::uint16_t port, const std::string& source = "127.0.0.1",
                               const std::string& host = "127.0.0.1");

}  // namespace parlix::test
