/*
 * Creates the local player in an open session, then uses its id to join the first enumerated
 * channel.
 */
#include "core/session_setup.h"

#include <memory>

#include "core/chat_model.h"
#include "core/core_state.h"
#include "core/session_events.h"

HRESULT CreateLocalPlayer(std::string_view name) {
    localPlayer = std::make_unique<PlayerNode>();
    PlayerNode& self = *localPlayer;
    CopyText(self.name, name);
    // Both pointers lead into the node's own name array, so it must not move.
    self.dpName = DPNAME{kDpNameSize, 0, self.name.data(), self.name.data()};
    return directPlay->CreatePlayer(&self.id, &self.dpName, nullptr, nullptr, 0, 0);
}

void EnterFirstChannel() {
    enumIndex = 0;
    directPlay->EnumGroups(nullptr, AddChannelEntry, nullptr, 0);
    // EnumGroups runs its callbacks before returning, so channelIds is filled first.
    directPlay->AddPlayerToGroup(channelIds[0], localPlayer->id);
    currentChannel = 0;
}

void FailSessionSetUp(const char* text) {
    MessageBoxA(mainWindow, text, "Error", MB_ICONERROR);
    directPlay->Release();
    // Release freed the object; null checks elsewhere rely on this.
    directPlay = nullptr;
}
