/*
 * Draws list rows by the kind stored with each entry. SetEntryKind writes the kind into the item's
 * data, and paint reads it back through KindOf. The style paints the row's background without its
 * text, then the marker and the text are drawn on top in separate areas. sizeHint and paint both
 * take the column width from MarkerColumnWidth, so the space reserved matches the space used.
 */
#include "gui/list_entry_delegate.h"

#include <QApplication>
#include <QListWidgetItem>
#include <QPainter>
#include <QPolygonF>
#include <algorithm>

#include "core/window.h"

namespace gui {
namespace {

// Marker and notice colours: at least 4.5:1 against the list's base (light or dark), so that the
// text stays readable and the markers stand out.
QColor NoticeColour(bool darkBase) {
    return darkBase ? QColor(0x8C, 0xB8, 0xF0) : QColor(0x1C, 0x4F, 0x8C);
}
QColor HostColour(bool darkBase) {
    return darkBase ? QColor(0xF0, 0xB0, 0x60) : QColor(0x8C, 0x4A, 0x00);
}

// An entry without the role yields an invalid QVariant, which converts to 0.
qlonglong KindOf(const QModelIndex& index) {
    return index.data(kEntryKindRole).toLongLong();
}

// Disabled is tested first, so a disabled list keeps its disabled colours even in an active
// window.
QPalette::ColorGroup GroupOf(const QStyleOptionViewItem& option) {
    if (!(option.state & QStyle::State_Enabled)) {
        return QPalette::Disabled;
    }
    return (option.state & QStyle::State_Active) ? QPalette::Normal : QPalette::Inactive;
}

// The shape scales with the column's shorter side and is centred: at 16 by 16 pixels the circle's
// radius is 4.48 and the diamond reaches 6.08 from the centre, both inside the column.
void DrawMarker(QPainter* painter, const QRectF& column, qlonglong kind, const QColor& colour) {
    const qreal size = std::min(column.width(), column.height());
    const QPointF centre = column.center();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(colour);
    if (kind == kNoticeEntry) {
        const qreal radius = size * 0.28;
        painter->drawEllipse(centre, radius, radius);
    } else {
        const qreal half = size * 0.38;
        const QPolygonF diamond{{centre.x(), centre.y() - half},
                                {centre.x() + half, centre.y()},
                                {centre.x(), centre.y() + half},
                                {centre.x() - half, centre.y()}};
        painter->drawPolygon(diamond);
    }
    painter->restore();
}

}  // namespace

void SetEntryKind(QListWidgetItem* item, qlonglong kind) {
    item->setData(kEntryKindRole, kind);
    // Stays invalid for any other kind, which clears the description left by an earlier kind.
    QVariant description;
    if (kind == kNoticeEntry) {
        description = QStringLiteral("system notice");
    } else if (kind == kHostPlayerEntry) {
        description = QStringLiteral("the host's player");
    }
    item->setData(Qt::AccessibleDescriptionRole, description);
}

int ListEntryDelegate::MarkerColumnWidth(const QFontMetrics& metrics) {
    return metrics.height();
}

QSize ListEntryDelegate::sizeHint(const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // Replaces the style's height, which may include padding or an icon.
    size.setHeight(option.fontMetrics.height());
    size.setWidth(size.width() + MarkerColumnWidth(option.fontMetrics));
    return size;
}

void ListEntryDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QString text = item.text;
    // Cleared so that the style does not draw the text a second time, beneath the one drawn below.
    item.text.clear();
    const QWidget* widget = item.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // Background, selection and focus as the style draws them; the text and marker follow.
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

    const qlonglong kind = KindOf(index);
    const QRect row = item.rect;
    const int columnWidth = MarkerColumnWidth(item.fontMetrics);
    const QRect column(row.left(), row.top(), columnWidth, row.height());
    // With a font height of 16, a row 200 pixels wide gives the marker the first 16 and the text
    // the other 184.
    const QRect textArea = row.adjusted(columnWidth, 0, 0, 0);

    const QPalette::ColorGroup group = GroupOf(item);
    const bool selected = (item.state & QStyle::State_Selected) != 0;
    const bool darkBase = item.palette.color(group, QPalette::Base).lightness() < 128;
    const QColor selectedText = item.palette.color(group, QPalette::HighlightedText);

    if (kind == kNoticeEntry || kind == kHostPlayerEntry) {
        const QColor own = kind == kNoticeEntry ? NoticeColour(darkBase) : HostColour(darkBase);
        // On a selected row the background is the highlight, not the base that the kind's own
        // colour was chosen against.
        DrawMarker(painter, column, kind, selected ? selectedText : own);
    }

    QFont font = item.font;
    QColor colour = selected ? selectedText : item.palette.color(group, QPalette::Text);
    if (kind == kNoticeEntry) {
        font.setItalic(true);
        if (!selected) {
            colour = NoticeColour(darkBase);
        }
    } else if (kind == kHostPlayerEntry) {
        font.setBold(true);
    }
    // The view uses one painter for its rows: without the save and restore, this row's clip, font
    // and pen would carry over to the next.
    painter->save();
    // No glyph of the text, however it is built, paints outside its own part of its own row.
    painter->setClipRect(textArea, Qt::IntersectClip);
    painter->setFont(font);
    painter->setPen(colour);
    // TextSingleLine turns line breaks into spaces; text too long for the area is cut off by the
    // clip, without an ellipsis.
    painter->drawText(textArea, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    painter->restore();
}

}  // namespace gui
