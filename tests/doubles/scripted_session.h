// A scripted session for tests: an IDirectPlay4A whose name table (players, groups, membership)
// and message queue a test sets up, whose enumerations call back synchronously, whose results a
// test can make fail, and which logs every call with its arguments.
//
// Constructing a ScriptedSession installs it as the one that CoCreateInstance hands out (this
// library defines CoInitialize and CoCreateInstance); its destructor uninstalls it. Each successful
// CoCreateInstance hands out a new handle (instance 1, 2, ...) that forwards to the installed
// session and logs under its own instance number; using the session object directly logs instance
// 0. Handles live as long as the session, so a call after Release is logged, not a crash.
//
// Received records are laid out by the service's own writer (records/record_layout.h): the fixed
// record first, then its texts, with the record's inner pointers pointing into the caller's buffer.
// On top of that a test may deliver what the service never sends: a record whose texts are null
// pointers, or any bytes at all (PushRaw).
//
// Single-threaded, like the programs it stands in for.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session_interface.h"
#include "records/record_layout.h"

namespace doubles {

// The class contexts the programs ask CoCreateInstance for: an in-process server or handler, or a
// local server.
inline constexpr DWORD kAllClassContexts =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

enum class Op {
    CoInitialize,
    CoCreateInstance,
    EnumConnections,
    InitializeConnection,
    EnumSessions,
    Open,
    CreatePlayer,
    CreateGroup,
    DestroyGroup,
    AddPlayerToGroup,
    DeletePlayerFromGroup,
    EnumGroups,
    EnumPlayers,
    EnumGroupPlayers,
    SetPlayerName,
    SendChatMessage,
    GetMessageCount,
    Receive,
    GetPlayerName,
    GetPlayerFlags,
    GetWakeupDescriptor,
    Release,
};
const char* OpName(Op op);

// One call as it was made. Fields an operation does not use stay at their defaults.
struct SessionCall {
    Op op{};
    int instance = 0;           // 0: the session object itself; n: the n-th created handle
    bool afterRelease = false;  // the handle had already been released
    HRESULT result = DP_OK;

    DPID group = 0;   // group named (Destroy/Add/Delete/EnumGroupPlayers), created group id
    DPID player = 0;  // player named (Add/Delete/SetPlayerName/GetMessageCount/GetPlayerName/
                      // GetPlayerFlags),
                      // created player id
    DPID from = 0;    // SendChatMessage
    DPID to = 0;      // SendChatMessage
    DWORD flags = 0;
    DWORD timeout = 0;      // EnumSessions
    DWORD size = 0;         // Receive/GetPlayerName: size offered; CoCreateInstance: class context
    DWORD dataSize = 0;     // CreatePlayer/CreateGroup data size
    bool nullData = true;   // CreatePlayer/CreateGroup: data pointer was null
    bool nullEvent = true;  // CreatePlayer: event was null
    bool nullInstance = true;     // enumerations: instance GUID pointer was null
    bool nullApplication = true;  // EnumConnections: application GUID pointer was null
    bool rightClass = false;      // CoCreateInstance: CLSID_DirectPlay and IID_IDirectPlay4A
    void* context = nullptr;
    const void* pointer = nullptr;  // InitializeConnection: connection data; Receive: buffer
    LPDPENUMPLAYERSCALLBACK2 playersCallback = nullptr;
    LPDPENUMCONNECTIONSCALLBACK connectionsCallback = nullptr;
    LPDPENUMSESSIONSCALLBACK2 sessionsCallback = nullptr;

    // Name records handed in (CreatePlayer, CreateGroup, SetPlayerName).
    std::string shortName;
    std::string longName;
    DWORD nameSize = 0;
    DWORD nameFlags = 0;
    const char* shortNamePointer = nullptr;
    const char* longNamePointer = nullptr;

    // SendChatMessage.
    std::string message;
    DWORD chatSize = 0;
    DWORD chatFlags = 0;

    // Open and EnumSessions: the description as handed in, and its session name text.
    std::optional<DPSESSIONDESC2> sessionDesc;
    std::string sessionName;
};

struct ScriptedPlayer {
    DPID id;
    std::string name;
    DWORD flags = 0;  // what GetPlayerFlags reports (DPPLAYER_SERVERPLAYER for the host's)
};

struct ScriptedGroup {
    DPID id;
    std::string name;
    std::vector<DPID> members;  // in order of joining
};

// A connection EnumConnections offers.
struct ScriptedConnection {
    std::string name;
    std::vector<std::uint8_t> data;
    GUID provider{};
};

// A session EnumSessions can find.
struct ScriptedSessionEntry {
    GUID instance{};
    GUID application{};
    std::string name;
};

class ScriptedSession : public IDirectPlay4A {
  public:
    ScriptedSession();
    ~ScriptedSession();
    ScriptedSession(const ScriptedSession&) = delete;
    ScriptedSession& operator=(const ScriptedSession&) = delete;

    // The installed session, or null.
    static ScriptedSession* Current();

    // ---- The name table (in order of creation; ids are never 0 and never reused) ----
    DPID AddPlayer(std::string_view name, DPID id = 0);  // 0: next free id
    // The host's player: GetPlayerFlags reports DPPLAYER_SERVERPLAYER for it.
    DPID AddHostPlayer(std::string_view name, DPID id = 0);
    DPID AddGroup(std::string_view name, DPID id = 0);
    void Join(DPID group, DPID player);  // appends to the members, once
    void Leave(DPID group, DPID player);
    void RenamePlayer(DPID player, std::string_view name);
    void RemovePlayer(DPID player);  // also from every group
    void RemoveGroup(DPID group);
    const std::vector<ScriptedPlayer>& Players() const { return players_; }
    const std::vector<ScriptedGroup>& Groups() const { return groups_; }
    const ScriptedPlayer* FindPlayer(DPID id) const;
    const ScriptedGroup* FindGroup(DPID id) const;

    // When true, the session's own operations queue what the service delivers to the acting
    // participant: CreateGroup its creation, DestroyGroup one removal per member then the
    // destruction, Add/DeletePlayerFromGroup and SetPlayerName their messages. (A player's
    // creation is never delivered to its creator, a chat line never to its sender.)
    bool echoOwnChanges = false;

    // ---- The message queue (system messages come from DPID_SYSMSG) ----
    // A null name gives both of the record's name pointers null (creation and renaming).
    void PushCreatePlayerOrGroup(DWORD playerType, DPID id, std::optional<std::string> name,
                                 DWORD currentPlayers = 0);
    void PushCreatePlayer(DPID id, std::string_view name);
    void PushCreateGroup(DPID id, std::string_view name);
    void PushDestroyPlayerOrGroup(DWORD playerType, DPID id);
    void PushDestroyPlayer(DPID id);
    void PushDestroyGroup(DPID id);
    void PushAddPlayerToGroup(DPID group, DPID player);
    void PushDeletePlayerFromGroup(DPID group, DPID player);
    void PushSessionLost();
    void PushSetPlayerOrGroupName(DWORD playerType, DPID id, std::optional<std::string> name);
    void PushSetPlayerName(DPID id, std::string_view name);
    // idToGroup 0 with idToPlayer 0 is a line to every player. A null text gives lpszMessageA null.
    void PushChat(DPID fromPlayer, DPID toPlayer, DPID toGroup, std::optional<std::string> text);
    // A message of any bytes from any sender (a player message, an unknown system type, a record
    // cut short).
    void PushRaw(DPID from, DPID to, std::vector<std::uint8_t> bytes);
    std::size_t QueuedMessages() const { return queue_.size(); }
    // The size Receive needs for the message at the head of the queue (0 when empty).
    DWORD HeadMessageSize() const;
    void ClearQueue() { queue_.clear(); }

    // ---- Results ----
    // Every later call of op returns hr (and has no effect) until reset with DP_OK.
    void SetResult(Op op, HRESULT hr);
    // The next `count` calls of op return hr (and have no effect); then the set result again.
    void FailNext(Op op, HRESULT hr = DPERR_GENERIC, int count = 1);
    // CoCreateInstance also obeys SetResult/FailNext(Op::CoCreateInstance, ...).

    // ---- What EnumConnections and EnumSessions offer ----
    // Starts with one connection, named parlix::kConnectionName.
    std::vector<ScriptedConnection> connections;
    // EnumSessions reports those of the searched application, then makes its time-out call
    // unless a callback returned FALSE. Open with DPOPEN_JOIN fails unless the description's
    // guidInstance names one of them.
    std::vector<ScriptedSessionEntry> sessions;
    // What GetWakeupDescriptor returns.
    int wakeupDescriptor = -1;

    // ---- State the operations leave ----
    bool opened = false;
    DWORD openFlags = 0;
    int releases = 0;     // Release calls on any instance
    int handlesMade = 0;  // handles CoCreateInstance handed out

    // ---- The log ----
    const std::vector<SessionCall>& Calls() const { return calls_; }
    std::vector<SessionCall> CallsOf(Op op) const;
    std::size_t CountOf(Op op) const;
    // The calls other than the polling ones (GetMessageCount, Receive, GetWakeupDescriptor).
    std::vector<SessionCall> Actions() const;
    void ClearCalls() { calls_.clear(); }

    // ---- IDirectPlay4A (instance 0) ----
    HRESULT EnumConnections(const GUID* lpguidApplication,
                            LPDPENUMCONNECTIONSCALLBACK lpEnumCallback, void* lpContext,
                            DWORD dwFlags) override;
    HRESULT InitializeConnection(void* lpConnection, DWORD dwFlags) override;
    HRESULT EnumSessions(DPSESSIONDESC2* lpsd, DWORD dwTimeout,
                         LPDPENUMSESSIONSCALLBACK2 lpEnumSessionsCallback2, void* lpContext,
                         DWORD dwFlags) override;
    HRESULT Open(DPSESSIONDESC2* lpsd, DWORD dwFlags) override;
    HRESULT CreatePlayer(DPID* lpidPlayer, DPNAME* lpPlayerName, HANDLE hEvent, void* lpData,
                         DWORD dwDataSize, DWORD dwFlags) override;
    HRESULT CreateGroup(DPID* lpidGroup, DPNAME* lpGroupName, void* lpData, DWORD dwDataSize,
                        DWORD dwFlags) override;
    HRESULT DestroyGroup(DPID idGroup) override;
    HRESULT AddPlayerToGroup(DPID idGroup, DPID idPlayer) override;
    HRESULT DeletePlayerFromGroup(DPID idGroup, DPID idPlayer) override;
    HRESULT EnumGroups(GUID* lpguidInstance, LPDPENUMPLAYERSCALLBACK2 lpEnumCallback,
                       void* lpContext, DWORD dwFlags) override;
    HRESULT EnumPlayers(GUID* lpguidInstance, LPDPENUMPLAYERSCALLBACK2 lpEnumCallback,
                        void* lpContext, DWORD dwFlags) override;
    HRESULT EnumGroupPlayers(DPID idGroup, GUID* lpguidInstance,
                             LPDPENUMPLAYERSCALLBACK2 lpEnumCallback, void* lpContext,
                             DWORD dwFlags) override;
    HRESULT SetPlayerName(DPID idPlayer, DPNAME* lpPlayerName, DWORD dwFlags) override;
    HRESULT SendChatMessage(DPID idFrom, DPID idTo, DWORD dwFlags, DPCHAT* lpChatMessage) override;
    HRESULT GetMessageCount(DPID idPlayer, DWORD* lpdwCount) override;
    HRESULT Receive(DPID* lpidFrom, DPID* lpidTo, DWORD dwFlags, void* lpData,
                    DWORD* lpdwDataSize) override;
    HRESULT GetPlayerName(DPID idPlayer, void* lpData, DWORD* lpdwDataSize) override;
    HRESULT GetPlayerFlags(DPID idPlayer, DWORD* lpdwFlags) override;
    int GetWakeupDescriptor() override;
    ULONG Release() override;

    // Used by the handles and by CoCreateInstance.
    class Handle;
    IDirectPlay4A* MakeHandle();
    void LogCreation(const SessionCall& call) { calls_.push_back(call); }
    HRESULT TakeResult(Op op);

  private:
    friend class Handle;
    struct QueuedMessage {
        DPID from = 0;
        DPID to = 0;
        // A system message the records module lays out, its text kept in `text`; without one, the
        // bytes in `raw` are delivered as they are.
        std::optional<parlix::records::SystemMessage> record{};
        std::string text{};
        bool nullText = false;  // the laid-out record's text pointers are then set to null
        std::vector<std::uint8_t> raw{};

        DWORD Size() const;
        void LayOut(void* buffer) const;
    };
    // The calls, parameterised by the instance that makes them.
    HRESULT DoEnumConnections(int instance, const GUID* application,
                              LPDPENUMCONNECTIONSCALLBACK callback, void* context, DWORD flags);
    HRESULT DoInitializeConnection(int instance, void* connection, DWORD flags);
    HRESULT DoEnumSessions(int instance, DPSESSIONDESC2* sd, DWORD timeout,
                           LPDPENUMSESSIONSCALLBACK2 callback, void* context, DWORD flags);
    HRESULT DoOpen(int instance, DPSESSIONDESC2* sd, DWORD flags);
    HRESULT DoCreatePlayer(int instance, DPID* id, DPNAME* name, HANDLE event, void* data,
                           DWORD dataSize, DWORD flags);
    HRESULT DoCreateGroup(int instance, DPID* id, DPNAME* name, void* data, DWORD dataSize,
                          DWORD flags);
    HRESULT DoDestroyGroup(int instance, DPID group);
    HRESULT DoAddPlayerToGroup(int instance, DPID group, DPID player);
    HRESULT DoDeletePlayerFromGroup(int instance, DPID group, DPID player);
    HRESULT DoEnumerate(int instance, Op op, DPID group, GUID* sessionInstance,
                        LPDPENUMPLAYERSCALLBACK2 callback, void* context, DWORD flags);
    HRESULT DoSetPlayerName(int instance, DPID player, DPNAME* name, DWORD flags);
    HRESULT DoSendChatMessage(int instance, DPID from, DPID to, DWORD flags, DPCHAT* chat);
    HRESULT DoGetMessageCount(int instance, DPID player, DWORD* count);
    HRESULT DoReceive(int instance, DPID* from, DPID* to, DWORD flags, void* data, DWORD* size);
    HRESULT DoGetPlayerName(int instance, DPID player, void* data, DWORD* size);
    HRESULT DoGetPlayerFlags(int instance, DPID player, DWORD* flags);
    int DoGetWakeupDescriptor(int instance);
    ULONG DoRelease(int instance);

    SessionCall& Log(Op op, int instance);
    void Enqueue(QueuedMessage message) { queue_.push_back(std::move(message)); }
    // A system message from DPID_SYSMSG to `to`; a null text gives the record's text pointers null.
    void PushRecord(parlix::records::SystemMessage record,
                    std::optional<std::string> text = std::string(), DPID to = 0);
    DPID NextId();

    std::vector<ScriptedPlayer> players_;
    std::vector<ScriptedGroup> groups_;
    DPID nextId_ = 0x1001;
    std::deque<QueuedMessage> queue_;
    std::map<Op, HRESULT> setResults_;
    std::map<Op, std::deque<HRESULT>> nextResults_;
    std::vector<SessionCall> calls_;
    std::vector<std::unique_ptr<Handle>> handles_;
    bool released_ = false;  // instance 0
};

}  // namespace doubles
