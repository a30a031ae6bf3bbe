#include "tools/system_message_event.h"

namespace parlix::cli {

namespace {

// The event about a player or a group, chosen by the record's player type; null for any other.
Event PlayerOrGroupEvent(DWORD playerType, const char* playerEvent, const char* groupEvent, DPID id,
                         const std::string* name) {
    const bool player = playerType == DPPLAYERTYPE_PLAYER;
    if (!player && playerType != DPPLAYERTYPE_GROUP) {
        return nullptr;
    }
    Event event = MakeEvent(player ? playerEvent : groupEvent);
    event[player ? "player" : "group"] = id;
    if (name != nullptr) {
        event["name"] = *name;
    }
    return event;
}

}  // namespace

Event SystemMessageEvent(const DeliveredRecord& delivered, const PlayerNameLookup& playerName) {
    const std::optional<DPMSG_GENERIC> generic = delivered.Read<DPMSG_GENERIC>();
    if (!generic) {
        return nullptr;
    }
    switch (generic->dwType) {
        case DPSYS_CREATEPLAYERORGROUP: {
            const auto record = delivered.Read<DPMSG_CREATEPLAYERORGROUP>();
            if (!record) {
                return nullptr;
            }
            const std::optional<std::string> name = delivered.Text(record->dpnName.lpszShortNameA);
            if (!name) {
                return nullptr;
            }
            return PlayerOrGroupEvent(record->dwPlayerType, "player_created", "group_created",
                                      record->dpId, &*name);
        }
        case DPSYS_DESTROYPLAYERORGROUP: {
            const auto record = delivered.Read<DPMSG_DESTROYPLAYERORGROUP>();
            if (!record) {
                return nullptr;
            }
            return PlayerOrGroupEvent(record->dwPlayerType, "player_destroyed", "group_destroyed",
                                      record->dpId, nullptr);
        }
        case DPSYS_ADDPLAYERTOGROUP:
        case DPSYS_DELETEPLAYERFROMGROUP: {
            const auto record = delivered.Read<DPMSG_ADDPLAYERTOGROUP>();
            if (!record) {
                return nullptr;
            }
            Event event =
                MakeEvent(generic->dwType == DPSYS_ADDPLAYERTOGROUP ? "added_to_group"
                                                                    : "removed_from_group");
            event["player"] = record->dpIdPlayer;
            event["group"] = record->dpIdGroup;
            return event;
        }
        case DPSYS_SETPLAYERORGROUPNAME: {
            const auto record = delivered.Read<DPMSG_SETPLAYERORGROUPNAME>();
            if (!record) {
                return nullptr;
            }
            const std::optional<std::string> name = delivered.Text(record->dpnName.lpszShortNameA);
            if (!name) {
                return nullptr;
            }
            return PlayerOrGroupEvent(record->dwPlayerType, "renamed", "group_renamed",
                                      record->dpId, &*name);
        }
        case DPSYS_SESSIONLOST:
            return MakeEvent("session_lost");
        case DPSYS_CHAT: {
            const auto record = delivered.Read<DPMSG_CHAT>();
            if (!record) {
                return nullptr;
            }
            const auto chat = delivered.ReadAt<DPCHAT>(record->lpChat);
            if (!chat) {
                return nullptr;
            }
            const std::optional<std::string> text = delivered.Text(chat->lpszMessageA);
            if (!text) {
                return nullptr;
            }
            Event event = MakeEvent("chat");
            event["from"] = record->idFromPlayer;
            const std::optional<std::string> fromName = playerName(record->idFromPlayer);
            event["from_name"] = fromName ? Event(*fromName) : Event(nullptr);
            event["to_group"] = record->idToGroup;
            event["to_player"] = record->idToPlayer;
            event["text"] = *text;
            return event;
        }
        default:
            return nullptr;
    }
}

}  // namespace parlix::cli
