// GlyphText stands in for the painter's own text drawing where a text is printable ASCII, to
// draw the Transactions table's cells without a text layout. It must put such a text where the
// painter puts it, elide it where the painter elides it, draw nothing outside its box, and leave
// every other text to the painter.
#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QTest>

#include "glyph_text.h"

namespace {

constexpr QSize kImage(520, 30);
const QRect kBox(7, 5, 0, 20); // its width comes from each case

QImage Blank(const QColor& background = Qt::white) {
    QImage image(kImage, QImage::Format_ARGB32_Premultiplied);
    image.fill(background);
    return image;
}

QFont CellFont() {
    return UnshapedFont(QApplication::font());
}

} // namespace

class GlyphTextTest : public QObject {
    Q_OBJECT

private slots:
    void drawsWhereThePainterDraws_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("align");
        const int left = Qt::AlignLeft | Qt::AlignVCenter;
        const QString hex = QStringLiteral("02 30 31 52 58 50 30 03 6A 00 FF FF FF FF FF FF FF FF FF FF FF FF FF FF");
        QTest::newRow("hex bytes") << QStringLiteral("[06 02 30 31 52 44 50 30 20 30 32 31 35 31 03 67]") << 500
                                   << left;
        QTest::newRow("time of day") << QStringLiteral("03:46:42.091") << 120 << left;
        QTest::newRow("a reason, punctuated") << QStringLiteral("rejected: block check 5A, expected 62") << 400
                                              << left;
        QTest::newRow("right-aligned value") << QStringLiteral("-1234.5") << 61 << int(Qt::AlignRight | Qt::AlignVCenter);
        QTest::newRow("centred") << QStringLiteral("accepted") << 101 << int(Qt::AlignHCenter | Qt::AlignVCenter);
        QTest::newRow("top and bottom") << QStringLiteral("SV") << 40 << int(Qt::AlignLeft | Qt::AlignBottom);
        QTest::newRow("elided") << hex << 185 << left;
        QTest::newRow("elided, right-aligned") << hex << 150 << int(Qt::AlignRight | Qt::AlignVCenter);
        QTest::newRow("room for one character and the ellipsis") << hex << 20 << left;
        QTest::newRow("no room for the ellipsis") << hex << 3 << left;
    }

    // The same pixels as the painter's own drawing of the text, elided by the font's metrics
    // where it is too wide; and nothing outside the box. On a background it is told of, a text
    // is drawn again and again from images of its words: those must look the same.
    void drawsWhereThePainterDraws() {
        QFETCH(QString, text);
        QFETCH(int, width);
        QFETCH(int, align);
        const QRect box(kBox.topLeft(), QSize(width, kBox.height()));
        const QFont font = CellFont();
        const QColor pen(0x1B, 0x7A, 0x1B);
        GlyphText glyphs;
        // As glyphs, then four times on an alternate row's grey, its words drawn as glyphs at
        // first or made into images, then from those images.
        const QColor grey(0xF5, 0xF5, 0xF5);
        const std::initializer_list<std::pair<QColor, const char*>> drawings = {
            {QColor(), "glyphs"}, {grey, "first"}, {grey, "second"}, {grey, "third"}, {grey, "fourth"}};
        for (const auto& [background, drawing] : drawings) {
            const QColor under = background.isValid() ? background : QColor(Qt::white);
            QImage drawn = Blank(under);
            {
                QPainter painter(&drawn);
                painter.setPen(pen);
                QVERIFY(glyphs.Draw(&painter, font, box, Qt::Alignment(align), text, background));
            }
            QImage expected = Blank(under);
            {
                QPainter painter(&expected);
                painter.setPen(pen);
                painter.setFont(font);
                const QString elided = QFontMetrics(font).elidedText(text, Qt::ElideRight, box.width());
                painter.drawText(box, align | Qt::TextSingleLine, elided);
            }
            if (drawn != expected) {
                const QString stem = QDir::temp().filePath(
                    QStringLiteral("glyph_text_%1_%2").arg(QTest::currentDataTag(), drawing).replace(' ', '_'));
                drawn.save(stem + QStringLiteral("_drawn.png"));
                expected.save(stem + QStringLiteral("_expected.png"));
                QFAIL(qPrintable(QStringLiteral("%1: not what the painter draws; both saved as %2_*.png").arg(drawing, stem)));
            }
            for (int y = 0; y < drawn.height(); ++y)
                for (int x = 0; x < drawn.width(); ++x)
                    if (!box.contains(x, y) && drawn.pixel(x, y) != under.rgba())
                        QFAIL(qPrintable(QStringLiteral("%1: drawn outside the box at %2,%3").arg(drawing).arg(x).arg(y)));
        }
    }

    // A text the font may not hold, or that a layout must handle, is the painter's: nothing drawn.
    void leavesOtherTextsToThePainter_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("Korean") << QStringLiteral("온도 01");
        QTest::newRow("Latin-1 beyond ASCII") << QStringLiteral("25.0 °C");
        QTest::newRow("a tab") << QStringLiteral("01\tRX");
        QTest::newRow("a line break") << QStringLiteral("01\nRX");
    }
    void leavesOtherTextsToThePainter() {
        QFETCH(QString, text);
        QImage drawn = Blank();
        GlyphText glyphs;
        {
            QPainter painter(&drawn);
            QVERIFY(!glyphs.Draw(&painter, CellFont(), QRect(kBox.topLeft(), QSize(400, kBox.height())),
                                 Qt::AlignLeft | Qt::AlignVCenter, text));
        }
        QCOMPARE(drawn, Blank());
    }
};

QTEST_MAIN(GlyphTextTest)
#include "tst_glyph_text.moc"
