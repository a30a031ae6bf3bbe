/*
 * Keeps messages in arrival order beside a running byte total and an eventfd that tells whether
 * any wait. Push adds a message's cost, and Receive subtracts the same cost when it removes the
 * message. Both adjust the descriptor before they release the lock, so that queue, total and
 * descriptor change together.
 */
#include "session/message_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "records/record_layout.h"

namespace parlix::session {
namespace {

// What a queued message costs against the byte limit: its record plus bookkeeping.
std::size_t Cost(const SessionMessage& m) {
    return sizeof(SessionMessage) + m.text.size();
}

// What its record carries, for the records module to lay out.
records::SystemMessage Fields(const SessionMessage& m) {
    return {.type = m.type,
            .playerType = m.playerType,
            .id = m.id,
            .group = m.group,
            .player = m.player,
            .currentPlayers = m.currentPlayers,
            .text = m.text};
}

}  // namespace

// Non-blocking, because Unsignal reads it with the lock held. If eventfd fails, the descriptor is
// negative and the queue works without wake-ups.
MessageQueue::MessageQueue(std::size_t byteLimit)
    : byteLimit_(byteLimit), eventFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

MessageQueue::~MessageQueue() {
    if (eventFd_ >= 0) {
        close(eventFd_);
    }
}

void MessageQueue::Signal() {
    // Only the step from empty to one message writes: three pushes in a row leave the counter at
    // 1, and a single read clears it. The message must therefore be in the queue before this runs.
    if (messages_.size() == 1 && eventFd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(eventFd_, &one, sizeof one);
    }
}

void MessageQueue::Unsignal() {
    if (messages_.empty() && eventFd_ >= 0) {
        std::uint64_t value = 0;
        [[maybe_unused]] auto n = read(eventFd_, &value, sizeof value);
    }
}

MessageQueue::PushResult MessageQueue::Push(SessionMessage message, bool force) {
    std::lock_guard lock(mutex_);
    std::size_t cost = Cost(message);
    if (bytes_ + cost > byteLimit_) {
        // Tested before `force`, so a chat line over the limit is dropped even when forced.
        if (message.type == DPSYS_CHAT) {
            ++droppedChats_;
            return PushResult::Dropped;
        }
        if (!force) {
            return PushResult::Overflow;
        }
    }
    bytes_ += cost;
    messages_.push_back(std::move(message));
    Signal();
    return PushResult::Queued;
}

void MessageQueue::PushSessionLost() {
    std::lock_guard lock(mutex_);
    SessionMessage m;
    m.type = DPSYS_SESSIONLOST;
    bytes_ += Cost(m);
    messages_.push_back(std::move(m));
    Signal();
}

bool MessageQueue::OverLimit() const {
    std::lock_guard lock(mutex_);
    // Over once less than a largest message still fits, so that a change the host accepts can
    // always be announced to its own queue.
    return bytes_ + sizeof(SessionMessage) + 2 * 260 > byteLimit_;
}

DWORD MessageQueue::Count() const {
    std::lock_guard lock(mutex_);
    return static_cast<DWORD>(messages_.size());
}

std::size_t MessageQueue::DroppedChats() const {
    std::lock_guard lock(mutex_);
    return droppedChats_;
}

HRESULT MessageQueue::Receive(DPID* from, DPID* to, void* data, DWORD* dataSize) {
    if (!dataSize) {
        return DPERR_INVALIDPARAMS;
    }
    std::lock_guard lock(mutex_);
    if (messages_.empty()) {
        return DPERR_NOMESSAGES;
    }
    const SessionMessage& m = messages_.front();
    DWORD needed = records::RecordSize(Fields(m));
    // A null `data` or too small a buffer gets the size and leaves the message queued, so the
    // caller can return with enough room.
    if (!data || *dataSize < needed) {
        *dataSize = needed;
        return DPERR_BUFFERTOOSMALL;
    }
    records::LayOutRecord(Fields(m), data);
    *dataSize = needed;
    if (from) {
        *from = DPID_SYSMSG;
    }
    if (to) {
        *to = m.receiver;
    }
    // `m` refers to the front element, so its cost is taken before the pop destroys it.
    bytes_ -= Cost(m);
    messages_.pop_front();
    Unsignal();
    return DP_OK;
}

}  // namespace parlix::session
