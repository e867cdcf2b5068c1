#include "plain_text_delegate.h"

#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QStyle>
#include <QTableView>

namespace {

QPalette::ColorGroup Group(const QStyleOptionViewItem& option) {
    return (option.state & QStyle::State_Enabled) == 0  ? QPalette::Disabled
           : (option.state & QStyle::State_Active) == 0 ? QPalette::Inactive
                                                        : QPalette::Normal;
}

const QStyle* StyleOf(const QStyleOptionViewItem& option) {
    return option.widget != nullptr ? option.widget->style() : QApplication::style();
}

} // namespace

void PlainTextDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The cell's text and look keep clear of the grid's pixels, as in a view that draws its grid.
    QStyleOptionViewItem cell = option;
    cell.rect.adjust(0, 0, -1, -1);
    const bool selected = (option.state & QStyle::State_Selected) != 0;
    // A selected cell the view and the style fill; any other, the base or, every other row, the
    // alternate base, filled here: the viewport leaves its background to the cells, the view
    // fills no rows of its own, and the text is drawn knowing what lies beneath it.
    QColor background;
    if (!selected) {
        const QBrush brush =
            option.palette.brush(Group(option), index.row() % 2 != 0 ? QPalette::AlternateBase : QPalette::Base);
        painter->fillRect(option.rect, brush);
        if (brush.style() == Qt::SolidPattern)
            background = brush.color();
    }
    if (selected || (option.state & QStyle::State_HasFocus) != 0)
        QStyledItemDelegate::paint(painter, cell, index);
    else
        PaintText(painter, cell, index, background);
    PaintGrid(painter, option, index);
}

void PlainTextDelegate::PaintText(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                                  const QColor& background) const {
    const QString text = index.data(Qt::DisplayRole).toString();
    if (text.isEmpty())
        return;
    const QVariant foreground = index.data(Qt::ForegroundRole);
    const QVariant alignment = index.data(Qt::TextAlignmentRole);
    const QPalette::ColorGroup group = Group(option);
    // The margin the style's own item drawing keeps either side of a text.
    const int margin = StyleOf(option)->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, option.widget) + 1;
    const QRect box = option.rect.adjusted(margin, 0, -margin, 0);
    const Qt::Alignment align = QStyle::visualAlignment(
        option.direction, alignment.isValid() ? Qt::Alignment(alignment.toInt()) : Qt::AlignLeft | Qt::AlignVCenter);
    const QPen pen = painter->pen();
    painter->setPen(foreground.canConvert<QBrush>() ? foreground.value<QBrush>().color()
                                                    : option.palette.color(group, QPalette::Text));
    if (!m_glyphs.Draw(painter, option.font, box, align, text, background)) {
        painter->save();
        painter->setFont(option.font);
        const QFontMetrics metrics = painter->fontMetrics();
        // Eliding lays the text out once more; a text that cannot be too wide goes without.
        const bool fits = qsizetype(metrics.maxWidth()) * text.size() <= box.width();
        painter->drawText(box, int(align) | Qt::TextSingleLine,
                          fits ? text : metrics.elidedText(text, Qt::ElideRight, box.width()));
        painter->restore();
    }
    painter->setPen(pen);
}

void PlainTextDelegate::PaintGrid(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) {
    const QColor color =
        QColor::fromRgba(QRgb(StyleOf(option)->styleHint(QStyle::SH_Table_GridLineColor, &option, option.widget)));
    const QRect& r = option.rect;
    painter->fillRect(QRect(r.left(), r.bottom(), r.width(), 1), color);
    painter->fillRect(QRect(r.right(), r.top(), 1, r.height() - 1), color);
    const auto* table = qobject_cast<const QTableView*>(option.widget);
    if (table != nullptr && table->verticalHeader()->isHidden() &&
        table->horizontalHeader()->visualIndex(index.column()) == 0)
        painter->fillRect(QRect(r.left(), r.top(), 1, r.height() - 1), color);
}
