/*
 * Thin test hooks over the window registry, whose windows carry their widget pointer.
 */
#include "tests/gui/test_access.h"

#include "gui/window_registry.h"

namespace gui::test {

QWidget* WidgetOf(HWND window) {
    return window != nullptr ? window->widget : nullptr;
}

void Reset() {
    DestroyAllWindows();
}

}  // namespace gui::test
