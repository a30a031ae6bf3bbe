// Turns one system message, as received, into parlix-cli's JSON event. Pure: the only thing it
// asks of the session is a player's name, through the lookup it is handed. One thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "records/delivered_record.h"
#include "tools/event_writer.h"

namespace parlix::cli {

using PlayerNameLookup = std::function<std::optional<std::string>(DPID)>;

// Null for message types this chat does not use and for records that do not hold what their
// type promises.
Event SystemMessageEvent(const records::DeliveredRecord& delivered,
                         const PlayerNameLookup& playerName);

}  // namespace parlix::cli
