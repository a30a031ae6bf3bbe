/*
 * Asks the kernel for a dump of all links over a short-lived netlink socket and collects the
 * indexes of those enslaved to a bridge. BridgePorts sends one request, then reads replies until
 * the end marker, an error or a time-out, while BridgeSlave inspects a link's nested information.
 * Failures are not reported: the caller gets whatever was collected up to then, perhaps nothing.
 */
#include "session/net/bridge_ports.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string_view>

namespace parlix::session {
namespace {

// A netlink socket, closed on every way out.
struct Socket {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ~Socket() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Whether a link's IFLA_LINKINFO says it is enslaved to a bridge.
bool BridgeSlave(const rtattr* linkInfo) {
    int left = static_cast<int>(RTA_PAYLOAD(linkInfo));
    for (const rtattr* a = static_cast<const rtattr*>(RTA_DATA(linkInfo)); RTA_OK(a, left);
         a = RTA_NEXT(a, left)) {
        if (a->rta_type == IFLA_INFO_SLAVE_KIND) {
            std::string_view kind(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
            // The payload may include a terminating NUL: the 7 bytes of "bridge" plus NUL are cut
            // to 6 before comparing. Without a NUL, find gives npos and the whole payload is
            // compared.
            return kind.substr(0, kind.find('\0')) == "bridge";
        }
    }
    return false;
}

}  // namespace

std::vector<unsigned> BridgePorts() {
    std::vector<unsigned> ports;
    Socket s;
    if (s.fd < 0) {
        return ports;
    }
    // The kernel answers a dump at once; the time-out only bounds a kernel that does not.
    timeval limit{1, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr header;
        ifinfomsg link;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.link.ifi_family = AF_UNSPEC;
    if (send(s.fd, &request, sizeof request, 0) < 0) {
        return ports;
    }
    alignas(nlmsghdr) std::array<char, 32768> buffer;
    // A dump can span several datagrams, each holding several messages, so one recv may not be
    // enough; NLMSG_DONE ends it.
    while (true) {
        ssize_t n = recv(s.fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            return ports;
        }
        // Unsigned, as the header's length it is compared with.
        auto left = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                return ports;
            }
            if (h->nlmsg_type != RTM_NEWLINK) {
                continue;
            }
            const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
            int attributes = static_cast<int>(IFLA_PAYLOAD(h));
            // Both facts are gathered before deciding, so the order of the attributes does not
            // matter. A bond's slave has a master too, but its slave kind is not "bridge", so it
            // is left out.
            bool hasMaster = false;
            bool bridged = false;
            for (const rtattr* a = IFLA_RTA(link); RTA_OK(a, attributes);
                 a = RTA_NEXT(a, attributes)) {
                if (a->rta_type == IFLA_MASTER) {
                    hasMaster = true;
                } else if (a->rta_type == IFLA_LINKINFO) {
                    bridged = BridgeSlave(a);
                }
            }
            if (hasMaster && bridged && link->ifi_index > 0) {
                ports.push_back(static_cast<unsigned>(link->ifi_index));
            }
        }
    }
}

}  // namespace parlix::session
