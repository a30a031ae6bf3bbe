#include "session/wire/session_stream.h"

#include <openssl/rand.h>

namespace parlix::session {
namespace {
// What a kept frame's place costs beside its bytes (its shared pointer, and the room a growing
// queue keeps), as the backlog counts it.
constexpr std::size_t kKeptFrameCost = 2 * sizeof(wire::SharedBytes);
}  // namespace

std::optional<wire::ResumeSecret> NewResumeSecret() {
    wire::ResumeSecret secret{};
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
        return std::nullopt;
    }
    return secret;
}

bool SessionStream::Keep(wire::SharedBytes frame) {
    ++sent_;
    if (!resumable_) {
        acknowledged_ = sent_;
        return true;
    }
    keptBytes_ += frame->size() + kKeptFrameCost;
    kept_.push_back(std::move(frame));
    return keptBytes_ <= limit_;
}

bool SessionStream::Acknowledge(std::uint64_t count) {
    if (count > sent_) {
        return false;
    }
    if (count < acknowledged_) {
        // Only a peer that lost count goes back; one that gave up keeping is past caring.
        return !resumable_;
    }
    if (!resumable_) {
        return true;
    }
    while (acknowledged_ < count) {
        keptBytes_ -= kept_.front()->size() + kKeptFrameCost;
        kept_.pop_front();
        ++acknowledged_;
    }
    return true;
}

std::optional<std::vector<wire::SharedBytes>> SessionStream::After(std::uint64_t count) const {
    if (!resumable_ || count < acknowledged_ || count > sent_) {
        return std::nullopt;
    }
    std::vector<wire::SharedBytes> missed;
    missed.reserve(static_cast<std::size_t>(sent_ - count));
    auto it = kept_.begin() + static_cast<std::ptrdiff_t>(count - acknowledged_);
    for (; it != kept_.end(); ++it) {
        missed.push_back(*it);
    }
    return missed;
}

void SessionStream::Abandon() {
    resumable_ = false;
    kept_.clear();
    keptBytes_ = 0;
    acknowledged_ = sent_;
}

}  // namespace parlix::session
