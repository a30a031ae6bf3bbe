// Program start-up and the main loop, shared by both programs.
#pragma once

#include "core/core_state.h"
#include "core/session_interface.h"
#include "core/window.h"

// Creates directPlay and binds it to the TCP/IP connection; shows the failure boxes itself.
bool SelectTcpIpConnection();
BOOL FindTcpIpConnection(const GUID* lpguidSP, void* lpConnection, DWORD dwConnectionSize,
                         const DPNAME* lpName, DWORD dwFlags, void* lpContext);

// The entry routine: registers the window class, greets, sets up the session, creates the main
// window and runs the main loop. Returns the exit code.
int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, char* lpCmdLine, int nShowCmd);

// The main loop: window input first, at most one session message per idle pass, and a blocking
// wait when neither waits. Returns the quit code.
int RunMainLoop();
