/*
 * Answers questions about this machine's network from getifaddrs: where a LAN search is sent,
 * which addresses are the machine's own and which networks they lie in. The list has an entry per
 * address, so an interface with several addresses appears several times, and the functions that
 * collect destinations or indexes drop the repeats. ReadInterfaces turns a failed reading into an
 * empty list, so its callers then find nothing rather than report an error. Only OwnNetworks keeps
 * a reading between calls.
 */
#include "session/net/local_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "session/net/bridge_ports.h"

namespace parlix::session {
namespace {

using InterfaceList = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

InterfaceList ReadInterfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        list = nullptr;
    }
    // unique_ptr skips its deleter for a null list, and the callers' loops end at once.
    return InterfaceList(list, &freeifaddrs);
}

asio::ip::address_v4 V4(const sockaddr* sa) {
    // The kernel stores the address in network byte order; asio takes the number in host order.
    return asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
}

asio::ip::address_v6 V6(const sockaddr* sa) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
    // The scope id is kept, so the same link-local address on two interfaces gives two different
    // values; code that wants the bare address drops it.
    return asio::ip::address_v6(bytes, sin6->sin6_scope_id);
}

// The broadcast address of an IPv4 entry: the one configured, else the prefix's own (the kernel
// routes it as a broadcast either way); none on a /31 or /32.
std::optional<asio::ip::address_v4> BroadcastOf(const ifaddrs& i) {
    if (!i.ifa_netmask) {
        return std::nullopt;
    }
    std::uint32_t mask = V4(i.ifa_netmask).to_uint();
    // ~mask is the host part: 0 for a /32, 1 for a /31. A zero mask is left out too, as its
    // broadcast would come out as 255.255.255.255.
    if (mask == 0 || (~mask) <= 1) {
        return std::nullopt;
    }
    const std::uint32_t own = V4(i.ifa_addr).to_uint();
    // An address added without one shows its own address (or none) here.
    if ((i.ifa_flags & IFF_BROADCAST) && i.ifa_broadaddr && i.ifa_broadaddr->sa_family == AF_INET) {
        std::uint32_t set = V4(i.ifa_broadaddr).to_uint();
        // A configured address outside the entry's own prefix is passed over as well, in favour of
        // the computed one.
        if (set != own && (set & mask) == (own & mask)) {
            return asio::ip::address_v4(set);
        }
    }
    return asio::ip::address_v4(own | ~mask);
}

bool Usable(const ifaddrs& i) {
    // ifa_addr is null for an interface without an address, so it is tested here before callers
    // read its family.
    return i.ifa_addr && (i.ifa_flags & IFF_UP) && !(i.ifa_flags & IFF_LOOPBACK);
}

}  // namespace

std::vector<unsigned> MulticastInterfaces() {
    std::vector<unsigned> out;
    InterfaceList list = ReadInterfaces();
    for (ifaddrs* i = list.get(); i; i = i->ifa_next) {
        if (!Usable(*i) || i->ifa_addr->sa_family != AF_INET6 || !(i->ifa_flags & IFF_MULTICAST)) {
            continue;
        }
        unsigned index = if_nametoindex(i->ifa_name);
        // if_nametoindex gives 0 when the interface has gone since the list was read. One with a
        // link-local and a global address comes by twice but is kept once.
        if (index != 0 && std::find(out.begin(), out.end(), index) == out.end()) {
            out.push_back(index);
        }
    }
    return out;
}

std::vector<LanDestination> LanDestinations() {
    std::vector<LanDestination> out;
    const auto group = asio::ip::make_address_v6(kLanMulticastGroup);
    // The bridge's own broadcast and multicast reach its ports' segments: one search each.
    const std::vector<unsigned> ports = BridgePorts();
    InterfaceList list = ReadInterfaces();
    for (ifaddrs* i = list.get(); i; i = i->ifa_next) {
        if (!Usable(*i)) {
            continue;
        }
        LanDestination d;
        d.interfaceName = i->ifa_name;
        // May be 0 if the interface has just gone; the multicast branch refuses that, since scope
        // id 0 names no interface.
        d.interfaceIndex = if_nametoindex(i->ifa_name);
        if (std::find(ports.begin(), ports.end(), d.interfaceIndex) != ports.end()) {
            continue;
        }
        if (i->ifa_addr->sa_family == AF_INET) {
            auto broadcast = BroadcastOf(*i);
            if (!broadcast) {
                continue;
            }
            d.address = *broadcast;
        } else if (i->ifa_addr->sa_family == AF_INET6 && (i->ifa_flags & IFF_MULTICAST) &&
                   d.interfaceIndex != 0) {
            // The group address is the same on every link, so the scope id has to say which link
            // to send on.
            d.address = asio::ip::address_v6(group.to_bytes(), d.interfaceIndex);
            d.multicast = true;
        } else {
            continue;
        }
        // Two IPv4 addresses in one subnet share a broadcast address, and the IPv6 addresses of
        // one interface share the group. An equal address on another interface stays, as it
        // reaches another link.
        bool known = std::any_of(out.begin(), out.end(), [&](const LanDestination& o) {
            return o.address == d.address && o.interfaceIndex == d.interfaceIndex;
        });
        if (!known) {
            out.push_back(std::move(d));
        }
    }
    return out;
}

std::vector<asio::ip::address> LocalAddresses() {
    std::vector<asio::ip::address> out;
    InterfaceList list = ReadInterfaces();
    for (ifaddrs* i = list.get(); i; i = i->ifa_next) {
        // Unlike LanDestinations, this also counts interfaces that are down: their addresses are
        // still the machine's own.
        if (!i->ifa_addr) {
            continue;
        }
        if (i->ifa_addr->sa_family == AF_INET) {
            out.emplace_back(V4(i->ifa_addr));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            out.emplace_back(V6(i->ifa_addr));
        }
    }
    return out;
}

bool IsLocalAddress(const asio::ip::address& address, const std::vector<asio::ip::address>& local) {
    if (address.is_loopback()) {
        return true;
    }
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return IsLocalAddress(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()),
                              local);
    }
    // Equality covers the IPv6 scope id, so a link-local address matches only with its interface's
    // id.
    return std::find(local.begin(), local.end(), address) != local.end();
}

std::optional<HomeNetwork> NetworkOf(const asio::ip::address& address) {
    InterfaceList list = ReadInterfaces();
    for (ifaddrs* i = list.get(); i; i = i->ifa_next) {
        if (!i->ifa_addr) {
            continue;
        }
        bool same = false;
        if (address.is_v4() && i->ifa_addr->sa_family == AF_INET) {
            same = V4(i->ifa_addr) == address.to_v4();
        } else if (address.is_v6() && i->ifa_addr->sa_family == AF_INET6) {
            // Compared by bytes, so a link-local address matches whatever its scope id; the first
            // interface that holds it is taken.
            same = V6(i->ifa_addr).to_bytes() == address.to_v6().to_bytes();
        }
        if (!same) {
            continue;
        }
        HomeNetwork home;
        home.interfaceIndex = if_nametoindex(i->ifa_name);
        // For IPv6 and loopback the broadcast stays empty, but the interface index is still given.
        if (address.is_v4() && !(i->ifa_flags & IFF_LOOPBACK)) {
            home.broadcast = BroadcastOf(*i);
        }
        return home;
    }
    return std::nullopt;
}

std::vector<asio::ip::network_v6> Ipv6Networks() {
    std::vector<asio::ip::network_v6> out;
    InterfaceList list = ReadInterfaces();
    for (ifaddrs* i = list.get(); i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) {
            continue;
        }
        // Without an IPv6 netmask the entry counts as a single address.
        unsigned length = 128;
        if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET6) {
            length = 0;
            // A netmask is a run of leading one bits, so their count is the prefix length:
            // ffff:ffff:ffff:ffff:: gives 64.
            for (std::uint8_t byte : V6(i->ifa_netmask).to_bytes()) {
                length += static_cast<unsigned>(std::popcount(byte));
            }
        }
        auto address = V6(i->ifa_addr);
        address.scope_id(0);
        out.emplace_back(address, static_cast<unsigned short>(length));
    }
    return out;
}

bool WithinNetworks(const asio::ip::address_v6& address,
                    std::span<const asio::ip::network_v6> networks, unsigned widest) {
    const auto bytes = address.to_bytes();
    for (const auto& network : networks) {
        // The longer prefix wins: with `widest` 48, a /0 is compared over 48 bits and a /64 over
        // 64. `widest` must not exceed 128, as the loop indexes 16 bytes by it.
        const unsigned length = std::max<unsigned>(network.prefix_length(), widest);
        const auto own = network.address().to_bytes();
        bool same = true;
        for (unsigned bit = 0; bit < length && same; bit += 8) {
            // At length 60 the last round has bit 56, take 4 and mask 0xf0, so the low half of
            // byte 7 is ignored.
            const unsigned take = std::min(8u, length - bit);
            const auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
            same = ((bytes[bit / 8] ^ own[bit / 8]) & mask) == 0;
        }
        if (same) {
            return true;
        }
    }
    return false;
}

bool OwnNetworks::Holds(const asio::ip::address& address) {
    if (!address.is_v6()) {
        return false;
    }
    auto now = std::chrono::steady_clock::now();
    // Between readings the answer can lag behind a changed interface by up to kOwnNetworksRefresh.
    if (!readAt_ || now - *readAt_ >= kOwnNetworksRefresh) {
        networks_ = Ipv6Networks();
        readAt_ = now;
    }
    return WithinNetworks(address.to_v6(), networks_, widest_);
}

}  // namespace parlix::session
