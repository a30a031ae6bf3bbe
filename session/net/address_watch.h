// Tells when this machine's addresses or routes change (a new DHCP lease, Wi-Fi to wired, a link
// that comes back), from the kernel's routing messages (netlink: the address and route groups of
// both families), so that a participant whose link dropped tries again at once rather than at its
// next backoff, and one whose local address went away stops waiting for silence.
// Network thread only; the callback runs there, once per batch of messages read.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace parlix::session {

class AddressWatch : public std::enable_shared_from_this<AddressWatch> {
  public:
    // `removed`: the addresses the batch took off an interface (none for a route change or a
    // new address).
    using Changed = std::function<void(std::span<const asio::ip::address> removed)>;

    explicit AddressWatch(asio::io_context& io);
    // Opens the netlink socket and starts reading; false (with `error` set) when the kernel
    // refuses it, and the owner then does without.
    bool Start(Changed changed, std::string& error);
    void Stop();

  private:
    void Read();
    void Parse(std::size_t bytes);

    asio::posix::stream_descriptor socket_;
    Changed changed_;
    std::array<std::uint8_t, 16384> buffer_{};
};

}  // namespace parlix::session
