// For tests only: returns the chat core's whole state (core/core_state.h) to its start values, so
// that each test begins as a fresh program would. Program thread only.
#pragma once

// Frees the roster, the receive buffer and the connection block, and sets every other piece to
// its start value (null, zero, empty). directPlay is forgotten, not released: the session object
// belongs to the test that installed it.
void ResetCoreState();
