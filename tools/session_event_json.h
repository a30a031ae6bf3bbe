// Turns one event of the session service into parlix-cli's JSON event. Pure: the only thing it
// asks of the session is a player's name, through the lookup it is handed. One thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "session/service/service.h"
#include "tools/event_writer.h"

namespace parlix::cli {

using PlayerNameLookup = std::function<std::optional<std::string>(DPID)>;

Event SessionEventJson(const session::Event& happened, const PlayerNameLookup& playerName);

}  // namespace parlix::cli
