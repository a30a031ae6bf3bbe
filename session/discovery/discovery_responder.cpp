#include "session/discovery/discovery_responder.h"

#include <netinet/in.h>

#include <algorithm>

#include "session/base/diagnostic_log.h"
#include "session/net/bind_socket.h"
#include "session/net/local_interfaces.h"

namespace parlix::session {
namespace {

constexpr std::size_t kMaxTrackedSources = 4096;
// Datagrams read per wake-up, so that one busy socket does not starve the network thread.
constexpr int kReadsPerWake = 64;

asio::ip::address_v6 Group(unsigned interfaceIndex) {
    return asio::ip::address_v6(asio::ip::make_address_v6(kLanMulticastGroup).to_bytes(),
                                interfaceIndex);
}

}  // namespace

DiscoveryResponder::DiscoveryResponder(asio::io_context& io, Describe describe, double rate)
    : io_(io), describe_(std::move(describe)), rate_(rate), rescan_(io) {}

std::error_code DiscoveryResponder::Listen(const asio::ip::udp::endpoint& at, bool wildcard,
                                           bool shared, Listener* replyVia) {
    auto l = std::make_unique<Listener>(io_);
    // Broadcast and multicast addresses may be shared by hosts bound to different addresses.
    asio::error_code ec = OpenAndBind(l->socket, at, {.reuseAddress = shared});
    if (ec) {
        return ec;
    }
    if (wildcard) {
        datagram::ReportDestinations(l->socket, ec);
    }
    if (ec) {
        return ec;
    }
    l->wildcard = wildcard;
    l->replyVia = replyVia ? &replyVia->socket : &l->socket;
    listeners_.push_back(std::move(l));
    return {};
}

std::error_code DiscoveryResponder::Bind(const std::string& bindAddress, std::uint16_t port) {
    port_ = port;
    asio::error_code ec;
    asio::ip::address bound;
    if (!bindAddress.empty()) {
        bound = asio::ip::make_address(bindAddress, ec);
        if (ec) {
            return ec;
        }
    }
    if (bindAddress.empty() || bound.is_unspecified()) {
        if (bindAddress.empty() || bound.is_v4()) {
            if (auto e = Listen({asio::ip::udp::v4(), port}, true, false, nullptr)) {
                return e;
            }
        }
        if (bindAddress.empty() || bound.is_v6()) {
            auto e = Listen({asio::ip::udp::v6(), port}, true, false, nullptr);
            // A machine without IPv6 still hosts over IPv4.
            if (e && !(bindAddress.empty() && WithoutIpv6(e))) {
                return e;
            }
            if (!e) {
                everyInterface_ = listeners_.back().get();
                for (unsigned index : MulticastInterfaces()) {
                    JoinGroup(*everyInterface_, index);
                }
                RejoinGroupLater();
            }
        }
    } else {
        if (auto e = Listen({bound, port}, false, false, nullptr)) {
            return e;
        }
        Listener* own = listeners_.back().get();
        auto home = NetworkOf(bound);
        // Searches of the bound address's own network arrive at its broadcast address or the
        // group on its interface; a socket bound to the unicast address alone hears neither.
        if (bound.is_v4() && home && home->broadcast) {
            if (auto e = Listen({*home->broadcast, port}, false, true, own)) {
                ReportWithoutWaiting("parlix: cannot hear searches at " +
                                     home->broadcast->to_string() + ": " + e.message());
            }
        } else if (bound.is_v6() && !bound.is_loopback()) {
            unsigned index = bound.to_v6().scope_id();
            if (index == 0 && home) {
                index = home->interfaceIndex;
            }
            if (index != 0) {
                if (auto e = Listen({Group(index), port}, false, true, own)) {
                    ReportWithoutWaiting(std::string("parlix: cannot hear searches at ") +
                                         kLanMulticastGroup + ": " + e.message());
                } else {
                    JoinGroup(*listeners_.back(), index);
                }
            }
        }
    }
    for (auto& l : listeners_) {
        Wait(*l);
    }
    return {};
}

void DiscoveryResponder::JoinGroup(Listener& l, unsigned interfaceIndex) {
    asio::error_code ec;
    l.socket.set_option(asio::ip::multicast::join_group(Group(interfaceIndex), interfaceIndex), ec);
    if (!ec || ec == asio::error::address_in_use) {
        joined_.push_back(interfaceIndex);
    }
}

void DiscoveryResponder::RejoinGroupLater() {
    rescan_.expires_after(kInterfaceRescan);
    rescan_.async_wait([this](const asio::error_code& ec) {
        if (ec || stopped_ || !everyInterface_) {
            return;
        }
        auto up = MulticastInterfaces();
        // An interface that went away takes its membership along; one that comes back (or a new
        // one with a reused index) is joined again.
        std::erase_if(joined_,
                      [&](unsigned i) { return std::find(up.begin(), up.end(), i) == up.end(); });
        for (unsigned index : up) {
            if (std::find(joined_.begin(), joined_.end(), index) == joined_.end()) {
                JoinGroup(*everyInterface_, index);
            }
        }
        RejoinGroupLater();
    });
}

void DiscoveryResponder::Stop() {
    stopped_ = true;
    rescan_.cancel();
    for (auto& l : listeners_) {
        asio::error_code ec;
        l->socket.close(ec);
    }
}

bool DiscoveryResponder::Allow(const asio::ip::address& source) {
    if (rate_ <= 0) {
        return true;
    }
    if (buckets_.size() >= kMaxTrackedSources && !buckets_.count(source)) {
        // Forget the sources that have been quiet long enough to be full again.
        std::erase_if(buckets_, [](const auto& kv) { return kv.second.Full(); });
        if (buckets_.size() >= kMaxTrackedSources) {
            return false;
        }
    }
    Pacer& answers = buckets_.try_emplace(source, rate_, 2 * rate_).first->second;
    if (answers.WaitFor() > Pacer::Clock::duration::zero()) {
        return false;
    }
    answers.Take();
    return true;
}

void DiscoveryResponder::Wait(Listener& l) {
    l.socket.async_wait(asio::socket_base::wait_read, [this, &l](const asio::error_code& ec) {
        if (ec || stopped_ || !l.socket.is_open()) {
            return;
        }
        for (int i = 0; i < kReadsPerWake; ++i) {
            asio::error_code rec;
            auto search = datagram::Receive(l.socket, l.buffer, rec);
            if (!search && !rec) {
                break;  // nothing more waiting
            }
            if (search) {
                Answer(l, *search);
            }
        }
        Wait(l);
    });
}

void DiscoveryResponder::Answer(Listener& l, const datagram::Received& received) {
    auto search = wire::DecodeSearch({l.buffer.data(), received.size});
    if (!search) {
        return;
    }
    wire::SessionAnswer answer = describe_();
    if (!(search->application == answer.application) || !Allow(received.from.address())) {
        return;
    }
    answer.nonce = search->nonce;
    // A searcher of the unencrypted version gets an answer it can read; its join is then refused
    // with a reason it understands (a version mismatch), not left to time out.
    wire::Bytes reply = wire::EncodeAnswer(answer, search->version);
    if (reply.size() > received.size) {
        return;
    }
    asio::error_code ec;
    if (!l.wildcard || received.destination.is_unspecified()) {
        l.replyVia->send_to(asio::buffer(reply), received.from, 0, ec);
        return;
    }
    // From the address searched; a broadcast or multicast search is answered from the address
    // the kernel picks on the interface it came in on (one the searcher can reach).
    std::optional<asio::ip::address> source;
    unsigned interfaceIndex = 0;
    if (received.destination.is_v4()) {
        source = received.replySource;
        if (received.replySource != received.destination.to_v4()) {
            interfaceIndex = received.interfaceIndex;
        }
    } else {
        auto to = received.destination.to_v6();
        if (!to.is_multicast()) {
            source = to;
        }
        if (to.is_multicast() || to.is_link_local()) {
            interfaceIndex = received.interfaceIndex;
        }
    }
    datagram::SendFrom(*l.replyVia, reply, received.from, source, interfaceIndex, ec);
}

}  // namespace parlix::session
