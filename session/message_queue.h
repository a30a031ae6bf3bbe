// The local message queue of one service object, and the wake-up descriptor that is readable
// exactly while the queue holds a message (an eventfd, level-kept under the queue's lock).
//
// Bounded in bytes. When full:
//   - a chat line that does not fit is dropped (counted in DroppedChats());
//   - a system message that does not fit is refused (Push returns Overflow) and the caller decides:
//     a client leaves the session, so its name table stays exactly what its messages said;
//     the host refuses further changes from others while its own queue is over the cap;
//   - DPSYS_SESSIONLOST always fits (at most one is ever queued per session).
// Thread-safe: the network thread pushes, the program thread counts and receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "core/direct_play.h"

namespace parlix::session {

// One waiting message, in a compact form; Receive lays it out as the platform record
// (records/record_layout.h).
struct SessionMessage {
    DWORD type = 0;
    DWORD playerType = 0;
    DPID id = 0;      // player or group created/destroyed/renamed; chat: the sender
    DPID group = 0;   // membership: the group; chat: the group addressed
    DPID player = 0;  // membership: the player; chat: the player addressed
    DWORD currentPlayers = 0;
    DPID receiver = 0;  // reported as the "to" id
    std::string text;   // a name or a chat line
};

class MessageQueue {
  public:
    enum class PushResult { Queued, Dropped, Overflow };

    explicit MessageQueue(std::size_t byteLimit);
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    int Descriptor() const { return eventFd_; }

    // `force` queues a system message beyond the limit (the host's own view, whose growth is
    // bounded because the host refuses new changes while it is over).
    PushResult Push(SessionMessage message, bool force = false);
    void PushSessionLost();
    bool OverLimit() const;

    DWORD Count() const;
    std::size_t DroppedChats() const;
    // Takes the oldest message into `data` (the rule of IDirectPlay4A::Receive).
    HRESULT Receive(DPID* from, DPID* to, void* data, DWORD* dataSize);

  private:
    void Signal();  // lock held
    void Unsignal();

    mutable std::mutex mutex_;
    std::deque<SessionMessage> messages_;
    std::size_t bytes_ = 0;
    std::size_t byteLimit_;
    std::size_t droppedChats_ = 0;
    int eventFd_ = -1;
};

}  // namespace parlix::session
