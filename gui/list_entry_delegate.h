// How a list box draws its entries: rows as high as the font's characters (the chat log must show
// its 27 lines in the height its template gives it), each drawn by its kind, the item data the
// program set (kPlainEntry, kNoticeEntry, kHostPlayerEntry of core/window.h).
//
// A row's text can hold any characters a peer chose, so the kinds differ in what no text can
// draw: every row keeps a marker column at its left that text never reaches (the text is clipped
// to its own part of its own row), and the marker of a notice or of the host's player is drawn
// there as a shape, not as a character. Notices are also italic in a colour of their own, the host
// player's entries bold. Screen readers get the same distinction as the entry's description.
// GUI thread only.
#pragma once

#include <QStyledItemDelegate>

class QListWidgetItem;

namespace gui {

// The item role that holds an entry's kind (an integer; absent means kPlainEntry).
inline constexpr int kEntryKindRole = Qt::UserRole + 1;

// Stores an entry's kind and the description screen readers announce with it.
void SetEntryKind(QListWidgetItem* item, qlonglong kind);

class ListEntryDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    // The width of the marker column, in pixels, for a list with these font metrics.
    static int MarkerColumnWidth(const QFontMetrics& metrics);
};

}  // namespace gui
