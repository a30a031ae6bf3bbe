// Creating dialogs from the module's templates, and the operations on whole windows.
#include <QWidget>
#include <cstring>

#include "gui/dialog_builder.h"
#include "gui/window_registry.h"

HWND CreateDialogParamA(HINSTANCE hInstance, const char* lpTemplateName, HWND hWndParent,
                        DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    if (hInstance == nullptr || lpTemplateName == nullptr) {
        return nullptr;
    }
    const DialogTemplate* found = nullptr;
    for (const DialogTemplate& dialogTemplate : hInstance->dialogs) {
        if (dialogTemplate.name != nullptr &&
            std::strcmp(dialogTemplate.name, lpTemplateName) == 0) {
            found = &dialogTemplate;
            break;
        }
    }
    if (found == nullptr) {
        return nullptr;
    }
    QWidget* owner = hWndParent != nullptr ? hWndParent->dialog->widget : nullptr;
    auto record = gui::BuildDialog(*found, owner);
    record->procedure = lpDialogFunc;
    HWND dialog = gui::RegisterDialog(std::move(record));
    // Its answer is not looked at: a procedure that wants the focus elsewhere sends WM_NEXTDLGCTL;
    // otherwise, once the window becomes active, Qt gives the first control in tab order the focus.
    if (lpDialogFunc != nullptr) {
        lpDialogFunc(dialog, WM_INITDIALOG, 0, dwInitParam);
    }
    return dialog;
}

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    if (hWnd == nullptr) {
        return FALSE;
    }
    constexpr int kHide = 0;
    QWidget* widget = hWnd->widget;
    const BOOL wasVisible = widget->isVisible() ? TRUE : FALSE;
    if (nCmdShow == kHide) {
        widget->hide();
    } else {
        widget->show();
        if (hWnd->IsDialog()) {
            widget->activateWindow();
        }
    }
    return wasVisible;
}

BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
    if (hWnd == nullptr) {
        return FALSE;
    }
    const bool enable = bEnable != FALSE;
    BOOL wasDisabled = FALSE;
    if (hWnd->IsDialog()) {
        wasDisabled = hWnd->enabled ? FALSE : TRUE;
        hWnd->enabled = enable;
    } else {
        wasDisabled = hWnd->widget->isEnabled() ? FALSE : TRUE;
    }
    // Disabling a window disables all its controls with it.
    hWnd->widget->setEnabled(enable);
    return wasDisabled;
}

HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
    if (hDlg == nullptr || !hDlg->IsDialog()) {
        return nullptr;
    }
    for (const auto& control : hDlg->controls) {
        if (control->controlId == nIDDlgItem) {
            return control.get();
        }
    }
    return nullptr;
}
