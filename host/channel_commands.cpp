// The host's own commands: Global Message, Delete Channel and Add Channel. Like the shared
// commands, they leave the channel list to the dispatcher, which follows the session's messages.
#include "core/chat_model.h"
#include "core/core_state.h"
#include "core/main_window.h"
#include "core/session_events.h"
#include "host/host_program.h"

namespace host {

namespace {

HWND Control(int id) {
    return GetDlgItem(mainWindow, id);
}

void ShowBox(const char* text, UINT type) {
    MessageBoxA(mainWindow, text, "Error!", type);
}

void GlobalMessage() {
    globalMessage = SendDlgItemMessageA(mainWindow, kGlobalMessageBox, BM_GETCHECK, 0, 0) != 0;
}

void DeleteChannel() {
    const std::optional<int> found = FindSelectedChannel();
    if (found == 0) {
        ShowBox("You can not delete the root channel!", MB_ICONERROR);
        return;
    }
    if (!found) {
        return;
    }
    if (FAILED(directPlay->DestroyGroup(channelIds[*found]))) {
        ShowBox("Could not delete channel!", MB_ICONERROR);
    }
}

void AddChannel() {
    const HWND line = Control(kChannelNameLine);
    TextField name{};
    const std::size_t length = ReadLine(line, name);
    ClearLine(line);
    if (length == 0) {
        ShowBox("You must enter a channel name!", MB_ICONWARNING);
        return;
    }
    // The table has no slot left: a group created now could never be recorded or reached.
    if (channelCount >= kMaxChannels) {
        ShowBox("Can not add more channels!", MB_ICONERROR);
        return;
    }
    // A second channel of the same name could be neither joined nor deleted: the search by name
    // always finds the first.
    if (FindChannelByName(FieldText(name))) {
        ShowBox("A channel with that name already exists!", MB_ICONERROR);
        return;
    }
    const int slot = channelCount;
    CopyText(channelNames[slot], FieldText(name));
    channelNameRecords[slot] =
        DPNAME{kDpNameSize, 0, channelNames[slot].data(), channelNames[slot].data()};
    if (FAILED(
            directPlay->CreateGroup(&channelIds[slot], &channelNameRecords[slot], nullptr, 0, 0))) {
        ShowBox("Could not create group!", MB_ICONERROR);
        return;
    }
    ++channelCount;
}

}  // namespace

bool HandleHostCommand(HWND /*dialog*/, int controlId) {
    switch (controlId) {
        case kGlobalMessageBox:
            GlobalMessage();
            return true;
        case kDeleteChannelButton:
            DeleteChannel();
            return true;
        case kAddChannelButton:
            AddChannel();
            return true;
        default:
            return false;
    }
}

}  // namespace host
