// The session operations the chat core relies on, shaped like the platform's session interface so
// that the core reads like its description. Declared here from what the programs need; the real
// implementation is the network service in session/, the tests use a scripted double.
//
// Records keep the field order of the platform's records. Sizes written into dwSize fields are the
// values the programs have always written (16, 80, 12); implementations treat them as tags and do
// not derive memory sizes from them.
//
// Threading: an IDirectPlay4A object is used from one thread (the program's); implementations may
// run their network I/O elsewhere.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/platform_types.h"

using DPID = std::uint32_t;
using HANDLE = void*;

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;

inline bool operator==(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// Result codes. Negative means failure; only DPERR_BUFFERTOOSMALL is ever tested by value.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT DP_OK = 0;
inline constexpr HRESULT MakeDpError(std::uint32_t code) {
    return static_cast<HRESULT>(0x88770000u | code);
}
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT DPERR_GENERIC = E_FAIL;
inline constexpr HRESULT DPERR_INVALIDPARAMS = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT DPERR_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT DPERR_ALREADYINITIALIZED = MakeDpError(5);
inline constexpr HRESULT DPERR_ACCESSDENIED = MakeDpError(10);
inline constexpr HRESULT DPERR_BUFFERTOOSMALL = MakeDpError(30);  // 0x8877001E
inline constexpr HRESULT DPERR_CANTCREATEGROUP = MakeDpError(50);
inline constexpr HRESULT DPERR_CANTCREATEPLAYER = MakeDpError(60);
inline constexpr HRESULT DPERR_INVALIDPLAYER = MakeDpError(150);
inline constexpr HRESULT DPERR_INVALIDGROUP = MakeDpError(155);
inline constexpr HRESULT DPERR_NOCONNECTION = MakeDpError(180);
inline constexpr HRESULT DPERR_NOMESSAGES = MakeDpError(190);
inline constexpr HRESULT DPERR_NOSESSIONS = MakeDpError(200);
inline constexpr HRESULT DPERR_TIMEOUT = MakeDpError(220);
inline constexpr HRESULT DPERR_UNINITIALIZED = MakeDpError(230);
inline constexpr HRESULT DPERR_SESSIONLOST = MakeDpError(500);
inline constexpr HRESULT DPERR_INVALIDFLAGS = MakeDpError(120);
inline constexpr HRESULT DPERR_SENDTOOBIG = MakeDpError(290);
inline constexpr HRESULT DPERR_CONNECTIONLOST = MakeDpError(540);

inline constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}
inline constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}

// Ids with a meaning of their own. Ids the service assigns are never 0.
inline constexpr DPID DPID_SYSMSG = 0;
inline constexpr DPID DPID_ALLPLAYERS = 0;

inline constexpr DWORD DPPLAYERTYPE_GROUP = 0;
inline constexpr DWORD DPPLAYERTYPE_PLAYER = 1;

// GetPlayerFlags: the player belongs to the session's host (the name server). Only the host's
// authority sets it; nothing a participant sends can.
inline constexpr DWORD DPPLAYER_SERVERPLAYER = 0x00000100;

inline constexpr DWORD DPOPEN_JOIN = 1;
inline constexpr DWORD DPOPEN_CREATE = 2;
inline constexpr DWORD DPENUMSESSIONS_AVAILABLE = 1;
inline constexpr DWORD DPESC_TIMEDOUT = 1;
inline constexpr DWORD DPRECEIVE_ALL = 1;

// System message types (the first field, dwType, of every system message record).
inline constexpr DWORD DPSYS_CREATEPLAYERORGROUP = 0x0003;
inline constexpr DWORD DPSYS_DESTROYPLAYERORGROUP = 0x0005;
inline constexpr DWORD DPSYS_ADDPLAYERTOGROUP = 0x0007;
inline constexpr DWORD DPSYS_DELETEPLAYERFROMGROUP = 0x0021;
inline constexpr DWORD DPSYS_SESSIONLOST = 0x0031;
inline constexpr DWORD DPSYS_SETPLAYERORGROUPNAME = 0x0103;
inline constexpr DWORD DPSYS_CHAT = 0x0109;

// COM class contexts.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 4;

// {D1EB6D20-8923-11D0-9D97-00A0C90A43CB}
inline constexpr GUID CLSID_DirectPlay = {
    0xD1EB6D20, 0x8923, 0x11D0, {0x9D, 0x97, 0x00, 0xA0, 0xC9, 0x0A, 0x43, 0xCB}};
// {0AB1C531-4745-11D1-A7A1-0000F803ABFC}
inline constexpr GUID IID_IDirectPlay4A = {
    0x0AB1C531, 0x4745, 0x11D1, {0xA7, 0xA1, 0x00, 0x00, 0xF8, 0x03, 0xAB, 0xFC}};

inline constexpr DWORD kDpNameSize = 16;
inline constexpr DWORD kDpSessionDescSize = 80;
inline constexpr DWORD kDpChatSize = 12;

struct DPNAME {
    DWORD dwSize;
    DWORD dwFlags;
    char* lpszShortNameA;
    char* lpszLongNameA;
};

struct DPSESSIONDESC2 {
    DWORD dwSize;
    DWORD dwFlags;
    GUID guidInstance;
    GUID guidApplication;
    DWORD dwMaxPlayers;
    DWORD dwCurrentPlayers;
    char* lpszSessionNameA;
    char* lpszPasswordA;
    DWORD dwReserved1;
    DWORD dwReserved2;
    DWORD dwUser1;
    DWORD dwUser2;
    DWORD dwUser3;
    DWORD dwUser4;
};

struct DPCHAT {
    DWORD dwSize;
    DWORD dwFlags;
    char* lpszMessageA;
};

// System message records. Pointers inside a received record point into the buffer handed to
// Receive, so a record is read in place and only while that buffer holds it.
struct DPMSG_GENERIC {
    DWORD dwType;
};

struct DPMSG_CREATEPLAYERORGROUP {
    DWORD dwType;
    DWORD dwPlayerType;
    DPID dpId;
    DWORD dwCurrentPlayers;
    DPNAME dpnName;
};

struct DPMSG_DESTROYPLAYERORGROUP {
    DWORD dwType;
    DWORD dwPlayerType;
    DPID dpId;
};

struct DPMSG_ADDPLAYERTOGROUP {
    DWORD dwType;
    DPID dpIdGroup;
    DPID dpIdPlayer;
};
using DPMSG_DELETEPLAYERFROMGROUP = DPMSG_ADDPLAYERTOGROUP;

struct DPMSG_SESSIONLOST {
    DWORD dwType;
};

struct DPMSG_SETPLAYERORGROUPNAME {
    DWORD dwType;
    DWORD dwPlayerType;
    DPID dpId;
    DPNAME dpnName;
};

struct DPMSG_CHAT {
    DWORD dwType;
    DWORD dwFlags;
    DPID idFromPlayer;
    DPID idToPlayer;
    DPID idToGroup;
    DPCHAT* lpChat;
};

// Callback forms; TRUE asks the enumeration to go on.
using LPDPENUMCONNECTIONSCALLBACK = BOOL (*)(const GUID* lpguidSP, void* lpConnection,
                                             DWORD dwConnectionSize, const DPNAME* lpName,
                                             DWORD dwFlags, void* lpContext);
using LPDPENUMPLAYERSCALLBACK2 = BOOL (*)(DPID dpId, DWORD dwPlayerType, const DPNAME* lpName,
                                          DWORD dwFlags, void* lpContext);
// lpThisSD is null on the time-out call, whose dwFlags carry DPESC_TIMEDOUT.
using LPDPENUMSESSIONSCALLBACK2 = BOOL (*)(const DPSESSIONDESC2* lpThisSD, DWORD* lpdwTimeOut,
                                           DWORD dwFlags, void* lpContext);

// The session object. Calls are synchronous; enumerations run their callbacks before they return.
class IDirectPlay4A {
  public:
    virtual HRESULT EnumConnections(const GUID* lpguidApplication,
                                    LPDPENUMCONNECTIONSCALLBACK lpEnumCallback, void* lpContext,
                                    DWORD dwFlags) = 0;
    virtual HRESULT InitializeConnection(void* lpConnection, DWORD dwFlags) = 0;
    virtual HRESULT EnumSessions(DPSESSIONDESC2* lpsd, DWORD dwTimeout,
                                 LPDPENUMSESSIONSCALLBACK2 lpEnumSessionsCallback2, void* lpContext,
                                 DWORD dwFlags) = 0;
    virtual HRESULT Open(DPSESSIONDESC2* lpsd, DWORD dwFlags) = 0;
    virtual HRESULT CreatePlayer(DPID* lpidPlayer, DPNAME* lpPlayerName, HANDLE hEvent,
                                 void* lpData, DWORD dwDataSize, DWORD dwFlags) = 0;
    virtual HRESULT CreateGroup(DPID* lpidGroup, DPNAME* lpGroupName, void* lpData,
                                DWORD dwDataSize, DWORD dwFlags) = 0;
    virtual HRESULT DestroyGroup(DPID idGroup) = 0;
    virtual HRESULT AddPlayerToGroup(DPID idGroup, DPID idPlayer) = 0;
    virtual HRESULT DeletePlayerFromGroup(DPID idGroup, DPID idPlayer) = 0;
    virtual HRESULT EnumGroups(GUID* lpguidInstance, LPDPENUMPLAYERSCALLBACK2 lpEnumCallback,
                               void* lpContext, DWORD dwFlags) = 0;
    virtual HRESULT EnumPlayers(GUID* lpguidInstance, LPDPENUMPLAYERSCALLBACK2 lpEnumCallback,
                                void* lpContext, DWORD dwFlags) = 0;
    virtual HRESULT EnumGroupPlayers(DPID idGroup, GUID* lpguidInstance,
                                     LPDPENUMPLAYERSCALLBACK2 lpEnumCallback, void* lpContext,
                                     DWORD dwFlags) = 0;
    virtual HRESULT SetPlayerName(DPID idPlayer, DPNAME* lpPlayerName, DWORD dwFlags) = 0;
    virtual HRESULT SendChatMessage(DPID idFrom, DPID idTo, DWORD dwFlags,
                                    DPCHAT* lpChatMessage) = 0;
    virtual HRESULT GetMessageCount(DPID idPlayer, DWORD* lpdwCount) = 0;
    // Delivers one message into lpData. When *lpdwDataSize is too small (or lpData is null), writes
    // the size needed, keeps the message, and returns DPERR_BUFFERTOOSMALL. Otherwise writes the
    // size delivered.
    virtual HRESULT Receive(DPID* lpidFrom, DPID* lpidTo, DWORD dwFlags, void* lpData,
                            DWORD* lpdwDataSize) = 0;
    // A player's name from the session's name table: a DPNAME followed by its texts, whose
    // pointers point into lpData. Same buffer rule as Receive.
    virtual HRESULT GetPlayerName(DPID idPlayer, void* lpData, DWORD* lpdwDataSize) = 0;
    // A player's flags (DPPLAYER_...) from the session's name table.
    virtual HRESULT GetPlayerFlags(DPID idPlayer, DWORD* lpdwFlags) = 0;
    // A descriptor that is readable while at least one message waits, so that a main loop can
    // sleep instead of polling; -1 before Open. Owned by the object.
    virtual int GetWakeupDescriptor() = 0;
    // Leaves the session and frees the object.
    virtual ULONG Release() = 0;

  protected:
    ~IDirectPlay4A() = default;
};

// COM stand-ins. core/ only declares them: the programs link the session service's definitions,
// the tests link their double's.
HRESULT CoInitialize(void* pvReserved);
HRESULT CoCreateInstance(const CLSID& rclsid, void* pUnkOuter, DWORD dwClsContext, const IID& riid,
                         void** ppv);
