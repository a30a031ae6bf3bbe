/*
 * Finds sessions over UDP from both ends, on handlers run by an asio io_context. On the host, Bind
 * opens the sockets and starts one receive on each; the handler decodes a search, asks Allow,
 * replies and starts the next receive. On the searching side, Start resolves the destinations,
 * then SendAll repeats on a timer while Receive filters answers into found_. That queue is what
 * passes between threads, under mutex_, and Next empties it. A SessionSearcher must be owned by a
 * shared_ptr before Start, since its handlers hold shared_from_this().
 */
#include "session/discovery.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace parlix::session {
namespace {

constexpr std::size_t kMaxTrackedSources = 4096;

std::vector<asio::ip::address> BroadcastAddresses() {
    std::vector<asio::ip::address> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(i->ifa_flags & IFF_BROADCAST) || !(i->ifa_flags & IFF_UP) || !i->ifa_broadaddr)
            continue;
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr);
        // The kernel's value is in network byte order, while address_v4 takes its integer in host
        // order.
        out.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

DiscoveryResponder::DiscoveryResponder(asio::io_context& io, Describe describe, double rate)
    : io_(io), describe_(std::move(describe)), rate_(rate) {}

std::error_code DiscoveryResponder::Bind(const std::string& bindAddress, std::uint16_t port) {
    std::vector<asio::ip::udp::endpoint> eps;
    asio::error_code ec;
    if (!bindAddress.empty()) {
        auto addr = asio::ip::make_address(bindAddress, ec);
        if (ec)
            return ec;
        eps.emplace_back(addr, port);
    } else {
        eps.emplace_back(asio::ip::udp::v4(), port);
        // IPv6 must stay second: the loop recognises the optional family by i == 1.
        eps.emplace_back(asio::ip::udp::v6(), port);
    }
    for (std::size_t i = 0; i < eps.size(); ++i) {
        auto e = std::make_unique<Endpoint>(io_);
        e->socket.open(eps[i].protocol(), ec);
        if (ec) {
            if (bindAddress.empty() && i == 1)
                break;  // no IPv6 on this machine
            return ec;
        }
        // Must precede bind: a dual-stack IPv6 socket would also claim the IPv4 port, which the
        // first socket already holds.
        if (eps[i].address().is_v6())
            e->socket.set_option(asio::ip::v6_only(true), ec);
        e->socket.bind(eps[i], ec);
        if (ec) {
            // Without usable IPv6 the host carries on over IPv4, but a port already taken there is
            // still reported.
            if (bindAddress.empty() && i == 1 && ec != asio::error::address_in_use)
                break;
            return ec;
        }
        // Handlers keep a reference to the Endpoint, so it lives behind a unique_ptr: growth of
        // the vector moves the pointer, not the object.
        endpoints_.push_back(std::move(e));
    }
    // Receives start only once binding is over, so an error return above leaves none pending.
    for (auto& e : endpoints_)
        Receive(*e);
    return {};
}

// Closing aborts the pending receives, but their handlers run later. One already queued with a
// datagram still reads its Endpoint to see the socket closed, so the responder must outlive them.
void DiscoveryResponder::Stop() {
    for (auto& e : endpoints_) {
        asio::error_code ec;
        e->socket.close(ec);
    }
}

// A rate of 0 or less means no limit. With a rate of 5, a source may get 10 answers in a burst,
// then 5 a second.
bool DiscoveryResponder::Allow(const asio::ip::address& source) {
    if (rate_ <= 0)
        return true;
    // Only a new source arriving at a full map pays for the sweep. If nothing can be forgotten it
    // gets no answer, and the known sources keep their state.
    if (buckets_.size() >= kMaxTrackedSources && !buckets_.count(source)) {
        // Forget the sources that have been quiet long enough to be full again.
        std::erase_if(buckets_, [](const auto& kv) { return kv.second.Full(); });
        if (buckets_.size() >= kMaxTrackedSources)
            return false;
    }
    Pacer& answers = buckets_.try_emplace(source, rate_, 2 * rate_).first->second;
    if (answers.WaitFor() > Pacer::Clock::duration::zero())
        return false;
    answers.Take();
    return true;
}

void DiscoveryResponder::Receive(Endpoint& e) {
    e.socket.async_receive_from(
        asio::buffer(e.buffer), e.from, [this, &e](const asio::error_code& ec, std::size_t n) {
            if (ec == asio::error::operation_aborted || !e.socket.is_open())
                return;
            if (!ec) {
                auto search = wire::DecodeSearch({e.buffer.data(), n});
                if (search) {
                    wire::SessionAnswer answer = describe_();
                    // The application is compared first, so searches for other applications use up
                    // none of the source's allowance.
                    if (search->application == answer.application && Allow(e.from.address())) {
                        answer.nonce = search->nonce;
                        wire::Bytes reply = wire::EncodeAnswer(answer);
                        // A 40-byte search gets no 60-byte reply, yet still costs its source one
                        // answer, as Allow has already run.
                        if (reply.size() <= n) {
                            asio::error_code sec;
                            e.socket.send_to(asio::buffer(reply), e.from, 0, sec);
                        }
                    }
                }
            }
            // Runs after a failed receive too, so one error does not end listening. The reply has
            // been sent by now, so e.from and the buffer may be overwritten.
            Receive(e);
        });
}

SessionSearcher::SessionSearcher(asio::io_context& io, GUID application,
                                 std::vector<SearchTarget> targets, std::uint16_t defaultPort)
    : io_(io),
      application_(application),
      targets_(std::move(targets)),
      defaultPort_(defaultPort),
      nonce_(std::random_device{}()),
      socket4_(io),
      socket6_(io),
      repeat_(io) {}

// Lookups are synchronous: the calling thread waits for each name. An entry that fails is logged
// and skipped.
std::vector<asio::ip::udp::endpoint> SessionSearcher::Resolve() {
    std::vector<asio::ip::udp::endpoint> out;
    asio::ip::udp::resolver resolver(io_);
    for (const SearchTarget& t : targets_) {
        std::uint16_t port = t.port ? t.port : defaultPort_;
        if (t.lan) {
            for (auto& a : BroadcastAddresses())
                out.emplace_back(a, port);
            continue;
        }
        asio::error_code ec;
        auto results = resolver.resolve(t.host, std::to_string(port), ec);
        if (ec) {
            std::fprintf(stderr, "parlix: search entry \"%s\" cannot be resolved: %s\n",
                         t.host.c_str(), ec.message().c_str());
            continue;
        }
        for (auto& r : results)
            out.push_back(r.endpoint());
    }
    // Sorted because unique drops only adjacent duplicates; a destination named twice gets one
    // search per round.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void SessionSearcher::Start() {
    destinations_ = Resolve();
    asio::error_code ec;
    socket4_.open(asio::ip::udp::v4(), ec);
    if (!ec) {
        // Without this option the system refuses sends to broadcast addresses.
        socket4_.set_option(asio::socket_base::broadcast(true), ec);
        socket4_.bind({asio::ip::udp::v4(), 0}, ec);
        Receive(socket4_, from4_, buffer4_);
    }
    socket6_.open(asio::ip::udp::v6(), ec);
    if (!ec) {
        socket6_.set_option(asio::ip::v6_only(true), ec);
        socket6_.bind({asio::ip::udp::v6(), 0}, ec);
        if (!ec)
            Receive(socket6_, from6_, buffer6_);
    }
    SendAll();
}

void SessionSearcher::SendAll() {
    // A timer handler already queued when Stop cancels still arrives without an error; this check
    // keeps it from sending and waiting again.
    if (stopped_)
        return;
    wire::Bytes packet = wire::EncodeSearch({application_, nonce_});
    for (auto& d : destinations_) {
        asio::error_code ec;
        auto& s = d.address().is_v6() ? socket6_ : socket4_;
        if (s.is_open())
            s.send_to(asio::buffer(packet), d, 0, ec);
    }
    repeat_.expires_after(kSearchRepeat);
    // The handler owns a reference, so the repeats keep the searcher alive until Stop ends them.
    repeat_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec)
            self->SendAll();
    });
}

void SessionSearcher::Receive(asio::ip::udp::socket& socket, asio::ip::udp::endpoint& from,
                              std::array<std::uint8_t, 1500>& buffer) {
    socket.async_receive_from(
        asio::buffer(buffer), from,
        [self = shared_from_this(), &socket, &from, &buffer](const asio::error_code& ec,
                                                             std::size_t n) {
            if (self->stopped_ || ec == asio::error::operation_aborted)
                return;
            if (!ec) {
                auto a = wire::DecodeAnswer({buffer.data(), n});
                // The nonce ties an answer to this searcher; every repeat carries the same one, so
                // a late answer still counts. Entries never leave seen_, so taking sessions out
                // with Next makes no room for more.
                if (a && a->application == self->application_ && a->nonce == self->nonce_ &&
                    self->seen_.size() < kMaxSessionsPerSearch &&
                    std::find(self->seen_.begin(), self->seen_.end(), a->instance) ==
                        self->seen_.end()) {
                    self->seen_.push_back(a->instance);
                    FoundSession f;
                    // Copied because the decoded name may view into the buffer, which the next
                    // receive overwrites.
                    f.name = std::string(a->name);
                    f.answer = *a;
                    // Cleared because moving a short string can relocate its characters, which
                    // would leave a view dangling.
                    f.answer.name = {};
                    // The address is the datagram's sender; only the port comes from the answer.
                    f.endpoint = {from.address(), a->tcpPort};
                    {
                        std::lock_guard lock(self->mutex_);
                        self->found_.push_back(std::move(f));
                    }
                    self->ready_.notify_all();
                }
            }
            self->Receive(socket, from, buffer);
        });
}

// Does not wake Next: a waiting program thread stays until a session is queued or its deadline
// passes.
void SessionSearcher::Stop() {
    stopped_ = true;
    asio::error_code ec;
    repeat_.cancel();
    socket4_.close(ec);
    socket6_.close(ec);
}

std::optional<FoundSession> SessionSearcher::Next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The predicate absorbs spurious wake-ups, and a session already queued is returned even if
    // the deadline has passed.
    ready_.wait_until(lock, deadline, [&] { return !found_.empty(); });
    if (found_.empty())
        return std::nullopt;
    FoundSession f = std::move(found_.front());
    found_.pop_front();
    return f;
}

}  // namespace parlix::session
