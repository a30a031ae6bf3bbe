// One timer descriptor in the event loop that gives every registered connection a tick every
// 3 s, counted from when it registered, as the session protocol's liveness rule asks. Connections
// are spread over slots of 250 ms so that a tick looks at one slot, not at everyone. The loop's
// one-shot timers are not used: a workload cancels those when it ends. One thread (the loop's).
#pragma once

#include <array>
#include <unordered_set>

#include "bench/clock.h"
#include "bench/event_loop.h"

namespace bench {

class Ticking {
  public:
    virtual void OnTick(Nanos now) = 0;

  protected:
    ~Ticking() = default;

  private:
    friend class LivenessTicker;
    std::size_t slot_ = 0;
};

class LivenessTicker {
  public:
    static constexpr Nanos kTick = 3 * kSecond;
    static constexpr std::size_t kSlots = 12;

    explicit LivenessTicker(EventLoop& loop);
    ~LivenessTicker();
    LivenessTicker(const LivenessTicker&) = delete;
    LivenessTicker& operator=(const LivenessTicker&) = delete;

    // Its first tick comes about kTick from now. Remove before it goes away.
    void Add(Ticking& connection);
    void Remove(Ticking& connection);

  private:
    void Fire();

    EventLoop& loop_;
    int timer_ = -1;
    std::size_t current_ = 0;  // the slot that fired last
    std::array<std::unordered_set<Ticking*>, kSlots> slots_;
};

}  // namespace bench
