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

    Pacer(double rate, double burst);

    // How long until `amount` units are there (zero when they are now). Takes nothing.
    Clock::duration WaitFor(double amount = 1);
    // Takes `amount` units, going into debt when fewer are left.
    void Take(double amount = 1);
    // Back at its burst: nothing to remember about the source.
    bool Full() const;
    bool Unlimited() const { return rate_ <= 0; }

  private:
    double Tokens(Clock::time_point now) const;
    void Refill();

    double rate_;
    double burst_;
    double tokens_;
    Clock::time_point last_ = Clock::now();
};

}  // namespace parlix::session
