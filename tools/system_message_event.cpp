/*
 * Reads the common header of a received message to learn its type, then reads the same bytes again
 * as the record that type calls for and copies the fields into an event. Creation, renaming and
 * destruction share one path, where the record's player type picks both the event's name and the
 * key its id goes under. Each read and each text lookup can come back empty, and the result is
 * then a null event, so a caller must test for null before using it. Nothing is kept between
 * calls.
 */
#include "tools/system_message_event.h"

namespace parlix::cli {

namespace {

// The event about a player or a group, chosen by the record's player type; null for any other.
Event PlayerOrGroupEvent(DWORD playerType, const char* playerEvent, const char* groupEvent, DPID id,
                         std::optional<std::string_view> name) {
    const bool player = playerType == DPPLAYERTYPE_PLAYER;
    if (!player && playerType != DPPLAYERTYPE_GROUP) {
        return nullptr;
    }
    Event event = MakeEvent(player ? playerEvent : groupEvent);
    // The key follows the same choice as the event's name: a destroyed group with id 7 gives
    // "group_destroyed" with "group": 7 and no "player" key.
    event[player ? "player" : "group"] = id;
    if (name) {
        event["name"] = std::string(*name);
    }
    return event;
}

// The event of a record that names a player or a group (its creation, its renaming).
template <typename Record>
Event NamedEvent(const records::DeliveredRecord& delivered, const char* playerEvent,
                 const char* groupEvent) {
    const auto record = delivered.Read<Record>();
    if (!record) {
        return nullptr;
    }
    // The name pointer is resolved through the delivered record rather than dereferenced here; a
    // name that can't be resolved drops the whole event, not just its "name".
    const std::optional<std::string_view> name = delivered.Text(record->dpnName.lpszShortNameA);
    if (!name) {
        return nullptr;
    }
    return PlayerOrGroupEvent(record->dwPlayerType, playerEvent, groupEvent, record->dpId, name);
}

}  // namespace

Event SystemMessageEvent(const records::DeliveredRecord& delivered,
                         const PlayerNameLookup& playerName) {
    const std::optional<DPMSG_GENERIC> generic = delivered.Read<DPMSG_GENERIC>();
    if (!generic) {
        return nullptr;
    }
    switch (generic->dwType) {
        case DPSYS_CREATEPLAYERORGROUP:
            return NamedEvent<DPMSG_CREATEPLAYERORGROUP>(delivered, "player_created",
                                                         "group_created");
        case DPSYS_DESTROYPLAYERORGROUP: {
            const auto record = delivered.Read<DPMSG_DESTROYPLAYERORGROUP>();
            if (!record) {
                return nullptr;
            }
            // No name is passed on, so the event identifies what was destroyed by id alone.
            return PlayerOrGroupEvent(record->dwPlayerType, "player_destroyed", "group_destroyed",
                                      record->dpId, std::nullopt);
        }
        case DPSYS_ADDPLAYERTOGROUP:
        case DPSYS_DELETEPLAYERFROMGROUP: {
            // Both types share this record layout, so the header's type alone decides between
            // "added_to_group" and "removed_from_group".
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
        case DPSYS_SETPLAYERORGROUPNAME:
            return NamedEvent<DPMSG_SETPLAYERORGROUPNAME>(delivered, "renamed", "group_renamed");
        case DPSYS_SESSIONLOST:
            return MakeEvent("session_lost");
        case DPSYS_CHAT: {
            const auto record = delivered.Read<DPMSG_CHAT>();
            if (!record) {
                return nullptr;
            }
            const std::optional<std::string_view> text = delivered.ChatLine(*record);
            if (!text) {
                return nullptr;
            }
            Event event = MakeEvent("chat");
            event["from"] = record->idFromPlayer;
            const std::optional<std::string> fromName = playerName(record->idFromPlayer);
            // A sender the lookup can't name still yields a chat event: "from_name" is present but
            // null, and "from" still carries the id.
            event["from_name"] = fromName ? Event(*fromName) : Event(nullptr);
            event["to_group"] = record->idToGroup;
            event["to_player"] = record->idToPlayer;
            event["text"] = std::string(*text);
            return event;
        }
        default:
            return nullptr;
    }
}

}  // namespace parlix::cli
