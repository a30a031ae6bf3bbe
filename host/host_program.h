// The host program: its session set-up, its channel administration and its dialog template, as
// the pieces start-up and the main window reach through programRole. Program thread only.
#pragma once

#include "core/program_role.h"
#include "core/session_interface.h"
#include "core/window.h"

namespace host {

// Opens a new session, creates the root channel and the host's player, and puts the player into it.
// Despite its name it is the whole session set-up, from the connection to the first channel.
bool InitDirectPlay();

// Global Message, Delete Channel and Add Channel; false for any other control id.
bool HandleHostCommand(HWND dialog, int controlId);

extern const ProgramRole kRole;
// The host's module: its template "PARLIX".
extern const ProgramModule kModule;

}  // namespace host
