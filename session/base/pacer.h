// A token bucket: `rate` units per second, holding at most `burst`. It paces what a source may do
// (lines, requests, joins, bytes of fan-out): an action waits until a unit is there, and an action
// whose cost is known only afterwards may take more than is left, a debt that later actions wait
// for. A rate of 0 means unlimited. Not thread-safe: one owner (the host's network thread).
#pragma once

#include <chrono>

namespace parlix::session {

class Pacer {
  public:
    using Clock = std::chrono::steady_clock;

    // Full at `start`.
    Pacer(double rate, double burst, Clock::time_point start = Clock::now());

    // How long until `amount` units are there (zero when they are now). Takes nothing.
    Clock::duration WaitFor(double amount = 1) { return WaitFor(amount, Clock::now()); }
    // Takes `amount` units, going into debt when fewer are left.
    void Take(double amount = 1) { Take(amount, Clock::now()); }
    // Back at its burst: nothing to remember about the source.
    bool Full() const { return Full(Clock::now()); }
    bool Unlimited() const { return rate_ <= 0; }
    double Burst() const { return burst_; }

    // The same at a given time, never earlier than the last one asked (tests step the clock).
    Clock::duration WaitFor(double amount, Clock::time_point now);
    void Take(double amount, Clock::time_point now);
    bool Full(Clock::time_point now) const;

  private:
    double Tokens(Clock::time_point now) const;
    void Refill(Clock::time_point now);

    double rate_;
    double burst_;
    double tokens_;
    Clock::time_point last_;
};

}  // namespace parlix::session
