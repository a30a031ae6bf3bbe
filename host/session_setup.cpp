// The host's session set-up: a new session of the application, the root channel, the player
// "Admin" in it.
#include <cstring>

#include "core/chat_model.h"
#include "core/session_events.h"
#include "core/session_setup.h"
#include "core/startup.h"
#include "host/host_program.h"

namespace host {

DPSESSIONDESC2 sessionDesc{};

namespace {

// The session description points at its name, so the text needs a home of its own.
char sessionNameText[] = "Parlix!";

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
        FailSessionSetUp("Open Failed!!");
        return false;
    }

    CopyText(channelNames[0], kRootChannelName);
    channelNameRecords[0] = DPNAME{kDpNameSize, 0, channelNames[0].data(), channelNames[0].data()};
    if (FAILED(directPlay->CreateGroup(&channelIds[0], &channelNameRecords[0], nullptr, 0, 0))) {
        FailSessionSetUp("CreateGroup Failed!!");
        return false;
    }
    ++channelCount;

    if (FAILED(CreateLocalPlayer(kPlayerName))) {
        FailSessionSetUp("Could not create player!");
        return false;
    }
    EnterFirstChannel();
    return true;
}

}  // namespace host
