#include "core/chat_model.h"

#include <cstring>
#include <new>

#include "core/core_state.h"
#include "core/session_events.h"

namespace {

// A copied name record keeps its size and flags; its name pointers designate the text stored
// beside it, so that no copy ever holds a pointer into a buffer that is gone.
DPNAME CopyNameRecord(const DPNAME& record, TextField& storedName) {
    DPNAME copy = record;
    // Both pointers get the short name's storage, so a separate long name in the source record is
    // dropped, and a null pointer in the source becomes non-null here.
    copy.lpszShortNameA = storedName.data();
    copy.lpszLongNameA = storedName.data();
    return copy;
}

PlayerNode* Tail() {
    PlayerNode* node = localPlayer.get();
    while (node && node->next) {
        node = node->next.get();
    }
    return node;
}

// Writes the channel at index, from the name record and the short name.
void StoreChannel(int index, DPID id, const DPNAME& dpName, std::string_view shortName) {
    // There is no range check here: both callers have already established that index lies in 0 ..
    // kMaxChannels-1.
    const auto at = static_cast<std::size_t>(index);
    CopyText(channelNames[at], shortName);
    channelNameRecords[at] = CopyNameRecord(dpName, channelNames[at]);
    channelIds[at] = id;
}

}  // namespace

// The result does not own the node and dangles once RemovePlayerNode or FreeRoster has freed it.
PlayerNode* FindPlayerNode(DPID id) {
    for (PlayerNode* node = localPlayer.get(); node; node = node->next.get()) {
        if (node->id == id) {
            return node;
        }
    }
    return nullptr;
}

// Duplicate ids are not checked here; AddUserEntry looks the id up first.
PlayerNode* AppendPlayerNode(DPID id, const DPNAME& dpName, std::string_view shortName) {
    std::unique_ptr<PlayerNode> node(new (std::nothrow) PlayerNode);
    if (!node) {
        return nullptr;
    }
    node->id = id;
    CopyText(node->name, shortName);
    // The pointers set here stay valid after the moves below, because moving the unique_ptr leaves
    // the node at its heap address.
    node->dpName = CopyNameRecord(dpName, node->name);
    PlayerNode* tail = Tail();
    // A null prev marks the head, which is how RemovePlayerNode recognises the node it must keep.
    node->prev = tail;
    // Taken before the move, which leaves node null.
    PlayerNode* added = node.get();
    if (tail) {
        tail->next = std::move(node);
    } else {
        localPlayer = std::move(node);
    }
    return added;
}

void RemovePlayerNode(PlayerNode* node) {
    if (!node || !node->prev) {
        return;  // the head stays until FreeRoster
    }
    // The successor's back link must be redirected while the node still exists; its prev would
    // otherwise point at freed memory.
    if (node->next) {
        node->next->prev = node->prev;
    }
    // Taking the predecessor's link frees the node once its successor has been moved out.
    node->prev->next = std::move(node->next);
}

void FreeRoster() {
    // Frees from the head along next, one node at a time, so that a long list never recurses.
    std::unique_ptr<PlayerNode> node = std::move(localPlayer);
    while (node) {
        node = std::move(node->next);
    }
}

bool AppendChannel(DPID id, const DPNAME& dpName, std::string_view shortName) {
    if (channelCount >= kMaxChannels || channelCount < 0) {
        return false;
    }
    StoreChannel(channelCount, id, dpName, shortName);
    const auto at = static_cast<std::size_t>(channelCount);
    ++channelCount;
    // The list gets the stored, possibly clipped name, so text read back from a selected entry
    // matches channelNames when a channel is looked up by name.
    SendDlgItemMessageA(mainWindow, kChannelList, LB_ADDSTRING, 0,
                        reinterpret_cast<LPARAM>(channelNames[at].data()));
    return true;
}

std::optional<int> FindChannelById(DPID id) {
    // The bound matters: slots past channelCount can still hold ids of removed channels.
    for (int index = 0; index < channelCount; ++index) {
        if (channelIds[static_cast<std::size_t>(index)] == id) {
            return index;
        }
    }
    return std::nullopt;
}

void RemoveChannelAt(int index) {
    if (index < 0 || index >= channelCount) {
        return;
    }
    // Lowering the count first keeps at + 1 within the old entries. With 4 channels, removing
    // index 1 makes the count 3, then moves 2 to 1 and 3 to 2. The list box and currentChannel are
    // not touched here.
    --channelCount;
    for (int to = index; to < channelCount; ++to) {
        const auto at = static_cast<std::size_t>(to);
        channelIds[at] = channelIds[at + 1];
        channelNames[at] = channelNames[at + 1];
        // A plain assignment would leave the moved record pointing at the name in slot at + 1,
        // which the next pass overwrites.
        channelNameRecords[at] = CopyNameRecord(channelNameRecords[at + 1], channelNames[at]);
    }
}

std::string_view ShortNameOf(const DPNAME* dpName) {
    if (!dpName || !dpName->lpszShortNameA) {
        return std::string_view("");  // never a null data pointer: copies pass it to memmove
    }
    // One byte past the capacity is enough for every field to clip at a character boundary.
    const char* text = dpName->lpszShortNameA;
    // The view refers to the record's own text, so it is valid only as long as that buffer, and it
    // may end without a terminator.
    return std::string_view(text, strnlen(text, kTextFieldSize));
}

BOOL AddChannelEntry(DPID dpId, DWORD /*dwPlayerType*/, const DPNAME* lpName, DWORD /*dwFlags*/,
                     void* /*lpContext*/) {
    if (enumIndex < 0 || enumIndex >= kMaxChannels) {
        return TRUE;  // a full table: the group is neither listed nor stored
    }
    // A group without a name record still takes a slot, with a zeroed record and an empty name.
    const DPNAME record = lpName ? *lpName : DPNAME{};
    StoreChannel(enumIndex, dpId, record, ShortNameOf(lpName));
    SendDlgItemMessageA(
        mainWindow, kChannelList, LB_ADDSTRING, 0,
        reinterpret_cast<LPARAM>(channelNames[static_cast<std::size_t>(enumIndex)].data()));
    ++enumIndex;
    // Starting from enumIndex 0, three groups fill slots 0 to 2 and leave channelCount at 3,
    // overwriting what those slots held.
    channelCount = enumIndex;
    return TRUE;
}

BOOL AddUserEntry(DPID dpId, DWORD /*dwPlayerType*/, const DPNAME* lpName, DWORD /*dwFlags*/,
                  void* /*lpContext*/) {
    const std::string_view shortName = ShortNameOf(lpName);
    if (!FindPlayerNode(dpId)) {
        AppendPlayerNode(dpId, lpName ? *lpName : DPNAME{}, shortName);
    }
    TextField listed{};
    CopyText(listed, shortName);
    const LRESULT row = SendDlgItemMessageA(mainWindow, kUsersList, LB_ADDSTRING, 0,
                                            reinterpret_cast<LPARAM>(listed.data()));
    // A sorted list: the entry's kind goes to the row it was put in.
    const LPARAM kind = PlayerEntryKind(dpId);
    if (row >= 0 && kind != kPlainEntry) {
        SendDlgItemMessageA(mainWindow, kUsersList, LB_SETITEMDATA, static_cast<WPARAM>(row), kind);
    }
    ++enumIndex;
    listedUserCount = enumIndex;
    return TRUE;
}

LPARAM PlayerEntryKind(DPID id) {
    DWORD flags = 0;
    if (!directPlay || id == 0 || FAILED(directPlay->GetPlayerFlags(id, &flags))) {
        return kPlainEntry;
    }
    return (flags & DPPLAYER_SERVERPLAYER) != 0 ? kHostPlayerEntry : kPlainEntry;
}

void AppendChatLine(std::string_view text, LPARAM kind) {
    TextField line{};
    CopyText(line, text);
    auto add = [&] {
        const LRESULT row = SendDlgItemMessageA(mainWindow, kChatLogList, LB_ADDSTRING, 0,
                                                reinterpret_cast<LPARAM>(line.data()));
        if (row >= 0 && kind != kPlainEntry) {
            SendDlgItemMessageA(mainWindow, kChatLogList, LB_SETITEMDATA, static_cast<WPARAM>(row),
                                kind);
        }
    };
    if (chatLineCount > kChatLogLimit - 1) {
        SendDlgItemMessageA(mainWindow, kChatLogList, LB_DELETESTRING, 0, 0);
        add();
        return;
    }
    add();
    ++chatLineCount;
    SendDlgItemMessageA(mainWindow, kChatLogList, LB_SETCURSEL, static_cast<WPARAM>(chatLineCount),
                        0);
}

std::string_view ComposeChatLine(std::string_view sender, std::string_view message) {
    // The returned view points into textBuffer, so it must be used before another line is composed
    // or an edit line is read into that buffer.
    ComposeText(textBuffer, {sender, ": ", message});
    return FieldText(textBuffer);
}

std::string_view ComposeJoinLine(std::string_view player, std::string_view channel) {
    ComposeText(textBuffer, {"-----", player, " has joined ", channel, "-----"});
    return FieldText(textBuffer);
}

std::string_view ComposeLeaveLine(std::string_view player, std::string_view channel) {
    ComposeText(textBuffer, {"-----", player, " has left ", channel, "-----"});
    return FieldText(textBuffer);
}

std::string_view ComposeRenameLine(std::string_view oldName, std::string_view newName) {
    ComposeText(textBuffer, {"-----", oldName, " is now known as ", newName, "-----"});
    return FieldText(textBuffer);
}
