// The records behind window handles. A dialog's record owns its top-level widget and the records
// of its controls; a handle stays valid until DestroyAllWindows. GUI thread only.
#pragma once

#include <memory>
#include <vector>

#include "core/window.h"

class QWidget;

struct HWND__ {
    // The dialog's top-level widget, or the control's widget (owned by the dialog's widget tree).
    QWidget* widget = nullptr;
    // The dialog this handle belongs to; a dialog points at itself.
    HWND__* dialog = nullptr;
    int controlId = 0;
    ControlKind kind = ControlKind::Static;
    std::uint32_t style = 0;

    // Dialogs only.
    DLGPROC procedure = nullptr;
    bool enabled = true;
    std::unique_ptr<QWidget> topLevel;
    std::vector<std::unique_ptr<HWND__>> controls;

    bool IsDialog() const { return dialog == this; }
};

namespace gui {

// Takes ownership of a built dialog and returns its handle.
HWND RegisterDialog(std::unique_ptr<HWND__> dialog);
// Destroys every dialog and forgets the queue's messages; every handle becomes invalid.
void DestroyAllWindows();

}  // namespace gui
