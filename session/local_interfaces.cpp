/*
 * Turns the system's interface list into destinations for discovery, interface indexes, and
 * answers about which addresses belong here. ReadInterfaces hands over a list that frees itself,
 * and the callers walk its entries, one per address rather than one per interface. V4, V6 and
 * BroadcastOf convert an entry once its family is known. IsLocalAddress reads no interfaces: it
 * takes a list such as LocalAddresses returns, so one reading can serve many checks.
 */
#include "session/local_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace parlix::session {
namespace {

using InterfaceList = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

// A failed read gives an empty list, so the callers' loops end at once and report nothing found.
// The pointer is set back to null because its value after a failure is not specified, and the
// deleter must not run on it.
InterfaceList ReadInterfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        list = nullptr;
    }
    return InterfaceList(list, &freeifaddrs);
}

// The socket address is in network byte order, while the integer constructor of address_v4 expects
// host order.
asio::ip::address_v4 V4(const sockaddr* sa) {
    return asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
}

// The scope is kept, so the same link-local address on two interfaces gives two unequal values.
asio::ip::address_v6 V6(const sockaddr* sa) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
    return asio::ip::address_v6(bytes, sin6->sin6_scope_id);
}

// The broadcast address of an IPv4 entry: the one configured, else the prefix's own (the kernel
// routes it as a broadcast either way); none on a /31 or /32.
std::optional<asio::ip::address_v4> BroadcastOf(const ifaddrs& i) {
    if (!i.ifa_netmask) {
        return std::nullopt;
    }
    std::uint32_t mask = V4(i.ifa_netmask).to_uint();
    if (mask == 0 || (~mask) <= 1) {
        return std::nullopt;
    }
    const std::uint32_t own = V4(i.ifa_addr).to_uint();
    // An address added without one shows its own address (or none) here.
    if ((i.ifa_flags & IFF_BROADCAST) && i.ifa_broadaddr && i.ifa_broadaddr->sa_family == AF_INET) {
        std::uint32_t set = V4(i.ifa_broadaddr).to_uint();
        if (set != own && (set & mask) == (own & mask)) {
            return asio::ip::address_v4(set);
        }
    }
    return asio::ip::address_v4(own | ~mask);
}

bool Usable(const ifaddrs& i) {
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
        // An interface with several IPv6 addresses comes up once for each, hence the search. Index
        // 0 means that the name could not be resolved, for instance because the interface has gone
        // since the list was read.
        if (index != 0 && std::find(out.begin(), out.end(), index) == out.end()) {
            out.push_back(index);
        }
    }
    return out;
}

std::vector<LanDestination> LanDestinations() {
    std::vector<LanDestination> out;
    const auto group = asio::ip::make_address_v6(kLanMulticastGroup);
    InterfaceList list = ReadInterfaces();
    for (ifaddrs* i = list.get(); i; i = i->ifa_next) {
        if (!Usable(*i)) {
            continue;
        }
        LanDestination d;
        d.interfaceName = i->ifa_name;
        d.interfaceIndex = if_nametoindex(i->ifa_name);
        if (i->ifa_addr->sa_family == AF_INET) {
            auto broadcast = BroadcastOf(*i);
            if (!broadcast) {
                continue;
            }
            d.address = *broadcast;
        } else if (i->ifa_addr->sa_family == AF_INET6 && (i->ifa_flags & IFF_MULTICAST) &&
                   d.interfaceIndex != 0) {
            d.address = asio::ip::address_v6(group.to_bytes(), d.interfaceIndex);
            d.multicast = true;
        } else {
            continue;
        }
        // Two IPv6 addresses on one interface give the same scoped group, and two IPv4 addresses
        // in one subnet normally the same broadcast address: one entry is enough. The same
        // broadcast address on two interfaces stays twice, as the indexes differ.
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
            // Only the bytes count: an address given without its scope still matches, and the
            // first interface that holds it wins.
            same = V6(i->ifa_addr).to_bytes() == address.to_v6().to_bytes();
        }
        if (!same) {
            continue;
        }
        HomeNetwork home;
        home.interfaceIndex = if_nametoindex(i->ifa_name);
        if (address.is_v4() && !(i->ifa_flags & IFF_LOOPBACK)) {
            home.broadcast = BroadcastOf(*i);
        }
        return home;
    }
    return std::nullopt;
}

}  // namespace parlix::session
