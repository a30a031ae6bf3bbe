// The steps both programs' session set-up share once their session is open: the local player,
// the channels, the first channel. Program thread only, before the main window exists.
#pragma once

#include <string_view>

#include "core/session_interface.h"

// Makes localPlayer the roster's head, named name, and creates its player in the session.
// Returns the session's result.
HRESULT CreateLocalPlayer(std::string_view name);

// Records the session's channels from entry 0 on and puts the local player into the first.
void EnterFirstChannel();

// Reports a failed set-up step in a box without owner (the main window does not exist yet) and
// leaves the session, so that it keeps no participant that will never take part.
void FailSessionSetUp(const char* text);
