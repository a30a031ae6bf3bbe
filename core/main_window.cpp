// The main window's dialog procedure: its initialisation, the commands both programs share, and
// the close handling. The host's own commands are reached through programRole.
#include "core/main_window.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "core/chat_model.h"
#include "core/core_state.h"
#include "core/program_role.h"
#include "core/session_events.h"

bool SessionGone() {
    return directPlay == nullptr || localPlayer == nullptr;
}

namespace {

constexpr const char* kMessageHint = "Enter Message Here!";

HWND Control(int id) {
    return GetDlgItem(mainWindow, id);
}

void ShowError(const char* text, const char* caption) {
    MessageBoxA(mainWindow, text, caption, MB_ICONERROR);
}

LPARAM TextArg(const char* text) {
    return reinterpret_cast<LPARAM>(text);
}

void Initialise(HWND dialog) {
    ClearLine(Control(kMessageLine));
    // Through the handle the procedure was handed: on the first run, while the window is still
    // being created, this is the one step that reaches a control.
    SendDlgItemMessageA(dialog, kMessageLine, EM_REPLACESEL, 0, TextArg(kMessageHint));
    ClearLine(Control(kNameLine));
    const char* ownName = localPlayer->dpName.lpszShortNameA != nullptr
                              ? localPlayer->dpName.lpszShortNameA
                              : localPlayer->name.data();
    SendDlgItemMessageA(mainWindow, kNameLine, EM_REPLACESEL, 0, TextArg(ownName));
    SendDlgItemMessageA(mainWindow, kMessageLine, EM_LIMITTEXT, kMessageLineLimit, 0);
    SendDlgItemMessageA(mainWindow, kShowAllUsersBox, BM_SETCHECK, BST_UNCHECKED, 0);
    if (IsHost()) {
        SendDlgItemMessageA(mainWindow, kGlobalMessageBox, BM_SETCHECK, BST_UNCHECKED, 0);
        globalMessage = false;
    }
    enumIndex = 0;
    directPlay->EnumGroups(nullptr, AddChannelEntry, nullptr, 0);
    enumIndex = 0;
    directPlay->EnumGroupPlayers(channelIds[0], nullptr, AddUserEntry, nullptr, 0);
    if (IsHost()) {
        ShowTotalUsers();
    }
    // People open the window to chat: typing goes to the message line from the start.
    SendMessageA(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dialog, kMessageLine)),
                 TRUE);
}

void Send() {
    const HWND line = Control(kMessageLine);
    const std::size_t length = ReadLine(line, messageText);
    if (length == 0) {
        ClearLine(line);
        return;
    }
    chatRecord = DPCHAT{kDpChatSize, 0, messageText.data()};
    const DPID addressee = IsHost() && globalMessage ? DPID_ALLPLAYERS : channelIds[currentChannel];
    if (FAILED(directPlay->SendChatMessage(localPlayer->id, addressee, 0, &chatRecord))) {
        // The line did not leave this program, so it does not enter the log either, and stays
        // in the message line to be sent again.
        ShowError("Could not send message!", "Error");
        return;
    }
    ClearLine(line);
    AppendChatLine(ComposeChatLine(FieldText(localPlayer->name), FieldText(messageText)),
                   PlayerEntryKind(localPlayer->id));
}

void ChangeName() {
    const HWND line = Control(kNameLine);
    const std::size_t length = ReadLine(line, textBuffer);
    ClearLine(line);
    if (length == 0) {
        ShowError("You must enter a name!", "Error");
        return;
    }
    PlayerNode& self = *localPlayer;
    const TextField oldName = self.name;
    CopyText(self.name, FieldText(textBuffer));
    self.dpName.lpszShortNameA = self.name.data();
    self.dpName.lpszLongNameA = self.name.data();
    if (FAILED(directPlay->SetPlayerName(self.id, &self.dpName, 0))) {
        // The session still knows the old name, so this program keeps it too.
        self.name = oldName;
        ShowError("Could not change name!", "Error");
    }
}

void JoinChannel() {
    const std::optional<int> found = FindSelectedChannel();
    if (!found) {
        return;
    }
    const DPID self = localPlayer->id;
    const int left = currentChannel;
    if (FAILED(directPlay->DeletePlayerFromGroup(channelIds[left], self))) {
        // Still in the old channel: nothing has changed.
        ShowError("Could not join channel!", "Error");
        return;
    }
    if (FAILED(directPlay->AddPlayerToGroup(channelIds[*found], self))) {
        // Out of every channel now: go back where the player came from, or else to the root.
        if (SUCCEEDED(directPlay->AddPlayerToGroup(channelIds[left], self))) {
            currentChannel = left;
        } else {
            directPlay->AddPlayerToGroup(channelIds[0], self);
            currentChannel = 0;
        }
        ShowError("Could not join channel!", "Error");
        return;
    }
    currentChannel = *found;
    SendDlgItemMessageA(mainWindow, kShowAllUsersBox, BM_SETCHECK, BST_UNCHECKED, 0);
}

void Close() {
    FreeRoster();
    directPlay->Release();
    directPlay = nullptr;
    // Input already queued must find a window that takes no more commands.
    EnableWindow(mainWindow, FALSE);
    PostQuitMessage(0);
}

void HandleCommand(HWND dialog, int id) {
    switch (id) {
        case kSendButton:
            Send();
            return;
        case kChangeNameButton:
            ChangeName();
            return;
        case kJoinChannelButton:
            JoinChannel();
            return;
        case kShowAllUsersBox:
            RefillUsersList();
            return;
        default:
            if (IsHost() && programRole->handleHostCommand != nullptr) {
                programRole->handleHostCommand(dialog, id);
            }
            return;
    }
}

}  // namespace

std::size_t ReadLine(HWND editControl, TextField& text) {
    // Read more than the field holds, then clip, so that a long line is cut at a character
    // boundary.
    std::array<char, 4 * kTextFieldSize> line{};
    const auto capacity = static_cast<std::uint16_t>(line.size() - 1);
    std::memcpy(line.data(), &capacity, sizeof capacity);
    LRESULT read = SendMessageA(editControl, EM_GETLINE, 0, reinterpret_cast<LPARAM>(line.data()));
    if (read < 0) {
        read = 0;
    }
    const auto length = static_cast<std::size_t>(read) < line.size() - 1
                            ? static_cast<std::size_t>(read)
                            : line.size() - 1;
    return CopyText(text, std::string_view(line.data(), length));
}

void ClearLine(HWND editControl) {
    SendMessageA(editControl, EM_SETSEL, 0, -1);
    SendMessageA(editControl, WM_CLEAR, 0, 0);
}

std::optional<int> FindChannelByName(std::string_view name) {
    for (int index = 0; index < channelCount; ++index) {
        if (FieldText(channelNames[index]) == name) {
            return index;
        }
    }
    return std::nullopt;
}

std::optional<int> FindSelectedChannel() {
    const LRESULT selected = SendDlgItemMessageA(mainWindow, kChannelList, LB_GETCURSEL, 0, 0);
    if (selected < 0) {
        return std::nullopt;
    }
    textBuffer[0] = '\0';
    if (SendDlgItemMessageA(mainWindow, kChannelList, LB_GETTEXT, static_cast<WPARAM>(selected),
                            reinterpret_cast<LPARAM>(textBuffer.data())) == LB_ERR) {
        return std::nullopt;
    }
    return FindChannelByName(FieldText(textBuffer));
}

INT_PTR MainDialogProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    switch (message) {
        case WM_INITDIALOG:
            if (!SessionGone()) {
                Initialise(hDlg);
            }
            return 0;
        case WM_CLOSE:
            if (!SessionGone()) {
                Close();
            }
            return 1;
        case WM_COMMAND:
            if (SessionGone()) {
                return 0;
            }
            if (HIWORD(wParam) == LBN_DBLCLK) {
                // Picking a channel in its list joins it, as the Join Channel button does.
                if (LOWORD(wParam) == kChannelList) {
                    JoinChannel();
                }
                return 0;
            }
            HandleCommand(hDlg, LOWORD(wParam));
            return 0;
        default:
            return 0;
    }
}
