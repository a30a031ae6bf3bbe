// parlix-cli's main loop after hosting or joining: one thread sleeps in poll() on standard input
// and the service's wake-up descriptor, carries out each command line, and writes an event for
// every system message as soon as it is received.
#pragma once

#include "tools/event_writer.h"
#include "tools/session_participant.h"

namespace parlix::cli {

// Standard output could not be written (its reader went away).
inline constexpr int kExitOutputFailure = 5;

// Runs until the end of input or `quit`. Returns the exit code: kExitSessionLost when the session
// was lost before that, kExitNormal otherwise.
int RunParticipant(SessionParticipant& participant, EventWriter& writer, int inputDescriptor);

}  // namespace parlix::cli
