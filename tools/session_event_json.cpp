/*
 * Maps each kind of session event to a JSON object by visiting the variant with one overload per
 * kind. The overloads share three small builders for the common shapes (an id with a name, an id
 * alone, a player with a group) and build the rest field by field. Nothing is kept between calls.
 */
#include "tools/session_event_json.h"

#include <variant>

namespace parlix::cli {
namespace {

namespace event = session::event;

Event Named(const char* name, const char* idField, DPID id, const std::string& entryName) {
    Event json = MakeEvent(name);
    json[idField] = id;
    json["name"] = entryName;
    return json;
}

Event About(const char* name, const char* idField, DPID id) {
    Event json = MakeEvent(name);
    json[idField] = id;
    return json;
}

// Both ids have the same type, so swapped arguments would compile unnoticed: the group comes first
// here, although "player" is written first.
Event Membership(const char* name, DPID group, DPID player) {
    Event json = MakeEvent(name);
    json["player"] = player;
    json["group"] = group;
    return json;
}

// One overload per kind of event and none for "any": a new kind fails to compile here until it
// has its JSON.
struct ToJson {
    // Only a reference, which suffices because the visitor lives no longer than the visit in
    // SessionEventJson.
    const PlayerNameLookup& playerName;

    Event operator()(const event::PlayerCreated& e) const {
        return Named("player_created", "player", e.player, e.name);
    }
    Event operator()(const event::GroupCreated& e) const {
        return Named("group_created", "group", e.group, e.name);
    }
    Event operator()(const event::PlayerDestroyed& e) const {
        return About("player_destroyed", "player", e.player);
    }
    Event operator()(const event::GroupDestroyed& e) const {
        return About("group_destroyed", "group", e.group);
    }
    Event operator()(const event::PlayerAdded& e) const {
        return Membership("added_to_group", e.group, e.player);
    }
    Event operator()(const event::PlayerRemoved& e) const {
        return Membership("removed_from_group", e.group, e.player);
    }
    Event operator()(const event::PlayerRenamed& e) const {
        return Named("renamed", "player", e.player, e.name);
    }
    Event operator()(const event::GroupRenamed& e) const {
        return Named("group_renamed", "group", e.group, e.name);
    }
    Event operator()(const event::Chat& e) const {
        Event json = MakeEvent("chat");
        json["from"] = e.from;
        // The event carries only the sender's id. When the lookup has no name for it, "from_name"
        // is written as null rather than left out, so the field is present in every chat event.
        const std::optional<std::string> fromName = playerName(e.from);
        json["from_name"] = fromName ? Event(*fromName) : Event(nullptr);
        json["to_group"] = e.group;
        json["to_player"] = e.player;
        json["text"] = e.text;
        return json;
    }
    Event operator()(const event::SessionLost& e) const {
        Event json = MakeEvent("session_lost");
        // "reason" is left out when there are no words for it, so readers must treat it as
        // optional here; link_lost writes it even when empty.
        if (!e.reason.empty()) {
            json["reason"] = e.reason;
        }
        return json;
    }
    Event operator()(const event::LinkLost& e) const {
        Event json = MakeEvent("link_lost");
        json["reason"] = e.reason;
        return json;
    }
    Event operator()(const event::LinkResumed& e) const {
        Event json = MakeEvent("link_resumed");
        json["gap_ms"] = e.gapMs;
        json["sent_again"] = e.framesSentAgain;
        json["received_again"] = e.framesReceivedAgain;
        return json;
    }
};

}  // namespace

Event SessionEventJson(const session::Event& happened, const PlayerNameLookup& playerName) {
    return std::visit(ToJson{playerName}, happened);
}

}  // namespace parlix::cli
