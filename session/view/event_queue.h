// The local event queue of one service object, and the wake-up descriptor that is readable
// exactly while the queue holds an event (an eventfd, level-kept under the queue's lock).
//
// Bounded in bytes. When full:
//   - a chat line that does not fit is dropped, and the drops are reported on the diagnostic log
//     (at most once per kDropReportInterval, with the count since the last report);
//   - any other event that does not fit is refused (Push returns Overflow) and the caller decides:
//     a client leaves the session, so its name table stays exactly what its events said;
//     the host refuses further changes from others while its own queue is over the cap;
//   - SessionLost always fits (at most one is ever queued per session).
// Thread-safe: the network thread pushes, the program thread counts and takes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "session/event/event.h"

namespace parlix::session {

// What one queued event costs against the byte limit beyond its text: its bookkeeping, fixed so
// that the bound does not move with the layout of the event types.
inline constexpr std::size_t kQueuedEventCost = 64;
// A longest text (a name or a chat line, with its end) as the queue counts it.
inline constexpr std::size_t kLongestQueuedText = 2 * 260;
inline constexpr std::chrono::seconds kDropReportInterval{60};

class EventQueue {
  public:
    enum class PushResult { Queued, Dropped, Overflow };
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `now` times the drop reports (a test's own clock in place of the steady one).
    explicit EventQueue(std::size_t byteLimit, Clock now = std::chrono::steady_clock::now);
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    int Descriptor() const { return eventFd_; }

    // `force` queues an event beyond the limit (the host's own view, whose growth is bounded
    // because the host refuses new changes while it is over).
    PushResult Push(Delivery delivery, bool force = false);
    void PushSessionLost(std::string reason = {});
    bool OverLimit() const;

    std::size_t Count() const;
    // Takes the oldest event, if one waits.
    std::optional<Delivery> Take();
    // Takes the oldest event if `take` accepts it (false leaves it first in line, as the
    // platform's Receive does for a buffer too small); nullopt when none waits.
    std::optional<bool> TakeIf(const std::function<bool(const Delivery&)>& take);

  private:
    void Signal();  // lock held
    void Unsignal();
    void NoteDroppedChat();

    mutable std::mutex mutex_;
    std::deque<Delivery> events_;
    std::size_t bytes_ = 0;
    std::size_t byteLimit_;
    int eventFd_ = -1;
    const Clock now_;
    // Network thread only: chat lines dropped since the last report.
    std::size_t unreportedDrops_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastDropReport_;
};

}  // namespace parlix::session
