// For tests only: the Qt widget behind a window handle, and a way back to no windows at all.
// GUI thread only.
#pragma once

#include "core/window.h"

class QWidget;

namespace gui::test {

// The dialog's top-level widget or the control's widget; null for a null handle.
QWidget* WidgetOf(HWND window);
// Destroys every dialog and empties the queue (the quit request included).
void Reset();

}  // namespace gui::test
