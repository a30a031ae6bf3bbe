#include "session/participant_limits.h"

#include "session/name_table.h"
#include "session/utf8.h"
#include "session/wire.h"

namespace parlix::session {

// The limits a program checks against are the ones the service enforces.
static_assert(kMaxTextBytes == wire::kMaxText);
static_assert(kMaxSessionPlayers == kMaxTablePlayers);

}  // namespace parlix::session
