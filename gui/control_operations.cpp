// The control operations: messages sent to a dialog's controls, performed on their widgets.
// Texts cross this boundary as zero-terminated UTF-8.
#include <QAbstractButton>
#include <QCollator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "gui/list_box.h"
#include "gui/list_entry_delegate.h"
#include "gui/utf8_limit.h"
#include "gui/window_registry.h"

namespace {

constexpr qsizetype kListEntryCapacity = 259;  // bytes, without the terminator
constexpr int kStoredBytesRole = Qt::UserRole;

const char* TextArgument(LPARAM lParam) {
    const char* text = reinterpret_cast<const char*>(lParam);
    return text != nullptr ? text : "";
}

// --- list boxes ---------------------------------------------------------------------------------

// List entries keep the bytes they were given, so that LB_GETTEXT returns exactly those.
QByteArray StoredBytes(const QListWidgetItem* item) {
    return item->data(kStoredBytesRole).toByteArray();
}

// Sorted lists compare as the platform's list boxes do: in the user's language and without regard
// to case.
const QCollator& ListCollator() {
    static const QCollator collator = [] {
        QCollator made{QLocale()};
        made.setCaseSensitivity(Qt::CaseInsensitive);
        return made;
    }();
    return collator;
}

LRESULT AddListEntry(HWND control, QListWidget* list, const char* text) {
    const qsizetype size = static_cast<qsizetype>(std::strlen(text));
    const QByteArray bytes(text, gui::Utf8PrefixLength(text, size, kListEntryCapacity));
    auto* item = new QListWidgetItem(QString::fromUtf8(bytes));
    item->setData(kStoredBytesRole, bytes);
    int row = list->count();
    if ((control->style & LBS_SORT) != 0) {
        // Behind the last entry that does not sort after the new one, so that equal entries keep
        // the order they came in.
        int low = 0;
        int high = list->count();
        while (low < high) {
            const int middle = low + (high - low) / 2;
            if (ListCollator().compare(list->item(middle)->text(), item->text()) <= 0) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        row = low;
    }
    list->insertItem(row, item);
    return row;
}

bool IsRow(const QListWidget* list, WPARAM index) {
    return index < static_cast<WPARAM>(list->count());
}

LRESULT ListBoxMessage(HWND control, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* list = static_cast<gui::ListBox*>(control->widget);
    switch (message) {
        case LB_ADDSTRING:
            return lParam == 0 ? LB_ERR
                               : AddListEntry(control, list, reinterpret_cast<const char*>(lParam));
        case LB_DELETESTRING:
            if (!IsRow(list, wParam)) {
                return LB_ERR;
            }
            list->RemoveRow(static_cast<int>(wParam));
            return list->count();
        case LB_RESETCONTENT:
            list->clear();
            return 0;
        case LB_SETCURSEL:
            if (!IsRow(list, wParam)) {
                // -1 removes the selection; either way the platform reports LB_ERR.
                if (static_cast<LRESULT>(wParam) == -1) {
                    list->SelectRow(-1);
                }
                return LB_ERR;
            }
            list->SelectRow(static_cast<int>(wParam));
            return static_cast<LRESULT>(wParam);
        case LB_GETCURSEL: {
            const int row = list->SelectedRow();
            return row >= 0 ? row : LB_ERR;
        }
        case LB_GETTEXT: {
            char* out = reinterpret_cast<char*>(lParam);
            if (!IsRow(list, wParam) || out == nullptr) {
                return LB_ERR;
            }
            const QByteArray bytes = StoredBytes(list->item(static_cast<int>(wParam)));
            std::memcpy(out, bytes.constData(), static_cast<std::size_t>(bytes.size()));
            out[bytes.size()] = '\0';
            return bytes.size();
        }
        case LB_GETCOUNT:
            return list->count();
        case LB_SETITEMDATA:
            if (!IsRow(list, wParam)) {
                return LB_ERR;
            }
            gui::SetEntryKind(list->item(static_cast<int>(wParam)), lParam);
            return 0;
        case LB_GETITEMDATA:
            if (!IsRow(list, wParam)) {
                return LB_ERR;
            }
            return static_cast<LRESULT>(
                list->item(static_cast<int>(wParam))->data(gui::kEntryKindRole).toLongLong());
        default:
            return 0;
    }
}

// --- edit lines ---------------------------------------------------------------------------------

gui::Utf8LimitValidator* LimitOf(QLineEdit* edit) {
    return static_cast<gui::Utf8LimitValidator*>(const_cast<QValidator*>(edit->validator()));
}

// Replaces the characters from start to end (exclusive) and leaves the cursor behind the new text.
void ReplaceRange(QLineEdit* edit, int start, int end, const QString& replacement) {
    const gui::Utf8LimitValidator::ProgramEdit programEdit(LimitOf(edit));
    QString text = edit->text();
    text.replace(start, end - start, replacement);
    edit->setText(text);
    edit->setCursorPosition(start + static_cast<int>(replacement.size()));
}

LRESULT EditMessage(HWND control, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* edit = static_cast<QLineEdit*>(control->widget);
    switch (message) {
        case EM_GETLINE: {
            char* out = reinterpret_cast<char*>(lParam);
            if (out == nullptr) {
                return 0;
            }
            WORD capacity = 0;
            std::memcpy(&capacity, out, sizeof capacity);
            const QByteArray bytes = edit->text().toUtf8();
            const qsizetype count =
                gui::Utf8PrefixLength(bytes.constData(), bytes.size(), capacity);
            std::memcpy(out, bytes.constData(), static_cast<std::size_t>(count));
            return count;
        }
        case EM_SETSEL: {
            // Positions count characters; -1 as the start removes the selection, -1 as the end
            // (or any end past the text) means the end of the text.
            const int length = static_cast<int>(edit->text().size());
            const auto start = static_cast<LRESULT>(static_cast<std::intptr_t>(wParam));
            if (start == -1) {
                edit->deselect();
                return 0;
            }
            const int from = static_cast<int>(std::clamp<LRESULT>(start, 0, length));
            const int to =
                lParam < 0 ? length : static_cast<int>(std::min<LRESULT>(lParam, length));
            edit->setSelection(std::min(from, to), std::abs(to - from));
            return 0;
        }
        case WM_CLEAR:
            if (edit->hasSelectedText()) {
                const int start = edit->selectionStart();
                ReplaceRange(edit, start, start + static_cast<int>(edit->selectedText().size()),
                             QString());
            }
            return 0;
        case EM_REPLACESEL: {
            const QString text = QString::fromUtf8(TextArgument(lParam));
            if (edit->hasSelectedText()) {
                const int start = edit->selectionStart();
                ReplaceRange(edit, start, start + static_cast<int>(edit->selectedText().size()),
                             text);
            } else {
                const int cursor = edit->cursorPosition();
                ReplaceRange(edit, cursor, cursor, text);
            }
            return 0;
        }
        case EM_LIMITTEXT:
            // 0 asks for the largest limit there is.
            LimitOf(edit)->SetLimit(wParam == 0 ? std::numeric_limits<qsizetype>::max()
                                                : static_cast<qsizetype>(wParam));
            return 0;
        case WM_SETTEXT: {
            const gui::Utf8LimitValidator::ProgramEdit programEdit(LimitOf(edit));
            edit->setText(QString::fromUtf8(TextArgument(lParam)));
            return TRUE;
        }
        default:
            return 0;
    }
}

// --- buttons, check boxes and labels ------------------------------------------------------------

LRESULT ButtonMessage(HWND control, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* button = static_cast<QAbstractButton*>(control->widget);
    switch (message) {
        case BM_GETCHECK:
            return static_cast<LRESULT>(
                button->isCheckable() && button->isChecked() ? BST_CHECKED : BST_UNCHECKED);
        case BM_SETCHECK:
            // Setting the state is not a click: no command follows.
            if (button->isCheckable()) {
                button->setChecked(wParam == BST_CHECKED);
            }
            return 0;
        case WM_SETTEXT:
            button->setText(QString::fromUtf8(TextArgument(lParam)));
            return TRUE;
        default:
            return 0;
    }
}

LRESULT StaticMessage(HWND control, UINT message, WPARAM, LPARAM lParam) {
    if (message != WM_SETTEXT) {
        return 0;
    }
    static_cast<QLabel*>(control->widget)->setText(QString::fromUtf8(TextArgument(lParam)));
    return TRUE;
}

}  // namespace

LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (hWnd == nullptr) {
        return 0;
    }
    if (hWnd->IsDialog() && Msg == WM_NEXTDLGCTL) {
        // Only the form that names the control; the dialog keeps it as its focus when it is not
        // active yet, and gives it the focus once it is.
        auto* target = reinterpret_cast<HWND>(wParam);
        if (LOWORD(static_cast<WPARAM>(lParam)) != 0 && target != nullptr &&
            target->dialog == hWnd && !target->IsDialog()) {
            target->widget->setFocus(Qt::OtherFocusReason);
        }
        return 0;
    }
    if (hWnd->IsDialog()) {
        return hWnd->procedure != nullptr ? hWnd->procedure(hWnd, Msg, wParam, lParam) : 0;
    }
    switch (hWnd->kind) {
        case ControlKind::ListBox:
            return ListBoxMessage(hWnd, Msg, wParam, lParam);
        case ControlKind::Edit:
            return EditMessage(hWnd, Msg, wParam, lParam);
        case ControlKind::Button:
            return ButtonMessage(hWnd, Msg, wParam, lParam);
        case ControlKind::Static:
            return StaticMessage(hWnd, Msg, wParam, lParam);
    }
    return 0;
}

LRESULT SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return SendMessageA(GetDlgItem(hDlg, nIDDlgItem), Msg, wParam, lParam);
}
