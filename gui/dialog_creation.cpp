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
    if (lpDialogFunc != nullptr && lpDialogFunc(dialog, WM_INITDIALOG, 0, dwInitParam) != 0) {
        // A nonzero answer asks for the focus on the first control in tab order.
        for (const auto& control : dialog->controls) {
            if (control->widget->focusPolicy() == Qt::StrongFocus) {
                control->widget->setFocus(Qt::TabFocusReason);
                break;
            }
        }
    }
    return dialog;
}

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    if (hWnd == nullptr) {
        return FALSE;
    }
    constexpr int kHide = 0;
    constexpr int kShowMinimized = 2;
    constexpr int kMinimize = 6;
    constexpr int kShowMinNoActive = 7;
    QWidget* widget = hWnd->widget;
    const BOOL wasVisible = widget->isVisible() ? TRUE : FALSE;
    switch (nCmdShow) {
        case kHide:
            widget->hide();
            break;
        case kShowMinimized:
        case kMinimize:
        case kShowMinNoActive:
            widget->showMinimized();
            break;
        default:
            widget->show();
            if (hWnd->IsDialog()) {
                widget->activateWindow();
            }
            break;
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
