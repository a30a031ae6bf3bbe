// This machine's network interfaces as discovery needs them: where `lan` sends (each up
// interface's IPv4 broadcast address and its IPv6 link-local multicast group), which addresses
// are this machine's own (a session found at one of them is local), and the network that one
// bound address belongs to, and which IPv6 networks are the machine's own. Read afresh at each
// call (getifaddrs): interfaces come and go. OwnNetworks keeps the last reading for a while.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace parlix::session {

// Parlix's own link-scoped IPv6 multicast group: hosts join it on every interface, `lan`
// searches send to it on every interface. The group ID is "parl" in ASCII.
inline constexpr char kLanMulticastGroup[] = "ff02::7061:726c";

struct LanDestination {
    asio::ip::address address;  // a broadcast address, or the group scoped to `interfaceIndex`
    unsigned interfaceIndex = 0;
    std::string interfaceName;
    bool multicast = false;
};

// Every up interface but loopback and bridge ports (the bridge searches their segments): its
// IPv4 broadcast addresses (the one set, or the prefix's
// when none is; none for /31 and /32), and the multicast group on each interface that carries
// multicast and IPv6.
std::vector<LanDestination> LanDestinations();

// Indexes of the up interfaces that carry multicast and IPv6 (loopback left out).
std::vector<unsigned> MulticastInterfaces();

// Every address of this machine's interfaces (loopback included).
std::vector<asio::ip::address> LocalAddresses();
bool IsLocalAddress(const asio::ip::address& address, const std::vector<asio::ip::address>& local);

// The interface that holds `address`, with that network's IPv4 broadcast address (if any).
struct HomeNetwork {
    unsigned interfaceIndex = 0;
    std::optional<asio::ip::address_v4> broadcast;
};
std::optional<HomeNetwork> NetworkOf(const asio::ip::address& address);

// The IPv6 networks of this machine's interfaces (loopback included): each address with its
// prefix length.
std::vector<asio::ip::network_v6> Ipv6Networks();
// Whether `address` lies in one of `networks`. A network wider than `widest` counts only as the
// `widest` around its own address: an interface with a short prefix (or none) must not make
// half the Internet this machine's own.
bool WithinNetworks(const asio::ip::address_v6& address,
                    std::span<const asio::ip::network_v6> networks, unsigned widest);

// The host's own IPv6 networks (its LANs), as the /48 aggregate's exemption asks about them: read
// again when asked kOwnNetworksRefresh or more after the last reading, never per question.
// Network thread only (one owner).
inline constexpr std::chrono::seconds kOwnNetworksRefresh{10};
class OwnNetworks {
  public:
    explicit OwnNetworks(unsigned widest) : widest_(widest) {}
    // Whether `address` (IPv6, not IPv4-mapped) is on one of the host's networks.
    bool Holds(const asio::ip::address& address);

  private:
    unsigned widest_;
    std::vector<asio::ip::network_v6> networks_;
    std::optional<std::chrono::steady_clock::time_point> readAt_;
};

}  // namespace parlix::session
