// The session service behind IDirectPlay4A: one object per CoCreateInstance, each with its own
// network thread (an Asio io_context), its own message queue and its own view of the session.
// After Open it is either the session's host (HostServer) or a participant (ClientLink).
// The IDirectPlay4A calls come from one program thread; requests wait (bounded) for the host's
// answer, enumerations read the local replica, Receive reads the local queue.
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "core/application_identity.h"
#include "core/direct_play.h"
#include "session/client_link.h"
#include "session/host_moderation.h"
#include "session/host_server.h"
#include "session/message_queue.h"
#include "session/participant_view.h"
#include "session/session_details.h"
#include "session/session_searcher.h"
#include "session/settings.h"

namespace parlix::session {

// A backstop only: a link that goes silent closes first and fails its requests at once. Giving
// up on a request the host may still carry out would leave the change half-done.
inline constexpr auto kRequestTimeout = kSilentPeerFoundWithin + kHeartbeatInterval;
inline constexpr std::chrono::milliseconds kReleaseFlushTimeout{1000};

// The opaque connection data that EnumConnections offers and InitializeConnection accepts.
struct TcpConnectionData {
    DWORD dwSize;
    GUID provider;
    char tag[8];
};

class DirectPlayService final : public IDirectPlay4A, public HostModeration, public SessionDetails {
  public:
    // A found session's instance GUID, as bytes, for ordering.
    using InstanceKey = std::array<std::uint8_t, sizeof(GUID)>;

    DirectPlayService();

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

    HRESULT KickPlayer(DPID idPlayer) override;
    HRESULT BanPlayer(DPID idPlayer) override;
    HRESULT BanPlayerSlash48(DPID idPlayer) override;

    std::string FoundAt(const GUID& instance) override;
    std::string JoinFailure() override { return joinFailure_; }
    std::string CertificateFingerprint(const GUID& instance) override;

  private:
    enum class Role { None, Host, Client };
    ~DirectPlayService();

    HRESULT SessionState() const;  // DP_OK while a session is open and not lost
    HRESULT Request(wire::RequestOp op, DPID group, DPID player, std::string text, DPID* id);
    HRESULT OpenHost(const DPSESSIONDESC2& sd);
    HRESULT OpenJoin(const DPSESSIONDESC2& sd);
    void LeaveSession();
    HRESULT Expel(DPID idPlayer, bool ban,
                  HostServer::BanWidth width = HostServer::BanWidth::Source);

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;

    bool connectionReady_ = false;
    Role role_ = Role::None;
    Settings settings_;
    std::unique_ptr<MessageQueue> queue_;
    std::unique_ptr<ParticipantView> view_;
    std::unique_ptr<HostServer> host_;
    std::shared_ptr<ClientLink> link_;
    std::map<InstanceKey, FoundSession> found_;  // by instance GUID bytes
    std::string joinFailure_;
    // The client connection's unsent bytes, published by the network thread.
    std::shared_ptr<std::atomic<std::size_t>> linkBacklog_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::atomic<std::size_t> outgoing_{
        0};  // chat bytes handed to the network thread, not yet sent on
};

}  // namespace parlix::session
