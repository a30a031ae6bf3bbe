#include "gui/window_registry.h"

#include <QWidget>

#include "gui/window_message_queue.h"

namespace gui {

namespace {
std::vector<std::unique_ptr<HWND__>>& Dialogs() {
    static std::vector<std::unique_ptr<HWND__>> dialogs;
    return dialogs;
}
}  // namespace

HWND RegisterDialog(std::unique_ptr<HWND__> dialog) {
    Dialogs().push_back(std::move(dialog));
    return Dialogs().back().get();
}

void DestroyAllWindows() {
    // Messages name windows by handle: none may outlive its window.
    ClearQueue();
    Dialogs().clear();
}

}  // namespace gui
