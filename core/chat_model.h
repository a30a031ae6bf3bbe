// The chat model every participant keeps: the roster of players, the channel table, the chat log,
// the enumeration counters and one scratch text. The state itself is declared in core_state.h;
// this header holds its shapes and the operations on it. Program thread only.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "core/application_identity.h"
#include "core/core_state.h"
#include "core/session_interface.h"
#include "core/text_field.h"
#include "core/window.h"

using parlix::kMaxChannels;
inline constexpr int kChatLogLimit = 27;

// Control ids of the lists the model fills.
inline constexpr int kUsersList = 1000;
inline constexpr int kChannelList = 1001;
inline constexpr int kChatLogList = 1030;

// One player known to this participant. Nodes are allocated one by one; each owns its successor,
// so the head owns the whole list.
struct PlayerNode {
    DPID id = 0;
    // Used only in the local player's node, where both name pointers designate `name`.
    // Elsewhere a plain copy of the received record whose pointers are never followed.
    DPNAME dpName{};
    TextField name{};
    std::unique_ptr<PlayerNode> next;
    PlayerNode* prev = nullptr;
};

// Roster operations.
PlayerNode* FindPlayerNode(DPID id);
// Links a new node after the tail (it becomes the head of an empty Roster). The copied record's
// name pointers designate the node's own `name`. Null when no node can be allocated.
PlayerNode* AppendPlayerNode(DPID id, const DPNAME& dpName, std::string_view shortName);
void RemovePlayerNode(PlayerNode* node);  // never the head; the head is left in place
void FreeRoster();

// Channel table operations. A stored record's name pointers designate its entry's own name, also
// after RemoveChannelAt has moved it.
bool AppendChannel(DPID id, const DPNAME& dpName, std::string_view shortName);
std::optional<int> FindChannelById(DPID id);  // entries below channelCount only
void RemoveChannelAt(int index);              // an index not in use changes nothing

// The short name of a record; empty when its pointer is null. Reads at most kTextFieldSize bytes
// of it, which is all that any field keeps.
std::string_view ShortNameOf(const DPNAME* dpName);

// Enumeration callbacks for EnumGroups and EnumPlayers / EnumGroupPlayers.
BOOL AddChannelEntry(DPID dpId, DWORD dwPlayerType, const DPNAME* lpName, DWORD dwFlags,
                     void* lpContext);
BOOL AddUserEntry(DPID dpId, DWORD dwPlayerType, const DPNAME* lpName, DWORD dwFlags,
                  void* lpContext);

// The one way a line enters the chat log: at most kChatLogLimit lines, the newest. `kind` is the
// entry's item data (kPlainEntry, kNoticeEntry, kHostPlayerEntry), which the window draws by.
void AppendChatLine(std::string_view text, LPARAM kind = kPlainEntry);

// The kind of entry for a player's line or name: kHostPlayerEntry when the session's name table
// flags it as the host's player (never by its name), kPlainEntry otherwise.
LPARAM PlayerEntryKind(DPID id);

// Composed lines, built in textBuffer; each returns the composed text.
std::string_view ComposeChatLine(std::string_view sender, std::string_view message);
std::string_view ComposeJoinLine(std::string_view player, std::string_view channel);
std::string_view ComposeLeaveLine(std::string_view player, std::string_view channel);
std::string_view ComposeRenameLine(std::string_view oldName, std::string_view newName);
