/*
 * Counts tokens without a timer: each call works out from the clock what has accrued since last_.
 * WaitFor only tells the delay; the caller waits and then calls Take.
 */
#include "session/pacer.h"

#include <algorithm>

namespace parlix::session {

Pacer::Pacer(double rate, double burst)
    : rate_(rate), burst_(std::max(burst, 1.0)), tokens_(burst_) {}

double Pacer::Tokens(Clock::time_point now) const {
    return std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
}

void Pacer::Refill() {
    auto now = Clock::now();
    tokens_ = Tokens(now);
    last_ = now;
}

Pacer::Clock::duration Pacer::WaitFor(double amount) {
    if (Unlimited()) {
        return {};
    }
    Refill();
    if (tokens_ >= amount) {
        return {};
    }
    // Rounded up, so that the wait never ends a hair before the unit is there.
    return std::chrono::ceil<Clock::duration>(
        std::chrono::duration<double>((amount - tokens_) / rate_));
}

void Pacer::Take(double amount) {
    if (Unlimited()) {
        return;
    }
    Refill();
    // At 10 units per second, a count of -5 makes WaitFor(1) return 0.6 seconds.
    tokens_ -= amount;
}

bool Pacer::Full() const {
    return Unlimited() || Tokens(Clock::now()) >= burst_;
}

}  // namespace parlix::session
