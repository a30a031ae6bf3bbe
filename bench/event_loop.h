// The generator's single event loop: level-triggered epoll over every participant's descriptor
// (a socket for the line protocols, the session's wake-up descriptor for Parlix) plus one-shot
// timers for paced sending. One thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "bench/clock.h"

namespace bench {

class EventLoop {
  public:
    using Handler = std::function<void(std::uint32_t events)>;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // events are EPOLLIN/EPOLLOUT bits; a descriptor is watched until Remove.
    void Add(int fd, std::uint32_t events, Handler handler);
    void Modify(int fd, std::uint32_t events);
    void Remove(int fd);

    void CallAt(Nanos when, std::function<void()> task);
    // Drops every timer not yet run (a workload that ended early leaves none behind).
    void CancelTimers();

    // Serves descriptors and timers until done() holds or the deadline passes; true when done.
    bool RunUntil(const std::function<bool()>& done, Nanos deadline);

  private:
    struct Timer {
        Nanos when;
        std::uint64_t order;
        std::function<void()> task;
        bool operator>(const Timer& other) const {
            return when != other.when ? when > other.when : order > other.order;
        }
    };

    void RunDueTimers(Nanos now);

    int epoll_ = -1;
    std::unordered_map<int, Handler> handlers_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    std::uint64_t timerOrder_ = 0;
};

}  // namespace bench
