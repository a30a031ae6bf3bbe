// The client program: finding the host's session and joining it, and its dialog template, as the
// pieces start-up reaches through programRole. Program thread only.
#pragma once

#include "core/direct_play.h"
#include "core/program_role.h"
#include "core/window.h"

namespace client {

inline constexpr DWORD kSearchTimeout = 5000;  // milliseconds

// The description the client searches with and then joins.
extern DPSESSIONDESC2 sessionDesc;

// Searches for a session of the application, joins the first one found, creates the player
// "Newbie" and puts it into channel 0.
bool InitDirectPlay();

// The search callback: takes the first session reported and ends the search.
BOOL TakeSessionInstance(const DPSESSIONDESC2* lpThisSD, DWORD* lpdwTimeOut, DWORD dwFlags,
                         void* lpContext);

extern const ProgramRole kRole;
// The client's module: its template "PARLIX".
extern const ProgramModule kModule;

}  // namespace client
