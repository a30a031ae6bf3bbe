// The client program: finding the host's session and joining it, and its dialog template, as the
// pieces start-up reaches through programRole. Program thread only.
#pragma once

#include "core/program_role.h"
#include "core/session_interface.h"
#include "core/window.h"

namespace client {

inline constexpr DWORD kSearchTimeout = 5000;  // milliseconds

// Searches for a session of the application, joins the first one found, creates the player
// "Newbie" and puts it into channel 0. Despite its name it is the whole session set-up, from the
// connection to the first channel.
bool InitDirectPlay();

extern const ProgramRole kRole;
// The client's module: its template "PARLIX".
extern const ProgramModule kModule;

}  // namespace client
