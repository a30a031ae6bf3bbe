// The session event dispatcher: takes one waiting message from the session and applies it to the
// chat model and the window's lists. Program thread only.
//
// A record is read in place; one that is shorter than its type's record, or whose inner pointers
// lead outside the delivered bytes or to a text without terminator, is dropped unhandled.
#pragma once

#include <cstdint>

#include "core/core_state.h"
#include "core/session_interface.h"

inline constexpr int kTotalUsersField = 1011;

void ProcessIncoming();

// Host: writes the number of players in the session (counted by enumerating them) into the
// total-users field. When the enumeration fails the field keeps its text.
void ShowTotalUsers();

// Refills the users list by the Show All Users box: every player while it is checked, the current
// channel's players otherwise (nobody while no channel is known). Sets enumIndex to 0 first.
void RefillUsersList();
