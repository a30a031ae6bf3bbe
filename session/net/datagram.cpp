/*
 * Sends and receives UDP datagrams through sendmsg and recvmsg, whose control messages carry what
 * plain calls leave out: the address a datagram was sent to, its interface, and why an earlier
 * send failed. ReportDestinations must be switched on for Receive to fill in destinations, and
 * ReportErrors for ReadError to find queued ICMP errors. What Receive learns about address and
 * interface can be handed to SendFrom, so that an answer leaves the way the question came.
 * Receiving and sending pass MSG_DONTWAIT and so do not block.
 */
#include "session/net/datagram.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace parlix::session::datagram {
namespace {

void SetInt(asio::ip::udp::socket& socket, int level, int name, asio::error_code& ec) {
    int on = 1;
    // ec is written only on failure, so an earlier error in it survives a successful call.
    if (setsockopt(socket.native_handle(), level, name, &on, sizeof on) != 0) {
        ec.assign(errno, asio::system_category());
    }
}

bool IsV6(asio::ip::udp::socket& socket) {
    asio::error_code ec;
    // If the query fails, asio returns a default endpoint, which is IPv4, so the answer is false.
    return socket.local_endpoint(ec).address().is_v6();
}

asio::ip::udp::endpoint EndpointOf(const sockaddr_storage& ss) {
    asio::ip::udp::endpoint e;
    // Any family other than AF_INET6 is copied as IPv4, including the zero family left when no
    // address was filled in.
    std::size_t size = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(e.data(), &ss, size);
    e.resize(size);
    return e;
}

std::string IcmpWords(const sock_extended_err& e, bool v6) {
    if (e.ee_origin == SO_EE_ORIGIN_ICMP) {
        // 255 matches no case, so types other than 3 end at the general text below. The two
        // protocols number their codes differently: code 3 is an unreachable port here but an
        // unreachable host in the ICMPv6 branch.
        switch (e.ee_type == 3 ? e.ee_code : 255) {
            case 0:
                return "ICMP network unreachable";
            case 1:
                return "ICMP host unreachable";
            case 3:
                return "ICMP port unreachable";
            case 9:
            case 10:
            case 13:
                return "refused by a firewall (ICMP administratively prohibited)";
            default:
                break;
        }
    } else if (e.ee_origin == SO_EE_ORIGIN_ICMP6 && e.ee_type == 1) {
        switch (e.ee_code) {
            case 0:
                return "ICMP network unreachable";
            case 1:
                return "refused by a firewall (ICMP administratively prohibited)";
            case 3:
                return "ICMP host unreachable";
            case 4:
                return "ICMP port unreachable";
            default:
                break;
        }
    } else if (e.ee_origin == SO_EE_ORIGIN_LOCAL) {
        return "cannot send: " +
               asio::error_code(static_cast<int>(e.ee_errno), asio::system_category()).message();
    }
    return std::string(v6 ? "ICMPv6" : "ICMP") + " error (" +
           std::strerror(static_cast<int>(e.ee_errno)) + ")";
}

// What recvmsg fills: the peer's address (for an error, the failed datagram's destination), the
// bytes, and the control messages.
struct Incoming {
    sockaddr_storage peer{};
    iovec iov;
    alignas(cmsghdr) char control[512];
    msghdr msg{};
    explicit Incoming(std::span<std::uint8_t> data) : iov{data.data(), data.size()} {
        msg.msg_name = &peer;
        msg.msg_namelen = sizeof peer;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    // msg points at this object's own peer, iov and control, so a copy would keep pointing into
    // the original.
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;
};

}  // namespace

void ReportDestinations(asio::ip::udp::socket& socket, asio::error_code& ec) {
    if (IsV6(socket)) {
        SetInt(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, ec);
    } else {
        SetInt(socket, IPPROTO_IP, IP_PKTINFO, ec);
    }
}

void ReportErrors(asio::ip::udp::socket& socket, asio::error_code& ec) {
    if (IsV6(socket)) {
        SetInt(socket, IPPROTO_IPV6, IPV6_RECVERR, ec);
    } else {
        SetInt(socket, IPPROTO_IP, IP_RECVERR, ec);
    }
}

std::optional<Received> Receive(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                                asio::error_code& ec) {
    Incoming in(buffer);
    msghdr& msg = in.msg;
    ssize_t n = recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
        // An empty queue gives nullopt with ec untouched, a failure gives nullopt with ec set; the
        // caller must pass in a cleared ec to tell them apart.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec.assign(errno, asio::system_category());
        }
        return std::nullopt;
    }
    Received r;
    r.size = static_cast<std::size_t>(n);
    r.from = EndpointOf(in.peer);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // For a broadcast, destination is the broadcast address while replySource is this
            // host's own address, the one usable as a source. ntohl is needed because address_v4
            // takes its integer in host order.
            r.destination = asio::ip::address_v4(ntohl(info.ipi_addr.s_addr));
            r.replySource = asio::ip::address_v4(ntohl(info.ipi_spec_dst.s_addr));
            r.interfaceIndex = static_cast<unsigned>(info.ipi_ifindex);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
            r.destination = asio::ip::address_v6(bytes);
            r.interfaceIndex = info.ipi6_ifindex;
        }
    }
    return r;
}

std::optional<SendError> ReadError(asio::ip::udp::socket& socket) {
    // Receives the failed datagram's own bytes, which are discarded, so cutting them at 64 loses
    // nothing used here.
    std::uint8_t data[64];
    Incoming in(data);
    msghdr& msg = in.msg;
    if (recvmsg(socket.native_handle(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
        return std::nullopt;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
        bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
        if (!v4 && !v6) {
            continue;
        }
        sock_extended_err e;
        std::memcpy(&e, CMSG_DATA(c), sizeof e);
        return SendError{EndpointOf(in.peer), IcmpWords(e, v6)};
    }
    // A queued message without an error record still yields a value, so nullopt keeps meaning that
    // nothing could be read.
    return SendError{EndpointOf(in.peer), "an unknown error"};
}

void ClearPendingError(asio::ip::udp::socket& socket) {
    int error = 0;
    socklen_t size = sizeof error;
    // Reading SO_ERROR also resets it; otherwise a later send or receive would fail with the old
    // error.
    getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size);
}

void SendFrom(asio::ip::udp::socket& socket, std::span<const std::uint8_t> data,
              const asio::ip::udp::endpoint& to, const std::optional<asio::ip::address>& source,
              unsigned interfaceIndex, asio::error_code& ec) {
    iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))]{};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // With neither given, no control message is attached and the kernel picks source and interface
    // by its routes.
    if (source || interfaceIndex != 0) {
        msg.msg_control = control;
        cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
        if (to.address().is_v6()) {
            in6_pktinfo info{};
            // A source of the other family is ignored; the zero address left in info lets the
            // kernel choose.
            if (source && source->is_v6()) {
                auto bytes = source->to_v6().to_bytes();
                std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
            }
            info.ipi6_ifindex = interfaceIndex;
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            // cmsg_len leaves out the trailing padding and msg_controllen includes it: on 64-bit
            // Linux, 16 + 20 gives 36 here and 40 below.
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            msg.msg_controllen = CMSG_SPACE(sizeof info);
        } else {
            in_pktinfo info{};
            if (source && source->is_v4()) {
                info.ipi_spec_dst.s_addr = htonl(source->to_v4().to_uint());
            }
            info.ipi_ifindex = static_cast<int>(interfaceIndex);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            msg.msg_controllen = CMSG_SPACE(sizeof info);
        }
    }
    // A full send buffer is reported through ec as an error, unlike the empty queue in Receive.
    if (sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT) < 0) {
        ec.assign(errno, asio::system_category());
    }
}

}  // namespace parlix::session::datagram
