/*
 * Races connection attempts and hands the caller one socket or one error. Start posts the first
 * TryNext; after that the stagger timer and each failed connect both call TryNext, so the next
 * endpoint starts at whichever comes first. done_ doubles as the flag for an attempt still open:
 * Finish and Cancel empty it, and handlers that run later test it and return. The size of sockets_
 * is the position in endpoints_, so a socket is added for each endpoint tried, even one that fails
 * to open.
 */
#include "session/net/happy_connect.h"

#include <algorithm>

namespace parlix::session {
namespace {

// Failures of this machine alone: it has no way to that family or network.
bool LocalFailure(const asio::error_code& ec) {
    return ec == asio::error::network_unreachable ||
           ec == asio::error::address_family_not_supported ||
           ec == std::errc::address_not_available;
}

// Higher says more about the host: it was there but silent or unreachable beyond our network.
int Weight(const asio::error_code& ec) {
    if (ec == asio::error::timed_out) {
        return 5;
    }
    if (ec == asio::error::host_unreachable) {
        return 4;
    }
    if (ec == asio::error::connection_reset) {
        return 3;
    }
    if (ec == asio::error::connection_refused) {
        return 1;
    }
    if (LocalFailure(ec)) {
        return 0;
    }
    // Errors not named above rank over a refusal (1) and under a reset (3).
    return 2;
}

}  // namespace

std::vector<asio::ip::tcp::endpoint> InterleaveFamilies(
    std::span<const asio::ip::tcp::endpoint> endpoints) {
    if (endpoints.empty()) {
        return {};
    }
    bool firstV6 = endpoints.front().address().is_v6();
    std::vector<asio::ip::tcp::endpoint> first;
    std::vector<asio::ip::tcp::endpoint> other;
    for (const auto& e : endpoints) {
        (e.address().is_v6() == firstV6 ? first : other).push_back(e);
    }
    std::vector<asio::ip::tcp::endpoint> order;
    order.reserve(endpoints.size());
    // With v6 endpoints A, B, C and one v4 endpoint X, led by A, the order is A, X, B, C: once the
    // shorter list runs out, the rest of the longer one follows.
    for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) {
            order.push_back(first[i]);
        }
        if (i < other.size()) {
            order.push_back(other[i]);
        }
    }
    return order;
}

asio::error_code MostTellingFailure(std::span<const asio::error_code> failures) {
    if (failures.empty()) {
        return asio::error::invalid_argument;
    }
    // Local failures leave allRefused set, so network_unreachable plus connection_refused gives a
    // refusal, while a time-out clears it and leaves the choice to the weights.
    bool allRefused = true;
    bool anyRefused = false;
    for (const auto& ec : failures) {
        if (ec == asio::error::connection_refused) {
            anyRefused = true;
        } else if (!LocalFailure(ec)) {
            allRefused = false;
        }
    }
    // A list of local failures alone keeps allRefused true too, so anyRefused must also hold.
    if (anyRefused && allRefused) {
        return asio::error::connection_refused;
    }
    // The first of the heaviest: the order tried breaks ties.
    const asio::error_code* best = &failures.front();
    for (const auto& ec : failures) {
        if (Weight(ec) > Weight(*best)) {
            best = &ec;
        }
    }
    return *best;
}

ConnectAttempt::ConnectAttempt(asio::io_context& io, std::vector<asio::ip::tcp::endpoint> endpoints,
                               std::chrono::milliseconds stagger, ConnectDone done)
    : io_(io),
      endpoints_(InterleaveFamilies(endpoints)),
      stagger_(stagger),
      done_(std::move(done)),
      staggerTimer_(io) {}

std::shared_ptr<ConnectAttempt> ConnectFirst(asio::io_context& io,
                                             std::vector<asio::ip::tcp::endpoint> endpoints,
                                             std::chrono::milliseconds stagger, ConnectDone done) {
    auto attempt =
        std::make_shared<ConnectAttempt>(io, std::move(endpoints), stagger, std::move(done));
    attempt->Start();
    return attempt;
}

void ConnectAttempt::Start() {
    // Even a failure at once is told later, never from inside the caller's call.
    asio::post(io_, [self = shared_from_this()] {
        if (!self->done_) {
            return;  // cancelled before it started
        }
        // False here means the list was empty or no endpoint's socket could be opened.
        if (!self->TryNext()) {
            self->Finish(MostTellingFailure(self->failures_), asio::ip::tcp::socket(self->io_));
        }
    });
}

// Stays true while an earlier connect is under way, even with no endpoint left to start, so
// callers report failure only when nothing can still succeed.
bool ConnectAttempt::TryNext() {
    while (sockets_.size() < endpoints_.size()) {
        std::size_t index = sockets_.size();
        const auto& endpoint = endpoints_[index];
        // Held by pointer, so a socket with a connect under way stays in place when the vector
        // grows.
        auto& socket = sockets_.emplace_back(std::make_unique<asio::ip::tcp::socket>(io_));
        asio::error_code ec;
        socket->open(endpoint.protocol(), ec);
        if (ec) {
            failures_.push_back(ec);  // e.g. no IPv6 on this machine: the next one at once
            continue;
        }
        ++pending_;
        // The handler's shared_ptr keeps the attempt alive when the caller drops its own.
        socket->async_connect(endpoint,
                              [self = shared_from_this(), index](const asio::error_code& e) {
                                  self->OnConnected(index, e);
                              });
        ArmStagger();
        return true;
    }
    return pending_ > 0;
}

void ConnectAttempt::ArmStagger() {
    if (sockets_.size() >= endpoints_.size()) {
        staggerTimer_.cancel();
        return;
    }
    // Setting a new expiry cancels a wait still pending, whose handler then gets an error and
    // returns; an early failure thus gives the next endpoint a full stagger.
    staggerTimer_.expires_after(stagger_);
    staggerTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec || !self->done_) {
            return;
        }
        if (!self->TryNext()) {
            self->Finish(MostTellingFailure(self->failures_), asio::ip::tcp::socket(self->io_));
        }
    });
}

void ConnectAttempt::OnConnected(std::size_t index, const asio::error_code& ec) {
    // Counted down before TryNext, whose result must not include this finished connect.
    --pending_;
    if (!done_) {
        return;  // cancelled, or another attempt won
    }
    if (!ec) {
        // The winner is moved out before Finish closes what is left in sockets_.
        Finish(ec, std::move(*sockets_[index]));
        return;
    }
    failures_.push_back(ec);
    asio::error_code ignored;
    sockets_[index]->close(ignored);
    // A failure starts the next one at once rather than after the stagger.
    if (!TryNext()) {
        Finish(MostTellingFailure(failures_), asio::ip::tcp::socket(io_));
    }
}

void ConnectAttempt::Finish(const asio::error_code& ec, asio::ip::tcp::socket socket) {
    auto done = std::move(done_);
    // Emptied before the callback runs, so that it is called once and handlers still queued see
    // the attempt as over.
    done_ = nullptr;
    Cancel();
    done(ec, std::move(socket));
}

void ConnectAttempt::Cancel() {
    done_ = nullptr;
    staggerTimer_.cancel();
    asio::error_code ignored;
    // Closing ends the pending connects with an error; their handlers still run, find done_ empty
    // and return.
    for (auto& socket : sockets_) {
        socket->close(ignored);
    }
}

}  // namespace parlix::session
