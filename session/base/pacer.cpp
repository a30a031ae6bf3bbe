/*
 * Keeps the balance without a timer: WaitFor and Take first credit the time since the last refill,
 * capped at the burst, while Full only computes it.
 */
#include "session/base/pacer.h"

#include <algorithm>

namespace parlix::session {

Pacer::Pacer(double rate, double burst, Clock::time_point start)
    : rate_(rate), burst_(std::max(burst, 1.0)), tokens_(burst_), last_(start) {}

double Pacer::Tokens(Clock::time_point now) const {
    return std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
}

void Pacer::Refill(Clock::time_point now) {
    tokens_ = Tokens(now);
    last_ = now;
}

// With rate 2 and a balance of -1, one unit is (1 + 1) / 2 = 1 second away. An amount above the
// burst is never reached, since the cap holds the balance below it.
Pacer::Clock::duration Pacer::WaitFor(double amount, Clock::time_point now) {
    if (Unlimited()) {
        return {};
    }
    Refill(now);
    if (tokens_ >= amount) {
        return {};
    }
    // Rounded up, so that the wait never ends a hair before the unit is there.
    return std::chrono::ceil<Clock::duration>(
        std::chrono::duration<double>((amount - tokens_) / rate_));
}

void Pacer::Take(double amount, Clock::time_point now) {
    if (Unlimited()) {
        return;
    }
    Refill(now);
    tokens_ -= amount;
}

bool Pacer::Full(Clock::time_point now) const {
    return Unlimited() || Tokens(now) >= burst_;
}

}  // namespace parlix::session
