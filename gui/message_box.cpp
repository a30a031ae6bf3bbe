// Modal message boxes: one OK button, the caption as title, an icon by type.
#include <QMessageBox>

#include "gui/window_message_queue.h"
#include "gui/window_registry.h"

namespace {

constexpr UINT kIconMask = 0xF0;

QMessageBox::Icon IconOf(UINT type) {
    switch (type & kIconMask) {
        case MB_ICONERROR:
            return QMessageBox::Critical;
        case MB_ICONWARNING:
            return QMessageBox::Warning;
        default:
            return QMessageBox::NoIcon;
    }
}

}  // namespace

int MessageBoxA(HWND hWnd, const char* lpText, const char* lpCaption, UINT uType) {
    QWidget* owner = hWnd != nullptr ? hWnd->dialog->widget : nullptr;
    const QString caption = QString::fromUtf8(lpCaption != nullptr ? lpCaption : "Error");
    QMessageBox box(IconOf(uType), caption, QString::fromUtf8(lpText != nullptr ? lpText : ""),
                    QMessageBox::Ok, owner);
    box.setObjectName("parlix-message-box");
    box.setAccessibleName(caption);
    box.setTextFormat(Qt::PlainText);
    // The whole program waits for the user, not just the owner: no other window takes input.
    box.setWindowModality(Qt::ApplicationModal);
    // Nothing of the session is taken while the box is open, and its loop must not wake for it.
    const gui::DescriptorWatchPause pause;
    box.exec();
    return IDOK;
}
