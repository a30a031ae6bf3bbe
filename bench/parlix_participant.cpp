/*
 * Joins a DirectPlay session step by step, then turns incoming chat messages into line callbacks
 * and sends lines to one group. Attach does nothing until Join has succeeded; after that the event
 * loop calls Drain whenever the wake-up descriptor is readable. The enumeration callbacks hand
 * their results to Join through the context pointer. A non-empty failure_ stops Send, and Detach
 * takes the descriptor out of the loop and releases the session object.
 */
#include "bench/parlix_participant.h"

#include <sys/epoll.h>

#include <cstdio>

#include "core/application_identity.h"

namespace bench {

namespace {

// Bounds one Drain call, so that a flood for one participant cannot hold the loop's thread without
// end.
constexpr std::size_t kMessagesPerWakeup = 512;

struct ConnectionSearch {
    std::vector<char> data;
    bool found = false;
};

// TRUE moves the enumeration on to the next connection, FALSE ends it at the match. The bytes are
// copied because Join uses them after the enumeration has returned.
BOOL TakeTcpIpConnection(const GUID*, void* connection, DWORD size, const DPNAME* name, DWORD,
                         void* context) {
    auto* search = static_cast<ConnectionSearch*>(context);
    if (name == nullptr || name->lpszShortNameA == nullptr ||
        std::string_view(name->lpszShortNameA) != parlix::kConnectionName) {
        return TRUE;
    }
    const char* bytes = static_cast<const char*>(connection);
    search->data.assign(bytes, bytes + size);
    search->found = true;
    return FALSE;
}

struct SessionSearch {
    GUID instance{};
    bool found = false;
    Nanos foundAt = 0;
};

// Both paths return FALSE: a timeout ends the search with found still false, and the first session
// ends it with its time taken here, not after EnumSessions returns.
BOOL TakeFirstSession(const DPSESSIONDESC2* session, DWORD*, DWORD flags, void* context) {
    auto* search = static_cast<SessionSearch*>(context);
    if (session == nullptr || (flags & DPESC_TIMEDOUT) != 0) {
        return FALSE;
    }
    search->instance = session->guidInstance;
    search->found = true;
    search->foundAt = NowNanos();
    return FALSE;
}

// Stops at the first group reported, which Join takes as the root channel; an id still 0
// afterwards means there was none.
BOOL TakeFirstGroup(DPID id, DWORD, const DPNAME*, DWORD, void* context) {
    *static_cast<DPID*>(context) = id;
    return FALSE;
}

}  // namespace

ParlixParticipant::ParlixParticipant(std::string name) : name_(std::move(name)) {
    buffer_.resize(1024);
}

ParlixParticipant::~ParlixParticipant() {
    if (directPlay_ != nullptr) {
        directPlay_->Release();
    }
}

// Keeps the first failure, since later ones may follow from it, and returns false so that Join can
// return the result directly. A code such as 0x80004005 takes 10 characters and a terminator,
// which fits the array.
bool ParlixParticipant::Fail(std::string step, HRESULT hr) {
    if (failure_.empty()) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        failure_ = name_ + ": " + step + " failed (" + code + ")";
    }
    return false;
}

bool ParlixParticipant::Join(DWORD searchTimeoutMs) {
    CoInitialize(nullptr);
    void* object = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_DirectPlay, nullptr, 7, IID_IDirectPlay4A, &object);
    if (FAILED(hr)) {
        return Fail("CoCreateInstance", hr);
    }
    directPlay_ = static_cast<IDirectPlay4A*>(object);

    ConnectionSearch connection;
    directPlay_->EnumConnections(nullptr, TakeTcpIpConnection, &connection, 0);
    if (!connection.found) {
        return Fail("EnumConnections", DPERR_GENERIC);
    }
    if (hr = directPlay_->InitializeConnection(connection.data.data(), 0); FAILED(hr)) {
        return Fail("InitializeConnection", hr);
    }

    DPSESSIONDESC2 session{};
    session.dwSize = kDpSessionDescSize;
    session.guidApplication = parlix::kApplicationGuid;
    SessionSearch search;
    const Nanos searchStart = NowNanos();
    hr = directPlay_->EnumSessions(&session, searchTimeoutMs, TakeFirstSession, &search,
                                   DPENUMSESSIONS_AVAILABLE);
    if (FAILED(hr) || !search.found) {
        // EnumSessions can succeed and still find nothing; DPERR_NOSESSIONS then serves as the
        // code.
        return Fail("EnumSessions", FAILED(hr) ? hr : DPERR_NOSESSIONS);
    }
    discovery_ = search.foundAt - searchStart;

    // Cleared and filled again, so that Open gets just the application and the instance found,
    // with nothing left from the search.
    session = DPSESSIONDESC2{};
    session.dwSize = kDpSessionDescSize;
    session.guidApplication = parlix::kApplicationGuid;
    session.guidInstance = search.instance;
    if (hr = directPlay_->Open(&session, DPOPEN_JOIN); FAILED(hr)) {
        return Fail("Open", hr);
    }

    DPNAME name{kDpNameSize, 0, name_.data(), name_.data()};
    if (hr = directPlay_->CreatePlayer(&player_, &name, nullptr, nullptr, 0, 0); FAILED(hr)) {
        return Fail("CreatePlayer", hr);
    }
    directPlay_->EnumGroups(nullptr, TakeFirstGroup, &rootGroup_, 0);
    if (rootGroup_ == 0) {
        return Fail("EnumGroups", DPERR_INVALIDGROUP);
    }
    if (hr = directPlay_->AddPlayerToGroup(rootGroup_, player_); FAILED(hr)) {
        return Fail("AddPlayerToGroup", hr);
    }
    wakeup_ = directPlay_->GetWakeupDescriptor();
    if (wakeup_ < 0) {
        return Fail("GetWakeupDescriptor", DPERR_GENERIC);
    }
    // Set after the last step, so a join that stopped halfway neither attaches nor sends.
    joined_ = true;
    return true;
}

void ParlixParticipant::Attach(EventLoop& loop) {
    if (joined_) {
        loop.Add(wakeup_, EPOLLIN, [this](std::uint32_t) { Drain(); });
    }
}

// The descriptor leaves the loop before the object it came from is released. The fields are reset
// so that a second call does nothing and the destructor does not release again.
void ParlixParticipant::Detach(EventLoop& loop) {
    if (wakeup_ >= 0) {
        loop.Remove(wakeup_);
        wakeup_ = -1;
    }
    if (directPlay_ != nullptr) {
        directPlay_->Release();
        directPlay_ = nullptr;
    }
    joined_ = false;
}

void ParlixParticipant::Drain() {
    // All lines read in one wake-up share this time, taken before the first Receive.
    const Nanos at = NowNanos();
    // directPlay_ is tested on each round because a line handler may call Detach, which sets it to
    // null.
    for (std::size_t taken = 0; taken < kMessagesPerWakeup && directPlay_ != nullptr; ++taken) {
        DPID from = 0;
        DPID to = 0;
        auto size = static_cast<DWORD>(buffer_.size());
        HRESULT hr = directPlay_->Receive(&from, &to, DPRECEIVE_ALL, buffer_.data(), &size);
        // Receive has put the needed length in size and left the message waiting, so it is fetched
        // again with a larger buffer, which stays large for later messages.
        if (hr == DPERR_BUFFERTOOSMALL) {
            buffer_.resize(size);
            size = static_cast<DWORD>(buffer_.size());
            hr = directPlay_->Receive(&from, &to, DPRECEIVE_ALL, buffer_.data(), &size);
        }
        if (FAILED(hr)) {
            return;  // nothing waits any more
        }
        // Chat arrives as a system message, so anything sent by a player is skipped, as is a
        // message too short to hold dwType.
        if (from != DPID_SYSMSG || size < sizeof(DWORD)) {
            continue;
        }
        const auto* generic = reinterpret_cast<const DPMSG_GENERIC*>(buffer_.data());
        if (generic->dwType == DPSYS_CHAT) {
            const auto* chat = reinterpret_cast<const DPMSG_CHAT*>(buffer_.data());
            if (chat->lpChat != nullptr && chat->lpChat->lpszMessageA != nullptr && onLine_) {
                onLine_(chat->lpChat->lpszMessageA, at);
            }
        } else if (generic->dwType == DPSYS_SESSIONLOST) {
            // From here on Send refuses, although joined_ stays true until Detach.
            failure_ = name_ + ": the session was lost";
            return;
        }
    }
}

bool ParlixParticipant::Send(std::string_view text) {
    if (!joined_ || !failure_.empty()) {
        return false;
    }
    // DPCHAT takes a writable, terminated string, which a string_view cannot promise.
    outgoing_.assign(text);
    DPCHAT chat{kDpChatSize, 0, outgoing_.data()};
    return SUCCEEDED(directPlay_->SendChatMessage(player_, rootGroup_, 0, &chat));
}

}  // namespace bench
