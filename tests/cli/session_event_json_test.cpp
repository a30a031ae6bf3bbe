// parlix-cli's event lines are what scripts parse: each kind of session event gives one JSON
// object with these names, in this order, and a chat line names its sender when the session
// still knows it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tools/session_event_json.h"

namespace parlix::cli {
namespace {

namespace event = session::event;

// Compares the written text rather than parsed values, so a renamed key, a changed order or an
// added space fails just as a wrong value does.
TEST(SessionEventJson, EachKindOfEventWritesItsFieldsInOrder) {
    const std::map<DPID, std::string> known = {{2, "Admin"}};
    // Knows player 2 alone: the chat from 2 gets "Admin", while the one from 7 finds nothing and
    // must write null for from_name, with the key kept.
    const PlayerNameLookup lookup = [&known](DPID id) -> std::optional<std::string> {
        const auto it = known.find(id);
        return it == known.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // The events are filled by position, and that order is not the one in the JSON: PlayerAdded{1,
    // 3} is group 1 then player 3, yet the line gives the player first. Some values are left out
    // of the line, such as the 0 and 2 that end PlayerCreated and the 3 before the text in the
    // first Chat. A SessionLost without a reason drops the key altogether instead of writing an
    // empty one.
    const struct {
        session::Event event;
        const char* line;
    } cases[] = {
        {event::PlayerCreated{3, "Newbie", 0, 2},
         R"({"event":"player_created","player":3,"name":"Newbie"})"},
        {event::GroupCreated{4, "Room", 2}, R"({"event":"group_created","group":4,"name":"Room"})"},
        {event::PlayerDestroyed{3}, R"({"event":"player_destroyed","player":3})"},
        {event::GroupDestroyed{4}, R"({"event":"group_destroyed","group":4})"},
        {event::PlayerAdded{1, 3}, R"({"event":"added_to_group","player":3,"group":1})"},
        {event::PlayerRemoved{1, 3}, R"({"event":"removed_from_group","player":3,"group":1})"},
        {event::PlayerRenamed{3, "Bob"}, R"({"event":"renamed","player":3,"name":"Bob"})"},
        {event::GroupRenamed{4, "Hall"}, R"({"event":"group_renamed","group":4,"name":"Hall"})"},
        {event::Chat{2, 1, 0, 3, "hi"},
         R"({"event":"chat","from":2,"from_name":"Admin","to_group":1,"to_player":0,"text":"hi"})"},
        {event::Chat{7, 0, 3, 3, "psst"},
         R"({"event":"chat","from":7,"from_name":null,"to_group":0,"to_player":3,"text":"psst"})"},
        {event::SessionLost{}, R"({"event":"session_lost"})"},
        {event::SessionLost{"the link to the host was lost for 300 s"},
         R"({"event":"session_lost","reason":"the link to the host was lost for 300 s"})"},
        {event::LinkLost{"the host closed the connection"},
         R"({"event":"link_lost","reason":"the host closed the connection"})"},
        {event::LinkResumed{1250, 3, 14},
         R"({"event":"link_resumed","gap_ms":1250,"sent_again":3,"received_again":14})"},
    };
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
        EXPECT_EQ(SessionEventJson(c.event, lookup).dump(), c.line);
    }
}

}  // namespace
}  // namespace parlix::cli
