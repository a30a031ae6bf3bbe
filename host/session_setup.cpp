// The host's session set-up: a new session of the application, the root channel, the player
// "Admin" in it.
#include <array>
#include <cstring>

#include "core/application_identity.h"
#include "core/chat_model.h"
#include "core/core_state.h"
#include "core/session_events.h"
#include "core/session_setup.h"
#include "core/startup.h"
#include "host/host_program.h"

namespace host {

namespace {

// The description the host opens its session with.
DPSESSIONDESC2 sessionDesc{};

// The session description points at its name as writable text, so the name needs a copy of its
// own.
std::array sessionNameText = std::to_array(parlix::kSessionName);

}  // namespace

bool InitDirectPlay() {
    if (!SelectTcpIpConnection()) {
        return false;
    }

    std::memset(&sessionDesc, 0, sizeof sessionDesc);
    sessionDesc.dwSize = kDpSessionDescSize;
    sessionDesc.dwFlags = 0;
    sessionDesc.guidApplication = parlix::kApplicationGuid;
    sessionDesc.dwMaxPlayers = parlix::kMaxPlayers;
    sessionDesc.lpszSessionNameA = sessionNameText.data();
    if (FAILED(directPlay->Open(&sessionDesc, DPOPEN_CREATE))) {
        FailSessionSetUp("Open Failed!!");
        return false;
    }

    CopyText(channelNames[0], parlix::kRootChannelName);
    channelNameRecords[0] = DPNAME{kDpNameSize, 0, channelNames[0].data(), channelNames[0].data()};
    if (FAILED(directPlay->CreateGroup(&channelIds[0], &channelNameRecords[0], nullptr, 0, 0))) {
        FailSessionSetUp("CreateGroup Failed!!");
        return false;
    }
    ++channelCount;

    if (FAILED(CreateLocalPlayer(parlix::kHostPlayerName))) {
        FailSessionSetUp("Could not create player!");
        return false;
    }
    EnterFirstChannel();
    return true;
}

}  // namespace host
