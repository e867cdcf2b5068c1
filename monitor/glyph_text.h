// One line of printable ASCII drawn as a run of glyphs, with no text layout.
#pragma once

#include <QColor>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QString>
#include <QList>
#include <QPointF>
#include <QRawFont>
#include <QRect>

#include <array>

class QPainter;

// The font for texts that change with every row (the rows, the count of them).
[[nodiscard]] QFont UnshapedFont(QFont font);

// Texts drawn again and again (a row's cells, a count) spend most of their cost in the painter's
// text layout: breaking into lines, finding scripts, shaping. Hexadecimal bytes, times and
// numbers need none of it. This places each glyph by the advances of the one before, where a
// one-line layout in an unshaped font puts it, and draws the run.
class GlyphText {
public:
    // Draws `text` in `box` at `align`, in the painter's pen and `font`, elided at the box's
    // right edge when too wide. False, drawing nothing, when a character is not printable ASCII
    // or not in the font: such a text needs the painter's own drawing, which finds other fonts.
    //
    // Given the box's `background`, an opaque colour that fills it, the words of a text (hex
    // bytes, verdicts, values: the same few again and again) come from images of them drawn
    // before on that background, as the glyphs blended there would look: a copy of each word's
    // pixels costs a small part of blending its glyphs one by one.
    bool Draw(QPainter* painter, const QFont& font, const QRect& box, Qt::Alignment align, const QString& text,
              const QColor& background = QColor());

private:
    struct Glyphs {
        QFont font;
        QRawFont raw;
        std::array<quint32, 128> glyph{};
        std::array<qreal, 128> advance{};
        quint32 ellipsis = 0;
        int ellipsisCount = 0;
        qreal ellipsisAdvance = 0;
        qreal ellipsisWidth = 0;
        qreal ascent = 0;
        qreal height = 0; // ascent and descent: the height of a laid-out line
        bool valid = false;
    };
    const Glyphs& GlyphsFor(const QFont& font);
    // Places the glyphs of `text` along a line from 0; its width, or a negative number when a
    // character cannot be placed.
    qreal Place(const Glyphs& glyphs, const QString& text);
    // Cuts the placed glyphs to what fits in `room` with an ellipsis after them; the new width.
    qreal Elide(const Glyphs& glyphs, int room);

    // Draws the placed glyphs first..end-1 from `origin`.
    void DrawRun(QPainter* painter, const Glyphs& glyphs, QPointF origin, qsizetype first, qsizetype end);
    // Draws the word of placed glyphs first..end-1 from its image, made when it comes often enough.
    void DrawWord(QPainter* painter, const Glyphs& glyphs, QPointF origin, qsizetype first, qsizetype end,
                  const QColor& background);
    // Draws those glyphs at `fraction` of a pixel on `background` in the scratch image; the
    // rectangle of the pixels they changed.
    QRect Render(QPainter* painter, const Glyphs& glyphs, qsizetype first, qsizetype end, QPointF fraction,
                 const QColor& background);

    struct Word {
        QImage image;         // the pixels its glyphs change on its background, once kept
        QPoint offset;        // of the image from the whole pixel the word starts at, on the baseline
        int texts = 0;        // the texts it came in, until kept
        quint64 lastText = 0; // the last of them
    };
    static constexpr qsizetype kKept = 4096; // words kept, or seen and not kept yet

    Glyphs m_glyphs;
    QList<quint32> m_indexes;
    QList<QPointF> m_positions;
    // Keyed by the word's glyphs, pen, background and position within a pixel.
    QHash<QString, Word> m_words;
    quint64 m_nDrawn = 0;   // texts drawn
    QImage m_scratch;       // where a word is drawn to be kept
    QPoint m_scratchOrigin; // where in it the last word started, on the baseline
};
