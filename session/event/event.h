// What happens in a session, as the service hands it to a program: one typed event per system
// message the platform-shaped object delivers. Plain values: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/session_interface.h"

namespace parlix::session {

namespace event {
struct PlayerCreated {
    DPID player;
    std::string name;
    DWORD flags;           // DPPLAYER_SERVERPLAYER for the host's own
    DWORD currentPlayers;  // the session's count once this one is in
};
struct PlayerDestroyed {
    DPID player;
};
struct GroupCreated {
    DPID group;
    std::string name;
    DWORD currentPlayers;  // the session's player count when the group came
};
struct GroupDestroyed {
    DPID group;
};
struct PlayerAdded {
    DPID group;
    DPID player;
};
struct PlayerRemoved {
    DPID group;
    DPID player;
};
struct PlayerRenamed {
    DPID player;
    std::string name;
};
// Our host renames players only; a host that renames a group is still reported faithfully.
struct GroupRenamed {
    DPID group;
    std::string name;
};
struct Chat {
    DPID from;
    DPID group;   // the channel it was said in, or 0
    DPID player;  // the player it was addressed to alone, or 0 (a channel's or everyone's line)
    DPID to;      // the local player it was delivered to
    std::string text;
};
// The session is gone; `reason` says why in words (empty when nothing more is known).
struct SessionLost {
    std::string reason;
};
// The link to the host dropped and the service is coming back by itself: the session, its
// players and the requests waiting go on; what is sent meanwhile is kept (bounded) and delivered
// after the link is back. `reason` is what ended the connection, in words.
struct LinkLost {
    std::string reason;
};
// The link is back: `gap` since it was lost, and the frames each side sent again (this side's
// that the host had missed, the host's that this side had missed).
struct LinkResumed {
    std::uint64_t gapMs = 0;
    std::uint64_t framesSentAgain = 0;
    std::uint64_t framesReceivedAgain = 0;
};
}  // namespace event

using Event = std::variant<event::PlayerCreated, event::PlayerDestroyed, event::GroupCreated,
                           event::GroupDestroyed, event::PlayerAdded, event::PlayerRemoved,
                           event::PlayerRenamed, event::GroupRenamed, event::Chat,
                           event::SessionLost, event::LinkLost, event::LinkResumed>;

// An event as the local queue holds it, with the local player it was delivered to: a chat
// line's addressee among this object's players, for every other event this object's first
// player when it was queued (0 before it had one). The platform's Receive reports it as the
// "to" id.
struct Delivery {
    Event event;
    DPID to = 0;
};

}  // namespace parlix::session
