/*
 * Looks a name up on eight detached threads, one per family and attempt, each sleeping until its
 * attempt is due. A family's first conclusive answer sets done_, which wakes its sleepers and
 * silences its queries still running. Each thread's shared_ptr keeps the object alive until the
 * last one ends.
 */
#include "session/net/name_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <iterator>
#include <thread>

namespace parlix::session {

NameLookup::NameLookup(std::string name, Sink sink)
    : name_(std::move(name)), sink_(std::move(sink)) {}

std::shared_ptr<NameLookup> NameLookup::Start(std::string name, Sink sink) {
    auto lookup = std::make_shared<NameLookup>(std::move(name), std::move(sink));
    for (int family = 0; family < 2; ++family) {
        for (auto after : kLookupAttempts) {
            std::thread([lookup, family, after] { lookup->Attempt(family, after); }).detach();
        }
    }
    return lookup;
}

void NameLookup::Cancel() {
    std::lock_guard lock(mutex_);
    sink_ = nullptr;
    done_[0] = done_[1] = true;
    changed_.notify_all();
}

void NameLookup::Attempt(int family, std::chrono::milliseconds after) {
    {
        std::unique_lock lock(mutex_);
        // True as soon as the family is settled, and then no query is made.
        if (changed_.wait_for(lock, after, [&] { return done_[family]; })) {
            return;
        }
    }
    addrinfo hints{};
    hints.ai_family = family == 0 ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    // Runs without the mutex: it can block for seconds, and Cancel needs the lock.
    int rc = getaddrinfo(name_.c_str(), nullptr, &hints, &list);
    Result result;
    result.v6 = family == 1;
    for (addrinfo* a = list; rc == 0 && a; a = a->ai_next) {
        asio::ip::udp::endpoint e;
        std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
        e.resize(a->ai_addrlen);
        result.addresses.push_back(e.address());
    }
    if (list) {
        freeaddrinfo(list);
    }
    // A name that has no such address is an answer; a lost or failed query is worth asking again.
    bool final = rc == 0 || rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY;
    if (rc != 0) {
        result.error = gai_strerror(rc);
    }
    std::lock_guard lock(mutex_);
    if (done_[family]) {
        return;
    }
    // Only the fourth inconclusive failure of a family goes on to report its error.
    if (!final && ++failed_[family] < static_cast<int>(std::size(kLookupAttempts))) {
        return;
    }
    done_[family] = true;
    changed_.notify_all();
    if (sink_) {
        // Called under mutex_, so Cancel waits for a running sink; the sink itself must not call
        // Cancel.
        sink_(std::move(result));
    }
}

}  // namespace parlix::session
