// The window system's message queue (posted and sent window messages, not the session's queue of
// system messages): window input becomes posted records here, and the queue operations of
// core/window.h serve them. GUI thread only.
#pragma once

#include "core/window.h"

namespace gui {

void PostWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Forgets every waiting message and a pending quit request.
void ClearQueue();

// While a modal box runs its own loop, the descriptor that WaitForInputOrDescriptor watches must
// not wake it: this suspends the watch for the object's lifetime.
class DescriptorWatchPause {
  public:
    DescriptorWatchPause();
    ~DescriptorWatchPause();
    DescriptorWatchPause(const DescriptorWatchPause&) = delete;
    DescriptorWatchPause& operator=(const DescriptorWatchPause&) = delete;

  private:
    bool wasEnabled_;
};

}  // namespace gui
