// The Transactions table's cells: one text each, in a colour and an alignment, and the grid.
#pragma once

#include <QStyledItemDelegate>

#include "glyph_text.h"

// Draws a cell as its text alone. The style's item drawing lays each text out anew with all an
// item can hold (icons, check boxes, word wrap, focus frames), which no cell here has; and a text
// layout is itself most of what a row costs to draw, so a cell's text goes through GlyphText
// where it can. A selected or focused cell, drawn rarely, keeps the style's look.
//
// The row backgrounds, alternating, are drawn here, for a view that draws none of its own
// (alternatingRowColors off): the view's would be drawn only to be drawn over.
//
// The grid is drawn here too, for a view that draws none itself (showGrid off): a view draws its
// grid as lines, stroked pixel by pixel, which cost more than the texts of their row; here each
// cell fills its right and bottom edges (and the first column its left edge, which a view shows
// when it has no row header), where the view would draw its lines.
class PlainTextDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    void PaintText(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                   const QColor& background) const;
    static void PaintGrid(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index);

    mutable GlyphText m_glyphs;
};
