#include "bench/liveness_ticker.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

namespace bench {

LivenessTicker::LivenessTicker(EventLoop& loop)
    : loop_(loop), timer_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (timer_ < 0) {
        throw std::system_error(errno, std::generic_category(), "timerfd_create");
    }
    constexpr Nanos kSlot = kTick / kSlots;
    itimerspec period{};
    period.it_interval.tv_nsec = kSlot;
    period.it_value.tv_nsec = kSlot;
    timerfd_settime(timer_, 0, &period, nullptr);
    loop_.Add(timer_, EPOLLIN, [this](std::uint32_t) { Fire(); });
}

LivenessTicker::~LivenessTicker() {
    loop_.Remove(timer_);
    close(timer_);
}

void LivenessTicker::Add(Ticking& connection) {
    // The slot that just fired comes round again one whole tick later.
    connection.slot_ = current_;
    slots_[current_].insert(&connection);
}

void LivenessTicker::Remove(Ticking& connection) {
    slots_[connection.slot_].erase(&connection);
}

void LivenessTicker::Fire() {
    std::uint64_t expirations = 0;
    if (read(timer_, &expirations, sizeof expirations) != sizeof expirations) {
        return;
    }
    // A loop that fell behind serves each missed slot once.
    const std::uint64_t served = std::min<std::uint64_t>(expirations, kSlots);
    current_ = (current_ + (expirations - served)) % kSlots;
    for (std::uint64_t i = 0; i < served; ++i) {
        current_ = (current_ + 1) % kSlots;
        const Nanos now = NowNanos();
        // A connection may leave (and so leave the set) during its tick.
        const std::vector<Ticking*> due(slots_[current_].begin(), slots_[current_].end());
        for (Ticking* connection : due) {
            if (slots_[current_].contains(connection)) {
                connection->OnTick(now);
            }
        }
    }
}

}  // namespace bench
