// The client's session set-up: search for the application's session, join the first one found,
// take part as "Newbie" in the session's first channel.
#include <cstring>

#include "client/client_program.h"
#include "core/chat_model.h"
#include "core/session_events.h"
#include "core/startup.h"

namespace client {

DPSESSIONDESC2 sessionDesc{};

namespace {

// The program ends right after a failed join; the session is left first so that the host does
// not keep a participant that will never speak.
void Fail(const char* text) {
    // mainWindow does not exist yet, so the box has no owner.
    MessageBoxA(mainWindow, text, "Error", MB_ICONERROR);
    directPlay->Release();
    directPlay = nullptr;
}

}  // namespace

BOOL TakeSessionInstance(const DPSESSIONDESC2* lpThisSD, DWORD* /*lpdwTimeOut*/, DWORD /*dwFlags*/,
                         void* /*lpContext*/) {
    if (lpThisSD != nullptr) {
        sessionDesc.guidInstance = lpThisSD->guidInstance;
    }
    return FALSE;
}

bool InitDirectPlay() {
    if (!SelectTcpIpConnection()) {
        return false;
    }

    std::memset(&sessionDesc, 0, sizeof sessionDesc);
    sessionDesc.dwSize = kDpSessionDescSize;
    sessionDesc.guidApplication = kApplicationGuid;
    directPlay->EnumSessions(&sessionDesc, kSearchTimeout, TakeSessionInstance, nullptr,
                             DPENUMSESSIONS_AVAILABLE);
    if (FAILED(directPlay->Open(&sessionDesc, DPOPEN_JOIN))) {
        Fail("Could not connect to server!");
        return false;
    }

    localPlayer = std::make_unique<PlayerNode>();
    PlayerNode& self = *localPlayer;
    CopyText(self.name, kPlayerName);
    self.dpName = DPNAME{kDpNameSize, 0, self.name.data(), self.name.data()};
    if (FAILED(directPlay->CreatePlayer(&self.id, &self.dpName, nullptr, nullptr, 0, 0))) {
        Fail("Could not create player!");
        return false;
    }

    enumIndex = 0;
    directPlay->EnumGroups(nullptr, AddChannelEntry, nullptr, 0);
    directPlay->AddPlayerToGroup(channelIds[0], self.id);
    currentChannel = 0;
    return true;
}

}  // namespace client
