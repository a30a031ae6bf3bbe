/*
 * Keeps deliveries in arrival order behind one mutex and an eventfd in step with them, so a thread
 * can poll the descriptor instead of the queue. An event's cost joins a running total on entry and
 * leaves it on removal, and that total decides whether the next event gets in. Every change of the
 * deque is followed, under the same lock, by Signal or Unsignal, which touch the descriptor only
 * when the queue starts or stops being empty.
 */
#include "session/view/event_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <string>

#include "session/base/diagnostic_log.h"
#include "session/base/overloaded.h"

namespace parlix::session {
namespace {

std::size_t TextSize(const Event& e) {
    return std::visit(
        Overloaded{
            [](const OneOf<event::PlayerCreated, event::GroupCreated, event::PlayerRenamed,
                           event::GroupRenamed, event::Chat> auto& named) {
                // Chosen at compile time: a type with a `text` member is measured by it, the
                // others by `name`.
                if constexpr (requires { named.text; }) {
                    return named.text.size();
                } else {
                    return named.name.size();
                }
            },
            [](const OneOf<event::PlayerDestroyed, event::GroupDestroyed, event::PlayerAdded,
                           event::PlayerRemoved, event::LinkResumed> auto&) {
                return std::size_t{0};
            },
            [](const OneOf<event::SessionLost, event::LinkLost> auto& e) {
                return e.reason.size();
            },
        },
        e);
}

// What a queued event costs against the byte limit: its text plus bookkeeping.
std::size_t Cost(const Delivery& d) {
    return kQueuedEventCost + TextSize(d.event);
}

}  // namespace

EventQueue::EventQueue(std::size_t byteLimit, Clock now)
    : byteLimit_(byteLimit),
      eventFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      now_(std::move(now)) {}

EventQueue::~EventQueue() {
    if (eventFd_ >= 0) {
        close(eventFd_);
    }
}

void EventQueue::Signal() {
    // A size of one just after a push means the queue was empty before, so a burst of events costs
    // a single write.
    if (events_.size() == 1 && eventFd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(eventFd_, &one, sizeof one);
    }
}

void EventQueue::Unsignal() {
    if (events_.empty() && eventFd_ >= 0) {
        // One read sets the eventfd's counter back to zero, which ends its readability.
        std::uint64_t value = 0;
        [[maybe_unused]] auto n = read(eventFd_, &value, sizeof value);
    }
}

EventQueue::PushResult EventQueue::Push(Delivery delivery, bool force) {
    {
        std::lock_guard lock(mutex_);
        std::size_t cost = Cost(delivery);
        // With a limit of 1000 and 930 bytes held, a chat line of 6 bytes costs 70 and fits
        // exactly; one of 7 does not. `force` never helps a chat line.
        if (bytes_ + cost <= byteLimit_ ||
            (force && !std::holds_alternative<event::Chat>(delivery.event))) {
            bytes_ += cost;
            events_.push_back(std::move(delivery));
            Signal();
            return PushResult::Queued;
        }
        if (!std::holds_alternative<event::Chat>(delivery.event)) {
            return PushResult::Overflow;
        }
    }
    // Reached only for a chat line, and after the lock is released, so that writing the report
    // does not hold up the reader.
    NoteDroppedChat();
    return PushResult::Dropped;
}

void EventQueue::NoteDroppedChat() {
    ++unreportedDrops_;
    auto now = now_();
    // The first drop is reported at once; later ones within the interval are only counted, and the
    // next drop after it reports them all.
    if (lastDropReport_ && now - *lastDropReport_ < kDropReportInterval) {
        return;
    }
    // Whoever runs the participant learns that its reader falls behind, without a line per drop.
    ReportWithoutWaiting("parlix: " + std::to_string(unreportedDrops_) +
                         " chat line(s) dropped: the local queue is full (events are read too "
                         "slowly)");
    unreportedDrops_ = 0;
    lastDropReport_ = now;
}

void EventQueue::PushSessionLost(std::string reason) {
    std::lock_guard lock(mutex_);
    Delivery d{event::SessionLost{std::move(reason)}};
    bytes_ += Cost(d);
    events_.push_back(std::move(d));
    Signal();
}

bool EventQueue::OverLimit() const {
    std::lock_guard lock(mutex_);
    // Over once less than a largest event still fits, so that a change the host accepts can
    // always be announced to its own queue.
    return bytes_ + kQueuedEventCost + kLongestQueuedText > byteLimit_;
}

std::size_t EventQueue::Count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

std::optional<Delivery> EventQueue::Take() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) {
        return std::nullopt;
    }
    // Priced before the move below, which may empty the text and make the cost come out too small.
    bytes_ -= Cost(events_.front());
    std::optional<Delivery> out(std::move(events_.front()));
    events_.pop_front();
    Unsignal();
    return out;
}

std::optional<bool> EventQueue::TakeIf(const std::function<bool(const Delivery&)>& take) {
    std::lock_guard lock(mutex_);
    if (events_.empty()) {
        return std::nullopt;
    }
    // `take` runs with the queue's lock held, so it must not call this queue, nor a
    // ParticipantView method that locks, since the view locks itself first and the queue second.
    if (!take(events_.front())) {
        return false;
    }
    bytes_ -= Cost(events_.front());
    events_.pop_front();
    Unsignal();
    return true;
}

}  // namespace parlix::session
