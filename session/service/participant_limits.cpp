#include "session/service/participant_limits.h"

#include "session/table/name_table.h"
#include "session/text/utf8.h"
#include "session/wire/wire.h"

namespace parlix::session {

// The limits a program checks against are the ones the service enforces.
static_assert(kMaxTextBytes == wire::kMaxText);
static_assert(kMaxSessionPlayers == kMaxTablePlayers);

}  // namespace parlix::session
