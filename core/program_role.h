// What distinguishes the host program from the client inside the shared core. Each program sets
// programRole once, before start-up.
#pragma once

#include "core/core_state.h"
#include "core/window.h"

struct ProgramRole {
    bool isHost;
    const char* greeting;
    // The program's session set-up: true once the session is open, the local player exists, the
    // channels are recorded and the player is in channel 0. Despite its name it sets up the whole
    // session, from the connection on, creating or joining it.
    bool (*initDirectPlay)();
    // The host's own commands (Global Message, Delete Channel, Add Channel); null on the client.
    // Returns whether it handled the control id.
    bool (*handleHostCommand)(HWND dialog, int controlId);
};

inline bool IsHost() {
    return programRole != nullptr && programRole->isHost;
}
