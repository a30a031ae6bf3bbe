#include "session/message_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

namespace parlix::session {
namespace {

constexpr std::size_t Align(std::size_t n) {
    constexpr std::size_t a = alignof(std::max_align_t);
    return (n + a - 1) / a * a;
}

// What a queued message costs against the byte limit: its record plus bookkeeping.
std::size_t Cost(const SessionMessage& m) {
    return sizeof(SessionMessage) + m.text.size();
}

char* CopyText(std::string_view text, char* at) {
    std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    return at;
}

DPNAME NameIn(char* text) {
    return DPNAME{kDpNameSize, 0, text, text};
}

}  // namespace

DWORD RecordSize(const SessionMessage& m) {
    switch (m.type) {
        case DPSYS_CREATEPLAYERORGROUP:
            return static_cast<DWORD>(sizeof(DPMSG_CREATEPLAYERORGROUP) + m.text.size() + 1);
        case DPSYS_SETPLAYERORGROUPNAME:
            return static_cast<DWORD>(sizeof(DPMSG_SETPLAYERORGROUPNAME) + m.text.size() + 1);
        case DPSYS_DESTROYPLAYERORGROUP:
            return sizeof(DPMSG_DESTROYPLAYERORGROUP);
        case DPSYS_ADDPLAYERTOGROUP:
        case DPSYS_DELETEPLAYERFROMGROUP:
            return sizeof(DPMSG_ADDPLAYERTOGROUP);
        case DPSYS_CHAT:
            return static_cast<DWORD>(Align(sizeof(DPMSG_CHAT)) + Align(sizeof(DPCHAT)) +
                                      m.text.size() + 1);
        default:
            return sizeof(DPMSG_GENERIC);
    }
}

void LayOutRecord(const SessionMessage& m, void* buffer) {
    auto* base = static_cast<char*>(buffer);
    switch (m.type) {
        case DPSYS_CREATEPLAYERORGROUP: {
            DPMSG_CREATEPLAYERORGROUP r{};
            char* text = CopyText(m.text, base + sizeof r);
            r = {m.type, m.playerType, m.id, m.currentPlayers, NameIn(text)};
            std::memcpy(base, &r, sizeof r);
            break;
        }
        case DPSYS_SETPLAYERORGROUPNAME: {
            DPMSG_SETPLAYERORGROUPNAME r{};
            char* text = CopyText(m.text, base + sizeof r);
            r = {m.type, m.playerType, m.id, NameIn(text)};
            std::memcpy(base, &r, sizeof r);
            break;
        }
        case DPSYS_DESTROYPLAYERORGROUP: {
            DPMSG_DESTROYPLAYERORGROUP r{m.type, m.playerType, m.id};
            std::memcpy(base, &r, sizeof r);
            break;
        }
        case DPSYS_ADDPLAYERTOGROUP:
        case DPSYS_DELETEPLAYERFROMGROUP: {
            DPMSG_ADDPLAYERTOGROUP r{m.type, m.group, m.player};
            std::memcpy(base, &r, sizeof r);
            break;
        }
        case DPSYS_CHAT: {
            auto* chat = reinterpret_cast<DPCHAT*>(base + Align(sizeof(DPMSG_CHAT)));
            char* text = CopyText(m.text, base + Align(sizeof(DPMSG_CHAT)) + Align(sizeof(DPCHAT)));
            DPCHAT c{kDpChatSize, 0, text};
            std::memcpy(chat, &c, sizeof c);
            DPMSG_CHAT r{m.type, 0, m.id, m.player, m.group, chat};
            std::memcpy(base, &r, sizeof r);
            break;
        }
        default: {
            DPMSG_GENERIC r{m.type};
            std::memcpy(base, &r, sizeof r);
            break;
        }
    }
}

DWORD NameRecordSize(std::string_view name) {
    return static_cast<DWORD>(sizeof(DPNAME) + name.size() + 1);
}

void LayOutNameRecord(std::string_view name, void* buffer) {
    auto* base = static_cast<char*>(buffer);
    DPNAME n = NameIn(CopyText(name, base + sizeof(DPNAME)));
    std::memcpy(base, &n, sizeof n);
}

MessageQueue::MessageQueue(std::size_t byteLimit)
    : byteLimit_(byteLimit), eventFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

MessageQueue::~MessageQueue() {
    if (eventFd_ >= 0) {
        close(eventFd_);
    }
}

void MessageQueue::Signal() {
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
    DWORD needed = RecordSize(m);
    if (!data || *dataSize < needed) {
        *dataSize = needed;
        return DPERR_BUFFERTOOSMALL;
    }
    LayOutRecord(m, data);
    *dataSize = needed;
    if (from) {
        *from = DPID_SYSMSG;
    }
    if (to) {
        *to = m.receiver;
    }
    bytes_ -= Cost(m);
    messages_.pop_front();
    Unsignal();
    return DP_OK;
}

}  // namespace parlix::session
