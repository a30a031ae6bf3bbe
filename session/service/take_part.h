// How everyone who is not the desktop core enters a session (parlix-cli, the benchmark's
// participants, the test peer): the programs' start-up on the typed face, written once, so that
// they all find, host and join alike, and a failure names the step it stopped at. The desktop
// programs keep their own sequence in the core. Same thread rule as Service: the caller's thread.
#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "session/service/service.h"

namespace parlix::session {

// Where start-up left the participant.
struct Participation {
    OpenSession session;
    DPID player = 0;
    DPID channel = 0;  // the channel it entered; 0 when the session lists none
};

enum class StartStep {
    Open,         // Host or Join
    RootChannel,  // the host's root channel
    Player,       // the participant's player
    Channel,      // the player into the first channel the session lists
};

struct StartFailure {
    StartStep step;
    Error error;
    std::string channel;  // with StartStep::Channel: the name of the channel that refused it
};

using StartResult = std::variant<Participation, StartFailure>;

// The application's sessions that take joiners, as one search finds them, each once; `found`
// sees only those and ends the search by returning false.
std::vector<FoundSession> FindJoinableSessions(Service& service, std::chrono::milliseconds timeout,
                                               const Service::FoundCallback& found = {});

// As the host program does, for up to `maxPlayers` players (the host's own included): Host, the
// root channel, the player, the player into the root channel.
StartResult HostAndEnter(Service& service, std::string playerName, DWORD maxPlayers);

// Join, the player, the player into the first channel the session lists (none when it lists
// none). `session` is one this service's last search found.
StartResult JoinAndEnter(Service& service, const FoundSession& session, std::string playerName);

}  // namespace parlix::session
