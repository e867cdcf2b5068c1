#include "glyph_text.h"

#include <QFontDatabase>
#include <QGlyphRun>
#include <QPainter>
#include <QString>

#include <algorithm>
#include <cmath>
#include <iterator>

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
                     const QString& text, const QColor& background) {
    ++m_nDrawn;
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
    const QPointF origin(box.x() + left, box.y() + top + glyphs.ascent);
    // An image of a word stands for its glyphs only where it lands on whole pixels (no scaling,
    // as on a screen of more than one pixel per point), and covers what it lands on as they would.
    const QTransform& device = painter->deviceTransform();
    const bool imagesFit = device.type() <= QTransform::TxTranslate && device.dx() == std::floor(device.dx()) &&
                          device.dy() == std::floor(device.dy()) &&
                          painter->compositionMode() == QPainter::CompositionMode_SourceOver &&
                          painter->opacity() == 1.0;
    if (!background.isValid() || background.alpha() != 255 || !imagesFit) {
        DrawRun(painter, glyphs, origin, 0, m_indexes.size());
        return true;
    }
    // Word by word, each from the images of the words drawn before. A time of day or a number
    // is parted at its colons and points too: its pieces come again where the whole does not.
    const quint32 space = glyphs.glyph[' '];
    const auto parts = [&](quint32 glyph) { return glyph == glyphs.glyph[':'] || glyph == glyphs.glyph['.']; };
    for (qsizetype first = 0; first < m_indexes.size();) {
        if (m_indexes[first] == space) {
            ++first;
            continue;
        }
        qsizetype end = first + 1;
        if (!parts(m_indexes[first])) {
            while (end < m_indexes.size() && m_indexes[end] != space && !parts(m_indexes[end]))
                ++end;
        }
        DrawWord(painter, glyphs, origin, first, end, background);
        first = end;
    }
    return true;
}

void GlyphText::DrawRun(QPainter* painter, const Glyphs& glyphs, QPointF origin, qsizetype first, qsizetype end) {
    QGlyphRun run;
    run.setRawFont(glyphs.raw);
    if (first == 0 && end == m_indexes.size()) {
        run.setGlyphIndexes(m_indexes);
        run.setPositions(m_positions);
    } else {
        run.setGlyphIndexes(m_indexes.mid(first, end - first));
        run.setPositions(m_positions.mid(first, end - first));
    }
    painter->drawGlyphRun(origin, run);
}

void GlyphText::DrawWord(QPainter* painter, const Glyphs& glyphs, QPointF origin, qsizetype first, qsizetype end,
                         const QColor& background) {
    // Where the word starts: a whole pixel, and what is left over, which the glyphs are drawn at.
    const QPointF at = origin + QPointF(m_positions[first].x(), 0);
    const QPoint pixel(int(std::floor(at.x())), int(std::floor(at.y())));
    const QPointF fraction = at - QPointF(pixel);
    const QRgb pen = painter->pen().color().rgba();
    const QRgb under = background.rgba();
    const quint32 parts[] = {pen >> 16, pen & 0xFFFF, under >> 16, under & 0xFFFF, quint32(fraction.x() * 64),
                             quint32(fraction.y() * 64)};
    QString key(end - first + qsizetype(std::size(parts)), Qt::Uninitialized);
    QChar* out = key.data();
    for (qsizetype i = first; i < end; ++i) {
        if (m_indexes[i] > 0xFFFF) { // a glyph beyond what a key holds: drawn as it is
            DrawRun(painter, glyphs, origin, first, end);
            return;
        }
        *out++ = QChar(char16_t(m_indexes[i]));
    }
    for (const quint32 part : parts)
        *out++ = QChar(char16_t(part));

    // Bounded: first the words not kept go (most were seen once), then, were that not enough,
    // all of them.
    if (m_words.size() >= kKept) {
        m_words.removeIf([](const QHash<QString, Word>::iterator& it) { return it->image.isNull(); });
        if (m_words.size() >= kKept / 2)
            m_words.clear();
    }
    Word& word = m_words[key];
    if (!word.image.isNull()) {
        painter->drawImage(pixel + word.offset, word.image);
        return;
    }
    // A word becomes an image once it has come in enough texts before this one: none for one
    // or two glyphs (a hex byte, a piece of a time: few, and they come again and again), one for
    // a longer word, which may never come again (a count, a time's thousandths): making the
    // image costs about twice what drawing its glyphs does.
    const int before = word.texts - (word.lastText == m_nDrawn ? 1 : 0);
    if (before < (end - first <= 2 ? 0 : 1)) {
        if (word.lastText != m_nDrawn) {
            ++word.texts;
            word.lastText = m_nDrawn;
        }
        DrawRun(painter, glyphs, origin, first, end);
        return;
    }
    const QRect ink = Render(painter, glyphs, first, end, fraction, background);
    if (ink.isEmpty()) { // no pixel to show: glyphs as before, which draw nothing either
        DrawRun(painter, glyphs, origin, first, end);
        return;
    }
    word.offset = ink.topLeft() - m_scratchOrigin;
    word.image = m_scratch.copy(ink).convertToFormat(QImage::Format_RGB32);
    painter->drawImage(pixel + word.offset, word.image);
}

QRect GlyphText::Render(QPainter* painter, const Glyphs& glyphs, qsizetype first, qsizetype end, QPointF fraction,
                        const QColor& background) {
    // The word on its background in a scratch image, with room for glyphs reaching past their
    // advances and line, then cut to the pixels the glyphs changed: around them is the background.
    const int margin = int(std::ceil(glyphs.height / 2));
    const qreal width = (end < m_positions.size() ? m_positions[end].x() : m_positions.last().x() + glyphs.height) -
                        m_positions[first].x();
    const QSize size(int(std::ceil(width)) + 2 * margin, int(std::ceil(glyphs.height)) + 2 * margin);
    if (m_scratch.width() < size.width() || m_scratch.height() < size.height())
        m_scratch = QImage(size.expandedTo(m_scratch.size()), QImage::Format_ARGB32_Premultiplied);
    m_scratchOrigin = QPoint(margin, margin + int(std::ceil(glyphs.ascent)));
    const QRect area(QPoint(0, 0), size);
    {
        QPainter word(&m_scratch);
        word.setCompositionMode(QPainter::CompositionMode_Source);
        word.fillRect(area, background);
        word.setCompositionMode(QPainter::CompositionMode_SourceOver);
        word.setRenderHints(painter->renderHints());
        word.setPen(painter->pen());
        // The word's first glyph at the scratch origin, off by the same fraction of a pixel.
        DrawRun(&word, glyphs, QPointF(m_scratchOrigin) + fraction - QPointF(m_positions[first].x(), 0), first, end);
    }
    int left = size.width(), right = -1, top = size.height(), bottom = -1;
    const QRgb plain = background.rgba(); // opaque: the same premultiplied
    for (int y = 0; y < size.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(m_scratch.constScanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            if (line[x] != plain) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}
