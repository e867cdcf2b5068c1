// SPDX-License-Identifier: GPL-3.0-or-later
// The icons installed for the desktop's icon theme: the scalable one is the program's bolt, and
// each picture from 32 pixels up is that outline drawn at its own size: solid inside, clear
// outside, with any soft pixels within a pixel and a half of the outline (never a blurred or
// blocky enlargement of a smaller picture).
#include <QFile>
#include <QImage>
#include <QLineF>
#include <QPolygonF>
#include <QTest>
#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const QString kImages = QStringLiteral(ORVEL_IMAGES_DIR);

// The outline of icon.svg, in its 32 x 32 view box; empty when the document is not that.
QPolygonF SvgOutline() {
    QFile file(kImages + QStringLiteral("/icon.svg"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QXmlStreamReader xml(&file);
    QPolygonF outline;
    bool viewBox = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto attributes = xml.attributes();
        if (xml.name() == QLatin1String("svg"))
            viewBox = attributes.value(QLatin1String("viewBox")) == QLatin1String("0 0 32 32");
        if (xml.name() == QLatin1String("polygon")) {
            if (attributes.value(QLatin1String("fill"))
                    .compare(QLatin1String("#ffff00"), Qt::CaseInsensitive) != 0)
                return {};
            const auto points =
                attributes.value(QLatin1String("points")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            for (const auto& point : points) {
                const auto xy = point.split(QLatin1Char(','));
                bool okX = false, okY = false;
                if (xy.size() != 2)
                    return {};
                outline << QPointF(xy[0].toDouble(&okX), xy[1].toDouble(&okY));
                if (!okX || !okY)
                    return {};
            }
        }
    }
    return xml.hasError() || !viewBox ? QPolygonF() : outline;
}

double DistanceToOutline(const QPolygonF& outline, QPointF p) {
    double best = std::numeric_limits<double>::max();
    for (qsizetype i = 0; i < outline.size(); ++i) {
        const QPointF a = outline[i], b = outline[(i + 1) % outline.size()];
        const QPointF ab = b - a;
        const double t = std::clamp(QPointF::dotProduct(p - a, ab) / QPointF::dotProduct(ab, ab), 0.0, 1.0);
        best = std::min(best, QLineF(p, a + t * ab).length());
    }
    return best;
}

} // namespace

class TestDesktopIcons : public QObject {
    Q_OBJECT
private slots:
    void scalableIsTheBolt();
    void pictures_data();
    void pictures();
};

// The bolt the 32-pixel icon shows, sampled at pixel centres, is the scalable icon's outline.
void TestDesktopIcons::scalableIsTheBolt() {
    const QPolygonF outline = SvgOutline();
    QVERIFY2(outline.size() >= 3, "icon.svg is not one yellow polygon in a 32 x 32 view box");
    const QImage icon32(kImages + QStringLiteral("/icon32.png"));
    QCOMPARE(icon32.size(), QSize(32, 32));
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            QCOMPARE(qAlpha(icon32.pixel(x, y)) != 0,
                     outline.containsPoint(QPointF(x + 0.5, y + 0.5), Qt::OddEvenFill));
}

void TestDesktopIcons::pictures_data() {
    QTest::addColumn<int>("size");
    for (const int size : {32, 48, 64, 128, 256})
        QTest::addRow("%d", size) << size;
}

void TestDesktopIcons::pictures() {
    QFETCH(int, size);
    const QPolygonF outline = SvgOutline();
    QVERIFY(outline.size() >= 3);
    const QImage icon =
        QImage(kImages + QStringLiteral("/icon%1.png").arg(size)).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(icon.size(), QSize(size, size));
    const double unitsPerPixel = 32.0 / size;
    int solid = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const QRgb p = icon.pixel(x, y);
            if (qAlpha(p) != 0)
                QCOMPARE(p & 0xFFFFFFu, 0xFFFF00u);
            solid += qAlpha(p) == 255;
            const QPointF centre((x + 0.5) * unitsPerPixel, (y + 0.5) * unitsPerPixel);
            // The edge pixels: on the outline, whose corners may move by half a pixel to whole
            // pixels, give or take the half pixel of a smoothed edge.
            if (DistanceToOutline(outline, centre) / unitsPerPixel <= 1.5)
                continue;
            const int expected = outline.containsPoint(centre, Qt::OddEvenFill) ? 255 : 0;
            if (qAlpha(p) != expected)
                QFAIL(qPrintable(QStringLiteral("pixel (%1, %2) has alpha %3, expected %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(qAlpha(p))
                                     .arg(expected)));
        }
    QVERIFY(solid > size * size / 8);
}

QTEST_GUILESS_MAIN(TestDesktopIcons)
#include "tst_desktop_icons.moc"
