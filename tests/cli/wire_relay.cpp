/*
 * One thread does the forwarding: Run polls the UDP port, the listener and the open sockets, and
 * hands what is ready to ForwardSearch, ForwardAnswer, AcceptOne or Pump. The constructor starts
 * that thread last and the destructor joins it first. Searches, pairs and parked sockets are
 * touched by that thread alone while it runs, so they need no lock; the captures are shared with
 * the test under mutex_. Cut and Hold touch no socket: they leave a request in an atomic, which
 * Obey carries out at the top of a round.
 */
#include "tests/cli/wire_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/cli/cli_participant.h"
#include "tests/cli/loopback_socket.h"

namespace parlix::testing {
namespace {

constexpr int kPollMs = 20;  // how soon the thread sees that it must stop
constexpr std::size_t kMostSearchers = 64;

OwnedFd Bound(int type, std::uint16_t port) {
    OwnedFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(port);
    if (!fd.Valid() ||
        bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return fd;
}

// For a datagram socket, connect sends nothing: it fixes the peer, so recv takes datagrams from
// the host's port alone and a closed port comes back as an error.
OwnedFd ConnectedTo(int type, std::uint16_t port) {
    OwnedFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(port);
    if (!fd.Valid() ||
        connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return fd;
}

// Closes with a reset (RST), as a broken link shows itself to both ends.
void Reset(OwnedFd& fd) {
    if (!fd.Valid()) {
        return;
    }
    // Linger on with a timeout of zero makes the close drop unsent data and send RST instead of
    // FIN.
    const linger abort{1, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd = OwnedFd{};
}

// A stream send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a write to a
// closed peer into a false return instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

// One relayed connection: the joiner's socket, the one to the host, and which ways still flow.
struct WireRelay::Pair {
    OwnedFd joiner;
    OwnedFd host;
    std::size_t capture = 0;  // index into captures_
    bool joinerOpen = true;   // the joiner still sends
    bool hostOpen = true;     // the host still sends
};

// One searcher's address and the socket its searches go on to the host from.
struct WireRelay::Search {
    sockaddr_in from{};
    OwnedFd upstream;
};

WireRelay::WireRelay(std::uint16_t hostPort, AnswerRewrite rewrite)
    : hostPort_(hostPort), rewrite_(std::move(rewrite)) {
    // UDP and TCP need the same number, because a join goes to the port its search reached.
    // Another process can take the port between FreePort and bind, so a failed pair of binds tries
    // a new number, up to 20 times.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
        const std::uint16_t port = FreePort();
        udp_ = Bound(SOCK_DGRAM, port);
        listener_ = Bound(SOCK_STREAM, port);
        if (udp_.Valid() && listener_.Valid() && listen(listener_.Get(), 64) == 0) {
            port_ = port;
        }
    }
    if (port_ != 0) {
        thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
}

WireRelay::~WireRelay() {
    thread_ = {};  // stops and joins before the sockets close
}

std::vector<WireRelay::Capture> WireRelay::Captures() const {
    std::lock_guard lock(mutex_);
    return captures_;
}

void WireRelay::Cut() {
    // The new count is this call's ticket: it waits until cutsDone_ reaches it, at most 200 times
    // 5 ms, which is one second.
    const unsigned asked = ++cutsAsked_;
    for (int waited = 0; waited < 200 && cutsDone_.load() < asked; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void WireRelay::Hold(bool held) {
    held_ = held;
}

void WireRelay::Obey() {
    // Read once, so a Cut that arrives during the resets leaves cutsAsked_ ahead of this value and
    // is served in a later round.
    const unsigned asked = cutsAsked_.load();
    if (cutsDone_.load() != asked) {
        for (auto& pair : pairs_) {
            Reset(pair->joiner);
            Reset(pair->host);
            std::lock_guard lock(mutex_);
            captures_[pair->capture].ended = true;
        }
        pairs_.clear();
        // Stored after the resets and the clear, since Cut returns on seeing it and its caller
        // expects the connections to be gone.
        cutsDone_ = asked;
    }
    if (!held_) {
        for (OwnedFd& fd : parked_) {
            Reset(fd);
        }
        parked_.clear();
    }
}

void WireRelay::Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        Obey();
        // Counted before: what this round adds is watched from the next one.
        const std::size_t searches = searches_.size();
        const std::size_t pairs = pairs_.size();
        // Watched: the UDP port, the listener, each searcher's upstream, each pair's open ends.
        std::vector<pollfd> watched{{udp_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}};
        for (const auto& search : searches_) {
            watched.push_back({search->upstream.Get(), POLLIN, 0});
        }
        for (const auto& pair : pairs_) {
            // poll skips a negative descriptor and leaves its revents at zero, so a closed way
            // keeps its slot and the two-per-pair layout holds.
            watched.push_back({pair->joinerOpen ? pair->joiner.Get() : -1, POLLIN, 0});
            watched.push_back({pair->hostOpen ? pair->host.Get() : -1, POLLIN, 0});
        }
        // A timeout also comes here, so a stop, a Cut or a Hold is noticed without traffic.
        if (poll(watched.data(), watched.size(), kPollMs) <= 0) {
            continue;
        }
        constexpr short kReady = POLLIN | POLLHUP | POLLERR;
        if (watched[0].revents & kReady) {
            ForwardSearch();
        }
        if (watched[1].revents & kReady) {
            AcceptOne();
        }
        // Slots follow the order of pushing. With one search and two pairs, slot 2 is the search,
        // 3 and 4 the first pair, 5 and 6 the second.
        std::size_t at = 2;
        for (std::size_t i = 0; i < searches; ++i, ++at) {
            if (watched[at].revents & kReady) {
                ForwardAnswer(*searches_[i]);
            }
        }
        for (std::size_t i = 0; i < pairs; ++i, at += 2) {
            Pair& pair = *pairs_[i];
            if (pair.joinerOpen && (watched[at].revents & kReady)) {
                Pump(pair, true);
            }
            // hostOpen is read again here because the Pump just above may have ended both ways.
            if (pair.hostOpen && (watched[at + 1].revents & kReady)) {
                Pump(pair, false);
            }
        }
        // Erased after the loop, because removing a pair earlier would shift the later ones away
        // from their slots.
        std::erase_if(pairs_,
                      [](const auto& pair) { return !pair->joinerOpen && !pair->hostOpen; });
    }
}

void WireRelay::ForwardSearch() {
    std::uint8_t packet[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t count =
        recvfrom(udp_.Get(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (count < 0) {
        return;
    }
    Search* search = nullptr;
    for (const auto& known : searches_) {
        if (known->from.sin_port == from.sin_port &&
            known->from.sin_addr.s_addr == from.sin_addr.s_addr) {
            search = known.get();
        }
    }
    if (search == nullptr) {
        if (searches_.size() >= kMostSearchers) {
            return;
        }
        auto added = std::make_unique<Search>();
        added->from = from;
        // A socket per searcher tells ForwardAnswer whom an answer is for: the answer arrives on
        // the socket its search left from.
        added->upstream = ConnectedTo(SOCK_DGRAM, hostPort_);
        if (!added->upstream.Valid()) {
            return;
        }
        search = added.get();
        searches_.push_back(std::move(added));
    }
    send(search->upstream.Get(), packet, static_cast<std::size_t>(count), 0);
}

void WireRelay::ForwardAnswer(Search& search) {
    std::uint8_t packet[2048];
    const ssize_t count = recv(search.upstream.Get(), packet, sizeof packet, 0);
    if (count < 0) {
        return;  // e.g. the host's port is closed
    }
    ByteString answer(packet, packet + count);
    if (rewrite_) {
        answer = rewrite_(answer);
    }
    // Sent from the relay's own UDP port, so the searcher takes the relay for the host and joins
    // through it.
    sendto(udp_.Get(), answer.data(), answer.size(), 0,
           reinterpret_cast<const sockaddr*>(&search.from), sizeof search.from);
}

void WireRelay::AcceptOne() {
    OwnedFd joiner(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!joiner.Valid()) {
        return;
    }
    if (held_) {
        parked_.push_back(std::move(joiner));
        return;
    }
    OwnedFd host = ConnectedTo(SOCK_STREAM, hostPort_);
    if (!host.Valid()) {
        return;  // the joiner sees its connection close
    }
    auto pair = std::make_unique<Pair>();
    pair->joiner = std::move(joiner);
    pair->host = std::move(host);
    {
        std::lock_guard lock(mutex_);
        // The index is taken and the entry added under one lock. An index stays good when
        // captures_ grows and moves its elements; a pointer would not.
        pair->capture = captures_.size();
        captures_.emplace_back();
    }
    pairs_.push_back(std::move(pair));
}

void WireRelay::Pump(Pair& pair, bool fromJoiner) {
    const int in = fromJoiner ? pair.joiner.Get() : pair.host.Get();
    const int out = fromJoiner ? pair.host.Get() : pair.joiner.Get();
    std::uint8_t chunk[16384];
    const ssize_t count = recv(in, chunk, sizeof chunk, 0);
    if (count < 0 && errno == EINTR) {
        return;
    }
    if (count > 0) {
        {
            // Recorded before it is sent on, so whatever a participant has received is already in
            // Captures().
            std::lock_guard lock(mutex_);
            Capture& capture = captures_[pair.capture];
            ByteString& into = fromJoiner ? capture.fromJoiner : capture.fromHost;
            into.insert(into.end(), chunk, chunk + count);
        }
        if (SendAll(out, chunk, static_cast<std::size_t>(count))) {
            return;
        }
    }
    if (count == 0) {
        // An orderly end of one way goes on as one; the other way may still carry bytes.
        shutdown(out, SHUT_WR);
        (fromJoiner ? pair.joinerOpen : pair.hostOpen) = false;
    } else {
        // A reset, or a side that no longer takes bytes: both ends go, as an abort would.
        pair.joinerOpen = false;
        pair.hostOpen = false;
    }
    if (!pair.joinerOpen && !pair.hostOpen) {
        std::lock_guard lock(mutex_);
        captures_[pair.capture].ended = true;
    }
}

}  // namespace parlix::testing
