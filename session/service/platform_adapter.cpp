/*
 * Turns the platform's calls into Service calls, and the Service's results back into HRESULTs,
 * callbacks and byte records. A program gets connection data from EnumConnections and hands it to
 * InitializeConnection, which unlocks EnumSessions and Open. A successful Open fills open_, which
 * the enumerations, name lookups and Receive test before they go on. Events come back through
 * Receive: it takes a delivery from the Service, Fields maps it to a system message, and the
 * records module writes that into the caller's buffer. CoCreateInstance makes the object, and
 * Release deletes it.
 */
#include "session/service/platform_adapter.h"

#include <cstring>

#include "records/record_layout.h"
#include "session/base/overloaded.h"
#include "session/wire/wire.h"

namespace parlix::session {
namespace {

// Our TCP/IP provider's identity inside the connection data.
// {5A1E6C3B-7D24-4B8A-9C11-3F0E2D4A6B70}
constexpr GUID kTcpProvider = {
    0x5A1E6C3B, 0x7D24, 0x4B8A, {0x9C, 0x11, 0x3F, 0x0E, 0x2D, 0x4A, 0x6B, 0x70}};
// The eight tag characters fill the array without a terminating zero, so they must be compared by
// length, not as a string.
constexpr TcpConnectionData kTcpConnection = {
    sizeof(TcpConnectionData), kTcpProvider, {'P', 'R', 'L', 'X', 'T', 'C', 'P', '1'}};

// A text argument: empty for null; one byte past the field's limit at most, so that the
// Service refuses what is over it.
std::string TakeText(const char* text) {
    if (!text) {
        return {};
    }
    // With kMaxText at 259 this reads at most 260 bytes: a text of 1000 bytes becomes one of 260
    // and fails the Service's length test, while one of exactly 259 passes whole.
    return std::string(text, strnlen(text, wire::kMaxText + 1));
}

std::string TakeName(const DPNAME* name) {
    return TakeText(name ? name->lpszShortNameA : nullptr);
}

// Keeps only success or the error's HRESULT; a caller that needs the value, such as CreatePlayer,
// copies it out first.
template <typename T>
HRESULT ResultOf(const Result<T>& r) {
    return r ? DP_OK : r.error().result;
}

// What an event's platform record carries, for the records module to lay out.
records::SystemMessage Fields(const Event& e) {
    using records::SystemMessage;
    // std::visit needs a handler for each alternative of Event, so a new event type without one
    // here stops the build. Fields that a handler leaves out keep SystemMessage's defaults.
    return std::visit(
        Overloaded{
            [](const event::PlayerCreated& c) {
                return SystemMessage{.type = DPSYS_CREATEPLAYERORGROUP,
                                     .playerType = DPPLAYERTYPE_PLAYER,
                                     .id = c.player,
                                     .currentPlayers = c.currentPlayers,
                                     .text = c.name};
            },
            [](const event::GroupCreated& c) {
                return SystemMessage{.type = DPSYS_CREATEPLAYERORGROUP,
                                     .playerType = DPPLAYERTYPE_GROUP,
                                     .id = c.group,
                                     .currentPlayers = c.currentPlayers,
                                     .text = c.name};
            },
            [](const event::PlayerDestroyed& d) {
                return SystemMessage{.type = DPSYS_DESTROYPLAYERORGROUP,
                                     .playerType = DPPLAYERTYPE_PLAYER,
                                     .id = d.player};
            },
            [](const event::GroupDestroyed& d) {
                return SystemMessage{.type = DPSYS_DESTROYPLAYERORGROUP,
                                     .playerType = DPPLAYERTYPE_GROUP,
                                     .id = d.group};
            },
            [](const event::PlayerAdded& a) {
                return SystemMessage{
                    .type = DPSYS_ADDPLAYERTOGROUP, .group = a.group, .player = a.player};
            },
            [](const event::PlayerRemoved& r) {
                return SystemMessage{
                    .type = DPSYS_DELETEPLAYERFROMGROUP, .group = r.group, .player = r.player};
            },
            [](const event::PlayerRenamed& r) {
                return SystemMessage{.type = DPSYS_SETPLAYERORGROUPNAME,
                                     .playerType = DPPLAYERTYPE_PLAYER,
                                     .id = r.player,
                                     .text = r.name};
            },
            [](const event::GroupRenamed& r) {
                return SystemMessage{.type = DPSYS_SETPLAYERORGROUPNAME,
                                     .playerType = DPPLAYERTYPE_GROUP,
                                     .id = r.group,
                                     .text = r.name};
            },
            [](const event::Chat& c) {
                return SystemMessage{.type = DPSYS_CHAT,
                                     .id = c.from,
                                     .group = c.group,
                                     .player = c.player,
                                     .text = c.text};
            },
            [](const event::SessionLost&) { return SystemMessage{.type = DPSYS_SESSIONLOST}; },
            // Never queued for this object (see the constructors); no record if one were.
            [](const OneOf<event::LinkLost, event::LinkResumed> auto&) { return SystemMessage{}; },
        },
        e);
}

// `entries` are the Service's copies: the callback runs with no lock held, so it may call the
// object again (GetPlayerName, a request the network thread answers), and the name it is
// handed is the copy's alone.
HRESULT Enumerate(std::vector<Entry>& entries, DWORD type, LPDPENUMPLAYERSCALLBACK2 callback,
                  void* context) {
    for (Entry& e : entries) {
        // Short and long name both point into this entry, which the calling method's vector owns,
        // so a callback that wants to keep the name must copy it.
        DPNAME dpName{kDpNameSize, 0, e.name.data(), e.name.data()};
        if (!callback(e.id, type, &dpName, 0, context)) {
            break;
        }
    }
    return DP_OK;
}

}  // namespace

// The platform has no message for a link that drops and comes back: the windows see a delay.
PlatformAdapter::PlatformAdapter() : service_(Settings{}) {
    // This has to come before Open, because Service::Join copies the flag into the view it makes.
    // With fixed_ left empty, TakeSettings reads the environment, so the default Settings are
    // replaced before the first search or open.
    service_.ReportLinkEvents(false);
}

PlatformAdapter::PlatformAdapter(Settings settings) : fixed_(settings), service_(settings) {
    service_.ReportLinkEvents(false);
}

// EnumSessions and Open call this before they reach the service. If the environment is malformed,
// the service keeps its former settings and the platform call fails with DPERR_INVALIDPARAMS.
bool PlatformAdapter::TakeSettings() {
    if (fixed_) {
        return true;
    }
    SettingsResult s = ReadSettings();
    if (!s.settings) {
        ReportSettingsError(s);
        return false;
    }
    service_.UseSettings(std::move(*s.settings));
    return true;
}

// open_ is set by Open and never cleared, so this stays DP_OK after the session is lost, and names
// and players can still be asked for.
HRESULT PlatformAdapter::Opened() const {
    return open_ ? DP_OK : DPERR_NOCONNECTION;
}

HRESULT PlatformAdapter::EnumConnections(const GUID*, LPDPENUMCONNECTIONSCALLBACK callback,
                                         void* context, DWORD) {
    if (!callback) {
        return DPERR_INVALIDPARAMS;
    }
    TcpConnectionData data = kTcpConnection;
    char name[sizeof kConnectionName];
    std::memcpy(name, kConnectionName, sizeof name);
    DPNAME dpName{kDpNameSize, 0, name, name};
    callback(&kTcpProvider, &data, sizeof data, &dpName, 0, context);
    return DP_OK;
}

// Sets connectionReady_, without which EnumSessions and Open refuse to run. A refused call leaves
// the flag as it was, so the program may try again with other data; once it is set, it stays set.
HRESULT PlatformAdapter::InitializeConnection(void* connection, DWORD flags) {
    if (!connection) {
        return DPERR_INVALIDPARAMS;
    }
    if (flags != 0) {
        return DPERR_INVALIDFLAGS;
    }
    if (connectionReady_) {
        return DPERR_ALREADYINITIALIZED;
    }
    // The size field comes first, so data of another shape is told apart before more is read.
    DWORD size;
    std::memcpy(&size, connection, sizeof size);
    if (size != sizeof(TcpConnectionData)) {
        return DPERR_INVALIDPARAMS;
    }
    TcpConnectionData data;
    std::memcpy(&data, connection, sizeof data);
    if (!(data.provider == kTcpProvider) || std::memcmp(data.tag, kTcpConnection.tag, 8) != 0) {
        return DPERR_INVALIDPARAMS;
    }
    connectionReady_ = true;
    return DP_OK;
}

// The search runs on the calling thread, so the callbacks are made from here and have ended when
// this returns. Of `lpsd` only guidApplication is read.
HRESULT PlatformAdapter::EnumSessions(DPSESSIONDESC2* lpsd, DWORD timeout,
                                      LPDPENUMSESSIONSCALLBACK2 callback, void* context,
                                      DWORD flags) {
    if (!connectionReady_) {
        return DPERR_UNINITIALIZED;
    }
    if (!lpsd || !callback) {
        return DPERR_INVALIDPARAMS;
    }
    // A session already open keeps the settings it opened with; these are this search's.
    if (!TakeSettings()) {
        return DPERR_INVALIDPARAMS;
    }
    if (timeout == 0) {
        timeout = 5000;
    }
    // The callback may change the timeout each time it is called, as the platform allows.
    auto call = [&](const DPSESSIONDESC2* desc, std::chrono::milliseconds& wait, DWORD callFlags) {
        // The platform's callback wants a DWORD it can write to, so the wait is copied out and
        // back. If it writes 500 at a time-out and asks to go on, Service::Search listens for
        // another 500 ms; written when a session is reported, the value counts only from the next
        // round.
        DWORD t = static_cast<DWORD>(wait.count());
        bool goOn = callback(desc, &t, callFlags, context);
        wait = std::chrono::milliseconds(t);
        return goOn;
    };
    Service::SearchCalls calls;
    calls.availableOnly = (flags & DPENUMSESSIONS_AVAILABLE) != 0;
    calls.timedOut = [&](std::chrono::milliseconds& wait) {
        return call(nullptr, wait, DPESC_TIMEDOUT);
    };
    calls.found = [&](const FoundSession& found, std::chrono::milliseconds& wait) {
        DPSESSIONDESC2 desc{};
        desc.dwSize = kDpSessionDescSize;
        desc.guidInstance = found.instance;
        desc.guidApplication = found.application;
        desc.dwMaxPlayers = found.maxPlayers;
        desc.dwCurrentPlayers = found.currentPlayers;
        std::string name = found.name;
        desc.lpszSessionNameA = name.data();
        return call(&desc, wait, 0);
    };
    service_.Search(lpsd->guidApplication, std::chrono::milliseconds(timeout), calls);
    return DP_OK;
}

HRESULT PlatformAdapter::Open(DPSESSIONDESC2* lpsd, DWORD flags) {
    if (!connectionReady_) {
        return DPERR_UNINITIALIZED;
    }
    if (!lpsd) {
        return DPERR_INVALIDPARAMS;
    }
    if (open_) {
        return DPERR_ALREADYINITIALIZED;
    }
    if (flags != DPOPEN_CREATE && flags != DPOPEN_JOIN) {
        return DPERR_INVALIDFLAGS;
    }
    if (!TakeSettings()) {
        return DPERR_INVALIDPARAMS;
    }
    if (flags == DPOPEN_JOIN) {
        // The two GUIDs are enough, because Service::Join takes the address and fingerprint from
        // what earlier searches stored. Without such a search by this object the join fails with
        // DPERR_NOSESSIONS.
        FoundSession session;
        session.instance = lpsd->guidInstance;
        session.application = lpsd->guidApplication;
        Result<OpenSession> joined = service_.Join(session);
        if (joined) {
            open_ = *joined;
        }
        return ResultOf(joined);
    }
    Result<OpenSession> hosted =
        service_.Host(lpsd->guidApplication, TakeText(lpsd->lpszSessionNameA), lpsd->dwMaxPlayers);
    if (!hosted) {
        return hosted.error().result;
    }
    open_ = *hosted;
    // The creator learns its new session's instance, as a joiner knows the one it found.
    lpsd->guidInstance = hosted->instance;
    return DP_OK;
}

// The event handle, the player data and the flags are ignored. `*lpidPlayer` is written only on
// success, and the Service itself refuses the request when no session is open.
HRESULT PlatformAdapter::CreatePlayer(DPID* lpidPlayer, DPNAME* name, HANDLE, void*, DWORD, DWORD) {
    std::string text = TakeName(name);
    if (!lpidPlayer) {
        return DPERR_INVALIDPARAMS;
    }
    Result<DPID> id = service_.CreatePlayer(std::move(text));
    if (id) {
        *lpidPlayer = *id;
    }
    return ResultOf(id);
}

HRESULT PlatformAdapter::CreateGroup(DPID* lpidGroup, DPNAME* name, void*, DWORD, DWORD) {
    std::string text = TakeName(name);
    if (!lpidGroup) {
        return DPERR_INVALIDPARAMS;
    }
    Result<DPID> id = service_.CreateGroup(std::move(text));
    if (id) {
        *lpidGroup = *id;
    }
    return ResultOf(id);
}

HRESULT PlatformAdapter::DestroyGroup(DPID idGroup) {
    return ResultOf(service_.DestroyGroup(idGroup));
}

HRESULT PlatformAdapter::AddPlayerToGroup(DPID idGroup, DPID idPlayer) {
    return ResultOf(service_.AddPlayerToGroup(idGroup, idPlayer));
}

HRESULT PlatformAdapter::DeletePlayerFromGroup(DPID idGroup, DPID idPlayer) {
    return ResultOf(service_.DeletePlayerFromGroup(idGroup, idPlayer));
}

HRESULT PlatformAdapter::SetPlayerName(DPID idPlayer, DPNAME* name, DWORD) {
    return ResultOf(service_.SetPlayerName(idPlayer, TakeName(name)));
}

HRESULT PlatformAdapter::EnumGroups(GUID*, LPDPENUMPLAYERSCALLBACK2 callback, void* context,
                                    DWORD) {
    if (!callback) {
        return DPERR_INVALIDPARAMS;
    }
    if (HRESULT hr = Opened(); FAILED(hr)) {
        return hr;
    }
    auto groups = service_.Groups();
    return Enumerate(groups, DPPLAYERTYPE_GROUP, callback, context);
}

HRESULT PlatformAdapter::EnumPlayers(GUID*, LPDPENUMPLAYERSCALLBACK2 callback, void* context,
                                     DWORD) {
    if (!callback) {
        return DPERR_INVALIDPARAMS;
    }
    if (HRESULT hr = Opened(); FAILED(hr)) {
        return hr;
    }
    auto players = service_.Players();
    return Enumerate(players, DPPLAYERTYPE_PLAYER, callback, context);
}

// Group id 0 names no channel: the Service returns an empty list for it, so the callback is not
// called and the result is DP_OK.
HRESULT PlatformAdapter::EnumGroupPlayers(DPID idGroup, GUID*, LPDPENUMPLAYERSCALLBACK2 callback,
                                          void* context, DWORD) {
    if (!callback) {
        return DPERR_INVALIDPARAMS;
    }
    if (HRESULT hr = Opened(); FAILED(hr)) {
        return hr;
    }
    Result<std::vector<Entry>> members = service_.GroupPlayers(idGroup);
    if (!members) {
        return members.error().result;
    }
    auto entries = *members;
    return Enumerate(entries, DPPLAYERTYPE_PLAYER, callback, context);
}

// The session is checked before the arguments, so its loss is reported even when `chat` is null.
// Success means accepted for sending, not delivered.
HRESULT PlatformAdapter::SendChatMessage(DPID idFrom, DPID idTo, DWORD, DPCHAT* chat) {
    if (Status state = service_.SessionState(); !state) {
        return state.error().result;
    }
    if (!chat || !chat->lpszMessageA) {
        return DPERR_INVALIDPARAMS;
    }
    return ResultOf(service_.Send(idFrom, idTo, TakeText(chat->lpszMessageA)));
}

// The count covers the object's whole queue and is not split by player: `idPlayer` only decides
// whether the caller may ask, and 0 skips that test.
HRESULT PlatformAdapter::GetMessageCount(DPID idPlayer, DWORD* count) {
    if (!count) {
        return DPERR_INVALIDPARAMS;
    }
    if (!open_) {
        *count = 0;
        return DPERR_NOCONNECTION;
    }
    // Only this object's own players have messages; once the session is lost, any id counts
    // (the players are gone, and the loss itself must still be read).
    Status state = service_.SessionState();
    bool lost = !state && state.error().code == ErrorCode::SessionLost;
    if (idPlayer != 0 && !service_.OwnsPlayer(idPlayer) && !lost) {
        *count = 0;
        return DPERR_INVALIDPLAYER;
    }
    *count = static_cast<DWORD>(service_.PendingEvents());
    return DP_OK;
}

// A program can call this twice: first with a null or short buffer to learn the size, then with
// enough room. For a record of 40 bytes and a buffer of 32, `*size` becomes 40 and the buffer,
// `from` and `to` stay untouched.
HRESULT PlatformAdapter::Receive(DPID* from, DPID* to, DWORD, void* data, DWORD* size) {
    if (!size) {
        return DPERR_INVALIDPARAMS;
    }
    if (!open_) {
        return DPERR_NOMESSAGES;
    }
    HRESULT hr = DP_OK;
    // The size test runs inside the take, so the delivery that was measured is the one laid out.
    // Returning false refuses it, and the caller's second attempt counts on finding it again.
    std::optional<bool> taken = service_.TakeDelivery([&](const Delivery& d) {
        records::SystemMessage fields = Fields(d.event);
        DWORD needed = records::RecordSize(fields);
        if (!data || *size < needed) {
            *size = needed;
            hr = DPERR_BUFFERTOOSMALL;
            return false;
        }
        records::LayOutRecord(fields, data);
        *size = needed;
        if (from) {
            *from = DPID_SYSMSG;
        }
        if (to) {
            *to = d.to;
        }
        return true;
    });
    // `taken` is tested for holding a value, not for being true: it is empty when there was no
    // delivery, and holds false when the buffer was too small, which `hr` then reports.
    return taken ? hr : DPERR_NOMESSAGES;
}

// Uses the same size protocol as Receive. A rename between two calls can make the needed size
// grow, so the caller may get DPERR_BUFFERTOOSMALL again.
HRESULT PlatformAdapter::GetPlayerName(DPID idPlayer, void* data, DWORD* size) {
    if (!size) {
        return DPERR_INVALIDPARAMS;
    }
    if (HRESULT hr = Opened(); FAILED(hr)) {
        return hr;
    }
    std::optional<std::string> name = service_.PlayerName(idPlayer);
    if (!name) {
        return DPERR_INVALIDPLAYER;
    }
    DWORD needed = records::NameRecordSize(*name);
    if (!data || *size < needed) {
        *size = needed;
        return DPERR_BUFFERTOOSMALL;
    }
    records::LayOutNameRecord(*name, data);
    *size = needed;
    return DP_OK;
}

HRESULT PlatformAdapter::GetPlayerFlags(DPID idPlayer, DWORD* flags) {
    if (!flags) {
        return DPERR_INVALIDPARAMS;
    }
    if (HRESULT hr = Opened(); FAILED(hr)) {
        return hr;
    }
    std::optional<DWORD> found = service_.PlayerFlags(idPlayer);
    if (!found) {
        return DPERR_INVALIDPLAYER;
    }
    *flags = *found;
    return DP_OK;
}

// This is -1 until Open has succeeded, since the event queue behind it is made there.
int PlatformAdapter::GetWakeupDescriptor() {
    return service_.WakeupDescriptor();
}

// There is no reference count: the first call deletes the object, so it must have been made with
// new and must not be used afterwards.
ULONG PlatformAdapter::Release() {
    // The Service leaves the session (bounded) and stops its network thread as it goes.
    delete this;
    return 0;
}

}  // namespace parlix::session

HRESULT CoInitialize(void*) {
    return S_OK;
}

// `*ppv` is cleared before the other checks, so each later refusal leaves null there. On success
// the caller owns the object and ends it with Release.
HRESULT CoCreateInstance(const CLSID& rclsid, void* pUnkOuter, DWORD dwClsContext, const IID& riid,
                         void** ppv) {
    if (!ppv) {
        return DPERR_INVALIDPARAMS;
    }
    *ppv = nullptr;
    if (pUnkOuter) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    if (!(rclsid == CLSID_DirectPlay)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    if ((dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER)) ==
        0) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    if (!(riid == IID_IDirectPlay4A)) {
        return E_NOINTERFACE;
    }
    IDirectPlay4A* object = new (std::nothrow) parlix::session::PlatformAdapter();
    if (!object) {
        return DPERR_OUTOFMEMORY;
    }
    *ppv = object;
    return S_OK;
}
