#include "gui/list_box.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <algorithm>

namespace gui {

ListBox::ListBox(QWidget* parent) : QListWidget(parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
}

int ListBox::SelectedRow() const {
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

void ListBox::SetCurrent(int row) {
    selectionModel()->setCurrentIndex(row >= 0 ? model()->index(row, 0) : QModelIndex(),
                                      QItemSelectionModel::NoUpdate);
}

void ListBox::SelectRow(int row) {
    if (row < 0 || row >= count()) {
        clearSelection();
        SetCurrent(-1);
        return;
    }
    selectionModel()->select(model()->index(row, 0), QItemSelectionModel::ClearAndSelect);
    if (hasFocus()) {
        SetCurrent(row);
    }
    scrollToItem(item(row));
}

void ListBox::RemoveRow(int row) {
    // Qt would make the next row current and select it, as if the user had moved there.
    const bool wasCurrent = currentRow() == row;
    if (wasCurrent) {
        SetCurrent(-1);
    }
    delete takeItem(row);
    if (wasCurrent && hasFocus() && count() > 0) {
        SetCurrent(std::min(row, count() - 1));
    }
}

void ListBox::focusInEvent(QFocusEvent* event) {
    if (!currentIndex().isValid()) {
        const int selected = SelectedRow();
        if (selected >= 0) {
            SetCurrent(selected);
        } else if (count() > 0 && event->reason() != Qt::MouseFocusReason) {
            // The keyboard starts on the first entry, which is not selected yet.
            SetCurrent(0);
        }
    }
    QListWidget::focusInEvent(event);
}

void ListBox::focusOutEvent(QFocusEvent* event) {
    QListWidget::focusOutEvent(event);
    // Without focus no entry is the keyboard's: screen readers would call it focused.
    SetCurrent(-1);
}

void ListBox::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        if (onActivate) {
            onActivate();
        }
        event->accept();
        return;
    }
    const bool movesUp = key == Qt::Key_Up || key == Qt::Key_PageUp || key == Qt::Key_Home;
    const bool movesDown = key == Qt::Key_Down || key == Qt::Key_PageDown || key == Qt::Key_End;
    // With nothing selected the first key that moves selects the entry the keyboard is on (or the
    // first and last entry for Home and End) instead of moving past it.
    if ((movesUp || movesDown) && SelectedRow() < 0 && count() > 0 &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        int row = currentRow() >= 0 ? currentRow() : 0;
        if (key == Qt::Key_Home) {
            row = 0;
        } else if (key == Qt::Key_End) {
            row = count() - 1;
        }
        selectionModel()->setCurrentIndex(model()->index(row, 0),
                                          QItemSelectionModel::ClearAndSelect);
        scrollToItem(item(row));
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

void ListBox::mouseDoubleClickEvent(QMouseEvent* event) {
    QListWidget::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton && itemAt(event->position().toPoint()) != nullptr &&
        onActivate) {
        onActivate();
    }
}

}  // namespace gui
