#include "core/session_events.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "core/chat_model.h"
#include "core/core_state.h"
#include "core/main_window.h"
#include "core/program_role.h"
#include "core/window.h"
#include "records/delivered_record.h"

namespace {

using parlix::records::DeliveredRecord;

DPID LocalPlayerId() {
    return localPlayer ? localPlayer->id : 0;
}

// The id of the channel the local player is in; 0 when no channel is known.
DPID CurrentChannelId() {
    if (currentChannel < 0 || currentChannel >= channelCount) {
        return 0;
    }
    return channelIds[static_cast<std::size_t>(currentChannel)];
}

std::string_view CurrentChannelName() {
    if (currentChannel < 0 || currentChannel >= channelCount) {
        return {};
    }
    return FieldText(channelNames[static_cast<std::size_t>(currentChannel)]);
}

// The node of a player a line names. A player this participant never listed has no node yet;
// its name then comes from the session's name table, so that the line is not lost.
PlayerNode* FindOrFetchPlayer(DPID id) {
    if (PlayerNode* node = FindPlayerNode(id)) {
        return node;
    }
    if (!directPlay || id == 0) {
        return nullptr;
    }
    // Words, so that the name record at the start is aligned.
    std::vector<std::uint64_t> block(64);
    DWORD size = static_cast<DWORD>(block.size() * sizeof(std::uint64_t));
    HRESULT hr = directPlay->GetPlayerName(id, block.data(), &size);
    if (hr == DPERR_BUFFERTOOSMALL) {
        block.assign((static_cast<std::size_t>(size) + 7) / 8, 0);
        size = static_cast<DWORD>(block.size() * sizeof(std::uint64_t));
        hr = directPlay->GetPlayerName(id, block.data(), &size);
    }
    if (FAILED(hr)) {
        return nullptr;
    }
    const DeliveredRecord reply(block.data(),
                                std::min<std::size_t>(size, block.size() * sizeof(std::uint64_t)));
    const std::optional<DPNAME> name = reply.Read<DPNAME>();
    if (!name) {
        return nullptr;
    }
    const std::optional<std::string_view> shortName = reply.Text(name->lpszShortNameA);
    if (!shortName) {
        return nullptr;
    }
    return AppendPlayerNode(id, *name, *shortName);
}

BOOL CountPlayer(DPID, DWORD, const DPNAME*, DWORD, void* lpContext) {
    ++*static_cast<int*>(lpContext);
    return TRUE;
}

// Makes the channel list show each channel of the table once, in the table's order.
void RelistChannels() {
    SendDlgItemMessageA(mainWindow, kChannelList, LB_RESETCONTENT, 0, 0);
    for (int index = 0; index < channelCount; ++index) {
        SendDlgItemMessageA(
            mainWindow, kChannelList, LB_ADDSTRING, 0,
            reinterpret_cast<LPARAM>(channelNames[static_cast<std::size_t>(index)].data()));
    }
}

void OnAddPlayerToGroup(const DeliveredRecord& received) {
    const auto record = received.Read<DPMSG_ADDPLAYERTOGROUP>();
    if (!record) {
        return;
    }
    const DPID current = CurrentChannelId();
    if (record->dpIdPlayer != LocalPlayerId() && current != 0 && record->dpIdGroup == current) {
        if (PlayerNode* node = FindOrFetchPlayer(record->dpIdPlayer)) {
            AppendChatLine(ComposeJoinLine(FieldText(node->name), CurrentChannelName()),
                           kNoticeEntry);
        }
    }
    RefillUsersList();
}

void OnDeletePlayerFromGroup(const DeliveredRecord& received) {
    const auto record = received.Read<DPMSG_DELETEPLAYERFROMGROUP>();
    if (!record) {
        return;
    }
    const DPID current = CurrentChannelId();
    if (record->dpIdPlayer == LocalPlayerId() || current == 0 || record->dpIdGroup != current) {
        return;
    }
    // The player keeps its node, and the users list follows with the next refill.
    if (PlayerNode* node = FindPlayerNode(record->dpIdPlayer)) {
        AppendChatLine(ComposeLeaveLine(FieldText(node->name), CurrentChannelName()), kNoticeEntry);
    }
}

void OnCreatePlayerOrGroup(const DeliveredRecord& received) {
    const auto record = received.Read<DPMSG_CREATEPLAYERORGROUP>();
    if (!record) {
        return;
    }
    const std::optional<std::string_view> shortName = received.Text(record->dpnName.lpszShortNameA);
    if (!shortName) {
        return;
    }
    if (record->dwPlayerType == DPPLAYERTYPE_PLAYER) {
        // A refill may already have added the node: the name table runs ahead of the queue.
        if (!FindPlayerNode(record->dpId)) {
            AppendPlayerNode(record->dpId, record->dpnName, *shortName);
        }
        ++listedUserCount;
        if (IsHost()) {
            ShowTotalUsers();
        }
    } else if (record->dwPlayerType == DPPLAYERTYPE_GROUP) {
        if (FindChannelById(record->dpId)) {
            // The table holds it already (the host's own channel, or one enumerated before its
            // message came): store nothing twice, and list each channel once.
            RelistChannels();
        } else {
            AppendChannel(record->dpId, record->dpnName, *shortName);
        }
    }
}

void OnDestroyGroup(DPID id) {
    const std::optional<int> index = FindChannelById(id);
    if (!index) {
        return;
    }
    const DPID current = CurrentChannelId();
    const bool wasCurrent = id == current;
    RemoveChannelAt(*index);
    enumIndex = 0;
    SendDlgItemMessageA(mainWindow, kChannelList, LB_RESETCONTENT, 0, 0);
    if (directPlay) {
        directPlay->EnumGroups(nullptr, AddChannelEntry, nullptr, 0);
    }
    // The current channel is followed by id through the rebuild; when it is gone, back to the
    // root channel, so that no chat line goes to a channel that no longer exists. It may be gone
    // while another channel's message is handled: the name table runs ahead of the queue, and
    // by the time its own message comes the table no longer holds it.
    const std::optional<int> stillThere =
        wasCurrent || current == 0 ? std::nullopt : FindChannelById(current);
    if (stillThere) {
        currentChannel = *stillThere;
        return;
    }
    currentChannel = 0;
    if (current != 0 && channelCount > 0 && directPlay && localPlayer) {
        directPlay->AddPlayerToGroup(channelIds[0], localPlayer->id);
    }
}

void OnDestroyPlayerOrGroup(const DeliveredRecord& received) {
    const auto record = received.Read<DPMSG_DESTROYPLAYERORGROUP>();
    if (!record) {
        return;
    }
    if (record->dwPlayerType == DPPLAYERTYPE_PLAYER) {
        PlayerNode* node = FindPlayerNode(record->dpId);
        if (node && node != localPlayer.get()) {
            RemovePlayerNode(node);
        }
        RefillUsersList();
        if (IsHost()) {
            ShowTotalUsers();
        }
    } else if (record->dwPlayerType == DPPLAYERTYPE_GROUP) {
        OnDestroyGroup(record->dpId);
    }
}

void OnSetPlayerOrGroupName(const DeliveredRecord& received) {
    const auto record = received.Read<DPMSG_SETPLAYERORGROUPNAME>();
    if (!record || record->dwPlayerType != DPPLAYERTYPE_PLAYER) {
        return;
    }
    const std::optional<std::string_view> newName = received.Text(record->dpnName.lpszShortNameA);
    if (!newName) {
        return;
    }
    PlayerNode* node = FindPlayerNode(record->dpId);
    if (node && node == localPlayer.get()) {
        CopyText(node->name, *newName);
    } else {
        if (!node) {
            // Never listed here: the session's name table gives the name to write.
            node = FindOrFetchPlayer(record->dpId);
        }
        if (node) {
            AppendChatLine(ComposeRenameLine(FieldText(node->name), *newName), kNoticeEntry);
            CopyText(node->name, *newName);
        }
    }
    RefillUsersList();
}

void OnChat(const DeliveredRecord& received) {
    const auto record = received.Read<DPMSG_CHAT>();
    if (!record) {
        return;
    }
    if (IsHost()) {
        const bool addressedHere = record->idToGroup == 0 ||
                                   record->idToGroup == CurrentChannelId() ||
                                   record->idToPlayer == LocalPlayerId();
        if (!addressedHere) {
            return;
        }
    }
    const std::optional<std::string_view> text = received.ChatLine(*record);
    if (!text) {
        return;
    }
    PlayerNode* sender = FindOrFetchPlayer(record->idFromPlayer);
    if (!sender) {
        return;
    }
    AppendChatLine(ComposeChatLine(FieldText(sender->name), *text),
                   PlayerEntryKind(record->idFromPlayer));
}

}  // namespace

void ProcessIncoming() {
    if (!directPlay) {
        return;
    }
    DPID from = 0;
    DPID to = 0;
    const HRESULT hr =
        directPlay->Receive(&from, &to, DPRECEIVE_ALL, receiveBuffer, &receiveBufferSize);
    if (hr == DPERR_BUFFERTOOSMALL) {
        // The message stays queued; the next call receives it into the larger block.
        std::free(receiveBuffer);
        receiveBuffer = receiveBufferSize > 0 ? std::malloc(receiveBufferSize) : nullptr;
        return;
    }
    if (FAILED(hr) || from != DPID_SYSMSG || !receiveBuffer) {
        return;
    }
    const DeliveredRecord received(receiveBuffer, receiveBufferSize);
    const auto header = received.Read<DPMSG_GENERIC>();
    if (!header) {
        return;
    }
    switch (header->dwType) {
        case DPSYS_ADDPLAYERTOGROUP:
            OnAddPlayerToGroup(received);
            break;
        case DPSYS_DELETEPLAYERFROMGROUP:
            OnDeletePlayerFromGroup(received);
            break;
        case DPSYS_CREATEPLAYERORGROUP:
            OnCreatePlayerOrGroup(received);
            break;
        case DPSYS_DESTROYPLAYERORGROUP:
            OnDestroyPlayerOrGroup(received);
            break;
        case DPSYS_SETPLAYERORGROUPNAME:
            OnSetPlayerOrGroupName(received);
            break;
        case DPSYS_CHAT:
            OnChat(received);
            break;
        case DPSYS_SESSIONLOST:
            MessageBoxA(mainWindow, "Host has disconnected!", "Uh Oh!", MB_ICONERROR | MB_OK);
            break;
        default:
            break;
    }
}

void ShowTotalUsers() {
    if (!directPlay) {
        return;
    }
    int players = 0;
    if (FAILED(directPlay->EnumPlayers(nullptr, CountPlayer, &players, 0))) {
        return;  // no count to show; the field keeps its last one
    }
    std::snprintf(textBuffer.data(), textBuffer.size(), "%i", players);
    SendDlgItemMessageA(mainWindow, kTotalUsersField, WM_SETTEXT, 0,
                        reinterpret_cast<LPARAM>(textBuffer.data()));
}

void RefillUsersList() {
    enumIndex = 0;
    SendDlgItemMessageA(mainWindow, kUsersList, LB_RESETCONTENT, 0, 0);
    if (!directPlay) {
        return;
    }
    if (SendDlgItemMessageA(mainWindow, kShowAllUsersBox, BM_GETCHECK, 0, 0) != 0) {
        directPlay->EnumPlayers(nullptr, AddUserEntry, nullptr, 0);
        return;
    }
    const DPID current = CurrentChannelId();
    if (current != 0) {
        directPlay->EnumGroupPlayers(current, nullptr, AddUserEntry, nullptr, 0);
    }
}
