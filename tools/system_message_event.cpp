#include "tools/system_message_event.h"

namespace parlix::cli {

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
            if (record->dwPlayerType == DPPLAYERTYPE_PLAYER) {
                Event event = MakeEvent("player_created");
                event["player"] = record->dpId;
                event["name"] = *name;
                return event;
            }
            if (record->dwPlayerType == DPPLAYERTYPE_GROUP) {
                Event event = MakeEvent("group_created");
                event["group"] = record->dpId;
                event["name"] = *name;
                return event;
            }
            return nullptr;
        }
        case DPSYS_DESTROYPLAYERORGROUP: {
            const auto record = delivered.Read<DPMSG_DESTROYPLAYERORGROUP>();
            if (!record) {
                return nullptr;
            }
            if (record->dwPlayerType == DPPLAYERTYPE_PLAYER) {
                Event event = MakeEvent("player_destroyed");
                event["player"] = record->dpId;
                return event;
            }
            if (record->dwPlayerType == DPPLAYERTYPE_GROUP) {
                Event event = MakeEvent("group_destroyed");
                event["group"] = record->dpId;
                return event;
            }
            return nullptr;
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
            if (record->dwPlayerType == DPPLAYERTYPE_PLAYER) {
                Event event = MakeEvent("renamed");
                event["player"] = record->dpId;
                event["name"] = *name;
                return event;
            }
            if (record->dwPlayerType == DPPLAYERTYPE_GROUP) {
                Event event = MakeEvent("group_renamed");
                event["group"] = record->dpId;
                event["name"] = *name;
                return event;
            }
            return nullptr;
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
