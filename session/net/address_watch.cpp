/*
 * Subscribes to the kernel's IPv4 and IPv6 address and route notifications and turns each batch
 * read into at most one callback. Start opens and binds the socket, then Read keeps one
 * asynchronous read pending, whose handler passes the bytes to Parse and starts the next read. The
 * object must be owned by a shared_ptr before Start, since the handler holds only a weak pointer
 * and quits when it cannot lock it. An empty changed_ marks the watch as stopped.
 */
#include "session/net/address_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace parlix::session {
namespace {

// The address an RTM_DELADDR message took away: IFA_LOCAL where the kernel gives one (IPv4; on
// a point-to-point link IFA_ADDRESS is the peer's), IFA_ADDRESS otherwise.
std::optional<asio::ip::address> RemovedAddress(const nlmsghdr* header) {
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
    int length = static_cast<int>(IFA_PAYLOAD(header));
    std::optional<asio::ip::address> local, address;
    for (const rtattr* a = IFA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type != IFA_LOCAL && a->rta_type != IFA_ADDRESS) {
            continue;
        }
        std::optional<asio::ip::address> found;
        // The payload size must match the family before the fixed-size copy; on a mismatch found
        // stays empty.
        if (info->ifa_family == AF_INET && RTA_PAYLOAD(a) == 4) {
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), RTA_DATA(a), bytes.size());
            found = asio::ip::address_v4(bytes);
        } else if (info->ifa_family == AF_INET6 && RTA_PAYLOAD(a) == 16) {
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), RTA_DATA(a), bytes.size());
            asio::ip::address_v6 v6(bytes);
            // The same link-local address can exist on several interfaces, and asio compares scope
            // ids too, so the interface index is part of the address's identity.
            if (v6.is_link_local()) {
                v6.scope_id(info->ifa_index);
            }
            found = v6;
        }
        (a->rta_type == IFA_LOCAL ? local : address) = found;
    }
    return local ? local : address;
}

}  // namespace

AddressWatch::AddressWatch(asio::io_context& io) : socket_(io) {}

bool AddressWatch::Start(Changed changed, std::string& error) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups =
        RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        error = std::strerror(errno);
        close(fd);
        return false;
    }
    asio::error_code ec;
    socket_.assign(fd, ec);
    if (ec) {
        error = ec.message();
        // The descriptor takes ownership only when assign succeeds, so here the fd must still be
        // closed by hand.
        close(fd);
        return false;
    }
    changed_ = std::move(changed);
    Read();
    return true;
}

void AddressWatch::Stop() {
    // Clearing the callback also silences a handler already queued with success, which closing the
    // socket can no longer cancel.
    changed_ = nullptr;
    asio::error_code ignored;
    socket_.close(ignored);
}

void AddressWatch::Read() {
    socket_.async_read_some(asio::buffer(buffer_), [weak = weak_from_this()](
                                                       const asio::error_code& ec, std::size_t n) {
        auto self = weak.lock();
        if (!self || !self->changed_ || ec == asio::error::operation_aborted) {
            return;
        }
        // ENOBUFS: the kernel dropped messages for us; something changed all the same.
        if (!ec || ec == asio::error_code(ENOBUFS, asio::error::get_system_category())) {
            self->Parse(ec ? 0 : n);
        } else if (ec) {
            return;  // the socket is gone: no more news, the backoff still runs
        }
        if (self->changed_) {
            self->Read();
        }
    });
}

void AddressWatch::Parse(std::size_t bytes) {
    std::vector<asio::ip::address> removed;
    // Zero bytes stand for lost messages (ENOBUFS): the callback then runs with an empty removed
    // list.
    bool any = bytes == 0;
    int length = static_cast<int>(bytes);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer_.data()); NLMSG_OK(h, length);
         h = NLMSG_NEXT(h, length)) {
        switch (h->nlmsg_type) {
            case RTM_DELADDR:
                if (auto a = RemovedAddress(h)) {
                    removed.push_back(*a);
                }
                any = true;
                break;
            case RTM_NEWADDR:
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
                any = true;
                break;
            default:
                break;
        }
    }
    if (any) {
        // Stop assigns null to changed_, which would destroy the function while it runs if it were
        // called in place.
        Changed changed = changed_;  // the callback may stop the watch
        changed(removed);
    }
}

}  // namespace parlix::session
