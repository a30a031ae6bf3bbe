// IDirectPlay4A over the session service: one object per CoCreateInstance, each with its own
// Service (and so its own network thread, event queue and view of the session). It reads the
// settings from the environment at each search and open, as the platform object always has (or
// keeps the ones it was made with), and turns the platform's pointers, callbacks and records into
// the Service's values and back; the session's logic is the Service's alone. The IDirectPlay4A
// calls come from one program thread.
#pragma once

#include <optional>

#include "core/application_identity.h"
#include "core/session_interface.h"
#include "session/service/service.h"

namespace parlix::session {

// The opaque connection data that EnumConnections offers and InitializeConnection accepts.
struct TcpConnectionData {
    DWORD dwSize;
    GUID provider;
    char tag[8];
};

class PlatformAdapter final : public IDirectPlay4A {
  public:
    // Reads the settings from the environment at each search and open (what CoCreateInstance
    // makes).
    PlatformAdapter();
    // Uses `settings` for every search and open instead (in-process tests hand theirs in).
    explicit PlatformAdapter(Settings settings);

    HRESULT EnumConnections(const GUID* lpguidApplication,
                            LPDPENUMCONNECTIONSCALLBACK lpEnumCallback, void* lpContext,
                            DWORD dwFlags) override;
    HRESULT InitializeConnection(void* lpConnection, DWORD dwFlags) override;
    HRESULT EnumSessions(DPSESSIONDESC2* lpsd, DWORD timeout, LPDPENUMSESSIONSCALLBACK2 callback,
                         void* context, DWORD flags) override;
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
    HRESULT SendChatMessage(DPID idFrom, DPID idTo, DWORD dwFlags, DPCHAT* chat) override;
    HRESULT GetMessageCount(DPID idPlayer, DWORD* lpdwCount) override;
    HRESULT Receive(DPID* lpidFrom, DPID* lpidTo, DWORD dwFlags, void* lpData,
                    DWORD* lpdwDataSize) override;
    HRESULT GetPlayerName(DPID idPlayer, void* lpData, DWORD* lpdwDataSize) override;
    HRESULT GetPlayerFlags(DPID idPlayer, DWORD* lpdwFlags) override;
    int GetWakeupDescriptor() override;
    ULONG Release() override;

  private:
    ~PlatformAdapter() = default;

    // Settings read from the environment for this call; false (reported) for a malformed value.
    bool TakeSettings();
    HRESULT Opened() const;  // DP_OK once Open succeeded

    std::optional<Settings> fixed_;
    Service service_;
    bool connectionReady_ = false;
    std::optional<OpenSession> open_;
};

}  // namespace parlix::session
