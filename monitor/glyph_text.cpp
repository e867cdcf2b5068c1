#include "glyph_text.h"

#include <QFontDatabase>
#include <QGlyphRun>
#include <QPainter>
#include <QString>

QFont UnshapedFont(QFont font) {
    // Hexadecimal bytes, times, numbers and typed Latin-1 text need no text shaper, nor kerning;
    // without them, and at whole-pixel glyph positions, a text costs a fraction of what it did to
    // draw, and a run of glyphs placed by their advances lands where a layout puts them.
    font.setStyleStrategy(QFont::PreferNoShaping);
    font.setHintingPreference(QFont::PreferFullHinting);
    font.setKerning(false);
    return font;
}

const GlyphText::Glyphs& GlyphText::GlyphsFor(const QFont& font) {
    if (m_glyphs.valid && m_glyphs.font == font)
        return m_glyphs;
    m_glyphs = Glyphs{};
    m_glyphs.font = font;
    m_glyphs.raw = QRawFont::fromFont(font, QFontDatabase::Latin);
    if (!m_glyphs.raw.isValid())
        return m_glyphs;
    std::array<QChar, 128> chars{};
    for (size_t c = 0; c < chars.size(); ++c)
        chars[c] = QChar(char16_t(c));
    int count = int(chars.size());
    std::array<QPointF, 128> advances{};
    if (!m_glyphs.raw.glyphIndexesForChars(chars.data(), int(chars.size()), m_glyphs.glyph.data(), &count) ||
        count != int(chars.size()) || !m_glyphs.raw.advancesForGlyphIndexes(m_glyphs.glyph.data(), advances.data(), count))
        return m_glyphs;
    for (size_t c = 0; c < advances.size(); ++c)
        m_glyphs.advance[c] = advances[c].x();
    // The ellipsis character where the font has one, else three full stops.
    const QChar ellipsis(char16_t(0x2026));
    QPointF advance;
    count = 1;
    if (m_glyphs.raw.glyphIndexesForChars(&ellipsis, 1, &m_glyphs.ellipsis, &count) && count == 1 &&
        m_glyphs.ellipsis != 0 && m_glyphs.raw.advancesForGlyphIndexes(&m_glyphs.ellipsis, &advance, 1)) {
        m_glyphs.ellipsisAdvance = advance.x();
        m_glyphs.ellipsisCount = 1;
    } else {
        m_glyphs.ellipsis = m_glyphs.glyph['.'];
        m_glyphs.ellipsisAdvance = m_glyphs.advance['.'];
        m_glyphs.ellipsisCount = 3;
    }
    m_glyphs.ellipsisWidth = m_glyphs.ellipsisAdvance * m_glyphs.ellipsisCount;
    m_glyphs.ascent = m_glyphs.raw.ascent();
    m_glyphs.height = m_glyphs.raw.ascent() + m_glyphs.raw.descent();
    m_glyphs.valid = true;
    return m_glyphs;
}

qreal GlyphText::Place(const Glyphs& glyphs, const QString& text) {
    m_indexes.resize(text.size());
    m_positions.resize(text.size());
    qreal x = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // Glyph 0 is the font's mark for a character it lacks, which a layout would find in
        // another font.
        if (c < 0x20 || c > 0x7E || glyphs.glyph[c] == 0)
            return -1;
        m_indexes[i] = glyphs.glyph[c];
        m_positions[i] = QPointF(x, 0);
        x += glyphs.advance[c];
    }
    return x;
}

qreal GlyphText::Elide(const Glyphs& glyphs, int room) {
    // As many glyphs as leave more than room for the ellipsis after them, as the painter elides;
    // nothing where even the ellipsis is too wide, rather than a text over the next column.
    if (glyphs.ellipsisWidth > room || m_positions.isEmpty()) {
        m_indexes.clear();
        m_positions.clear();
        return 0;
    }
    qsizetype kept = m_positions.size() - 1; // the text is too wide: its last glyph goes at least
    while (kept > 0 && m_positions[kept].x() + glyphs.ellipsisWidth >= room)
        --kept;
    qreal x = m_positions[kept].x();
    m_indexes.resize(kept);
    m_positions.resize(kept);
    for (int i = 0; i < glyphs.ellipsisCount; ++i) {
        m_indexes.append(glyphs.ellipsis);
        m_positions.append(QPointF(x, 0));
        x += glyphs.ellipsisAdvance;
    }
    return x;
}

bool GlyphText::Draw(QPainter* painter, const QFont& font, const QRect& box, Qt::Alignment align,
                     const QString& text) {
    const Glyphs& glyphs = GlyphsFor(font);
    if (!glyphs.valid)
        return false;
    qreal width = Place(glyphs, text);
    if (width < 0)
        return false;
    if (width > box.width())
        width = Elide(glyphs, box.width());
    if (m_indexes.isEmpty())
        return true;
    // Where a one-line layout of the text in the box puts its baseline and its start.
    const qreal top = (align & Qt::AlignBottom)    ? box.height() - glyphs.height
                      : (align & Qt::AlignVCenter) ? (box.height() - glyphs.height) / 2
                                                   : 0;
    const qreal left = (align & Qt::AlignRight)     ? box.width() - width
                       : (align & Qt::AlignHCenter) ? (box.width() - width) / 2
                                                    : 0;
    QGlyphRun run;
    run.setRawFont(glyphs.raw);
    run.setGlyphIndexes(m_indexes);
    run.setPositions(m_positions);
    painter->drawGlyphRun(QPointF(box.x() + left, box.y() + top + glyphs.ascent), run);
    return true;
}
