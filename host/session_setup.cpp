// The host's session set-up: a new session of the application, the root channel, the player
// "Admin" in it.
#include <cstring>

#include "core/chat_model.h"
#include "core/session_events.h"
#include "core/startup.h"
#include "host/host_program.h"

namespace host {

DPSESSIONDESC2 sessionDesc{};

namespace {

// The session description points at its name, so the text needs a home of its own.
char sessionNameText[] = "Parlix!";

void Fail(const char* text) {
    MessageBoxA(nullptr, text, "Error", MB_ICONERROR);
    directPlay->Release();
    directPlay = nullptr;
}

}  // namespace

bool InitDirectPlay() {
    if (!SelectTcpIpConnection()) {
        return false;
    }

    std::memset(&sessionDesc, 0, sizeof sessionDesc);
    sessionDesc.dwSize = kDpSessionDescSize;
    sessionDesc.dwFlags = 0;
    sessionDesc.guidApplication = kApplicationGuid;
    sessionDesc.dwMaxPlayers = kMaxPlayers;
    sessionDesc.lpszSessionNameA = sessionNameText;
    if (FAILED(directPlay->Open(&sessionDesc, DPOPEN_CREATE))) {
        Fail("Open Failed!!");
        return false;
    }

    CopyText(channelNames[0], kRootChannelName);
    channelNameRecords[0] = DPNAME{kDpNameSize, 0, channelNames[0].data(), channelNames[0].data()};
    if (FAILED(directPlay->CreateGroup(&channelIds[0], &channelNameRecords[0], nullptr, 0, 0))) {
        Fail("CreateGroup Failed!!");
        return false;
    }
    ++channelCount;

    localPlayer = std::make_unique<PlayerNode>();
    PlayerNode& self = *localPlayer;
    CopyText(self.name, kPlayerName);
    self.dpName = DPNAME{kDpNameSize, 0, self.name.data(), self.name.data()};
    if (FAILED(directPlay->CreatePlayer(&self.id, &self.dpName, nullptr, nullptr, 0, 0))) {
        // mainWindow does not exist yet, so the box has no owner. The session is left at once:
        // a host without a player cannot take part in it.
        MessageBoxA(mainWindow, "Could not create player!", "Error", MB_ICONERROR);
        directPlay->Release();
        directPlay = nullptr;
        return false;
    }

    enumIndex = 0;
    directPlay->EnumGroups(nullptr, AddChannelEntry, nullptr, 0);
    directPlay->AddPlayerToGroup(channelIds[0], self.id);
    currentChannel = 0;
    return true;
}

}  // namespace host
