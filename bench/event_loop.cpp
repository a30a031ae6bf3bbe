/*
 * Waits on descriptors and timers in one place and calls back whoever registered them. RunUntil
 * runs the due timers first, then sleeps in epoll_wait until a descriptor is ready, the next timer
 * is due or the deadline comes. Handlers and timer tasks run inside RunUntil and may add or remove
 * descriptors and timers while it works.
 */
#include "bench/event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace bench {

namespace {

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

EventLoop::EventLoop() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) {
        ThrowErrno("epoll_create1");
    }
}

EventLoop::~EventLoop() {
    close(epoll_);
}

void EventLoop::Add(int fd, std::uint32_t events, Handler handler) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ThrowErrno("epoll_ctl add");
    }
    handlers_[fd] = std::move(handler);
}

void EventLoop::Modify(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0) {
        ThrowErrno("epoll_ctl mod");
    }
}

void EventLoop::Remove(int fd) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    handlers_.erase(fd);
}

void EventLoop::CallAt(Nanos when, std::function<void()> task) {
    // The running number breaks ties, so tasks due at the same time run in the order they were
    // added.
    timers_.push(Timer{when, timerOrder_++, std::move(task)});
}

void EventLoop::CancelTimers() {
    while (!timers_.empty()) {
        timers_.pop();
    }
}

void EventLoop::RunDueTimers(Nanos now) {
    while (!timers_.empty() && timers_.top().when <= now) {
        // The task is copied out and popped before it runs, because it may call CallAt and so
        // change the queue.
        auto task = timers_.top().task;
        timers_.pop();
        task();
    }
}

bool EventLoop::RunUntil(const std::function<bool()>& done, Nanos deadline) {
    std::vector<epoll_event> ready(256);
    while (!done()) {
        Nanos now = NowNanos();
        RunDueTimers(now);
        if (done()) {
            break;
        }
        // The time is read again because the timers just run may have taken long.
        now = NowNanos();
        if (now >= deadline) {
            return false;
        }
        Nanos wake = deadline;
        if (!timers_.empty()) {
            wake = std::min(wake, timers_.top().when);
        }
        // Round up so that a timer a fraction of a millisecond away does not spin the loop.
        const int timeoutMs =
            static_cast<int>(std::max<Nanos>(0, (wake - now + kMillisecond - 1) / kMillisecond));
        const int count =
            epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), timeoutMs);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowErrno("epoll_wait");
        }
        for (int i = 0; i < count; ++i) {
            auto found = handlers_.find(ready[i].data.fd);
            // A handler called earlier in this batch may have removed the descriptor, and its
            // event is then skipped.
            if (found != handlers_.end()) {
                // A handler may remove descriptors, its own included: call a copy.
                Handler handler = found->second;
                handler(ready[i].events);
            }
        }
    }
    return true;
}

}  // namespace bench
