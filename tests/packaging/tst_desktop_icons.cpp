// SPDX-License-Identifier: GPL-3.0-or-later
// The icons installed for the desktop's icon theme: the scalable one is the program's bolt, and
// each picture from 32 pixels up is that outline drawn at its own size: solid inside, clear
// outside, with any soft pixels within a pixel and a half of the outline (never a blurred or
// blocky enlargement of a smaller picture). From 48 pixels up a dark rim keeps the bolt visible
// on light panels as well as dark ones.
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

QPolygonF ParsePoints(QStringView text) {
    QPolygonF polygon;
    for (const auto& point : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const auto xy = point.split(QLatin1Char(','));
        bool okX = false, okY = false;
        if (xy.size() != 2)
            return {};
        polygon << QPointF(xy[0].toDouble(&okX), xy[1].toDouble(&okY));
        if (!okX || !okY)
            return {};
    }
    return polygon;
}

// icon.svg in its 32 x 32 view box: the yellow bolt, and the dark rim laid under it (the same
// outline, stroked); empty outlines when the document is not that.
struct SvgIcon {
    QPolygonF bolt, rim;
    QString rimColour;
    double rimStroke = 0;
};

SvgIcon ReadSvg() {
    QFile file(kImages + QStringLiteral("/icon.svg"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QXmlStreamReader xml(&file);
    SvgIcon icon;
    bool viewBox = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto attributes = xml.attributes();
        if (xml.name() == QLatin1String("svg"))
            viewBox = attributes.value(QLatin1String("viewBox")) == QLatin1String("0 0 32 32");
        if (xml.name() != QLatin1String("polygon"))
            continue;
        const QPolygonF points = ParsePoints(attributes.value(QLatin1String("points")));
        const auto fill = attributes.value(QLatin1String("fill"));
        if (fill.compare(QLatin1String("#ffff00"), Qt::CaseInsensitive) == 0) {
            if (!icon.bolt.isEmpty() || icon.rim.isEmpty())
                return {};  // one bolt, over its rim
            icon.bolt = points;
        } else {
            if (!icon.rim.isEmpty() || attributes.value(QLatin1String("stroke")) != fill)
                return {};
            icon.rim = points;
            icon.rimColour = fill.toString();
            icon.rimStroke = attributes.value(QLatin1String("stroke-width")).toDouble();
        }
    }
    return xml.hasError() || !viewBox ? SvgIcon() : icon;
}

// The contrast ratio of two colours as the web's accessibility rules define it: 1 for the same
// light, 21 for black on white; 3 is the least for a shape to stand out.
double Luminance(QRgb c) {
    const auto linear = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(c)) + 0.7152 * linear(qGreen(c)) + 0.0722 * linear(qBlue(c));
}

double Contrast(QRgb a, QRgb b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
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
    void boltStandsOut_data();
    void boltStandsOut();
};

// The bolt the 32-pixel icon shows, sampled at pixel centres, is the scalable icon's outline,
// and the scalable icon has a dark rim around that same outline, inside its view box.
void TestDesktopIcons::scalableIsTheBolt() {
    const SvgIcon svg = ReadSvg();
    const QPolygonF& outline = svg.bolt;
    QVERIFY2(outline.size() >= 3, "icon.svg is not a yellow polygon over its rim in a 32 x 32 view box");
    QCOMPARE(svg.rim, outline);
    QVERIFY(Contrast(QColor(svg.rimColour).rgb(), qRgb(255, 255, 255)) >= 3);
    const double rim = svg.rimStroke / 2;
    QVERIFY(rim >= 0.5);
    QVERIFY(outline.boundingRect().adjusted(-rim, -rim, rim, rim).intersected(QRectF(0, 0, 32, 32)) ==
            outline.boundingRect().adjusted(-rim, -rim, rim, rim));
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

// Solid yellow inside the outline and clear outside it; the 32-pixel picture (the product's own)
// is only the yellow, the larger ones may put their rim within three grid units of the edge.
void TestDesktopIcons::pictures() {
    QFETCH(int, size);
    const QPolygonF outline = ReadSvg().bolt;
    QVERIFY(outline.size() >= 3);
    const QImage icon =
        QImage(kImages + QStringLiteral("/icon%1.png").arg(size)).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(icon.size(), QSize(size, size));
    const double unitsPerPixel = 32.0 / size;
    const double rimPixels = size > 32 ? std::max(1.5, 0.75 / unitsPerPixel) : 0.0;
    int solid = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const QRgb p = icon.pixel(x, y);
            const QPointF centre((x + 0.5) * unitsPerPixel, (y + 0.5) * unitsPerPixel);
            const bool inside = outline.containsPoint(centre, Qt::OddEvenFill);
            solid += qAlpha(p) == 255;
            // The edge pixels: on the outline, whose corners may move by half a pixel to whole
            // pixels, give or take the half pixel of a smoothed edge, and the rim outside it.
            const double distance = DistanceToOutline(outline, centre) / unitsPerPixel;
            if (distance <= 1.5 + (inside ? 0.0 : rimPixels))
                continue;
            const QRgb expected = inside ? qRgba(255, 255, 0, 255) : qRgba(0, 0, 0, 0);
            if (p != expected && (qAlpha(p) != 0 || qAlpha(expected) != 0))
                QFAIL(qPrintable(QStringLiteral("pixel (%1, %2) is #%3, expected #%4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(p, 8, 16, QLatin1Char('0'))
                                     .arg(expected, 8, 16, QLatin1Char('0'))));
        }
    QVERIFY(solid > size * size / 8);
}

void TestDesktopIcons::boltStandsOut_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<QRgb>("panel");
    for (const int size : {48, 64, 128, 256}) {
        QTest::addRow("%d on white", size) << size << qRgb(255, 255, 255);
        QTest::addRow("%d on light grey", size) << size << qRgb(0xEF, 0xEF, 0xEF);
        QTest::addRow("%d on dark grey", size) << size << qRgb(0x30, 0x30, 0x30);
        QTest::addRow("%d on black", size) << size << qRgb(0, 0, 0);
    }
}

// The pictures from 48 pixels up, laid on a light or dark panel: all along each edge of the bolt,
// the yellow just inside has a contrast of at least 3 with something within two and a half
// pixels outside it (the rim on a light panel; the rim or the panel on a dark one).
void TestDesktopIcons::boltStandsOut() {
    QFETCH(int, size);
    QFETCH(QRgb, panel);
    const QPolygonF outline = ReadSvg().bolt;
    QVERIFY(outline.size() >= 3);
    const QImage icon =
        QImage(kImages + QStringLiteral("/icon%1.png").arg(size)).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(icon.size(), QSize(size, size));
    QImage onPanel(size, size, QImage::Format_RGB32);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const QRgb p = icon.pixel(x, y);
            const auto over = [&](int top, int under) {
                return (top * qAlpha(p) + under * (255 - qAlpha(p)) + 127) / 255;
            };
            onPanel.setPixel(x, y, qRgb(over(qRed(p), qRed(panel)), over(qGreen(p), qGreen(panel)),
                                        over(qBlue(p), qBlue(panel))));
        }
    const double scale = size / 32.0;
    const auto at = [&](QPointF p) {
        const QPoint pixel(int(std::floor(p.x())), int(std::floor(p.y())));
        return onPanel.rect().contains(pixel) ? onPanel.pixel(pixel) : panel;
    };
    // Clockwise on screen when the signed area is positive, so the outward normal turns left.
    double area = 0;
    for (qsizetype i = 0; i < outline.size(); ++i) {
        const QPointF a = outline[i], b = outline[(i + 1) % outline.size()];
        area += a.x() * b.y() - b.x() * a.y();
    }
    int samples = 0;
    for (qsizetype i = 0; i < outline.size(); ++i) {
        const QPointF a = outline[i] * scale, b = outline[(i + 1) % outline.size()] * scale;
        const QLineF edge(a, b);
        QPointF outward = QPointF(edge.dy(), -edge.dx()) / edge.length();
        if (area < 0)
            outward = -outward;
        // Away from the corners, where the rim rounds off, and from the narrow tips.
        for (double t = 3; t <= edge.length() - 3; t += 1) {
            const QPointF p = edge.pointAt(t / edge.length());
            const QPointF inner = p - 2 * outward;
            if (DistanceToOutline(outline, inner / scale) * scale < 1.5)
                continue;
            ++samples;
            const QRgb yellow = at(inner);
            QCOMPARE(yellow, qRgb(255, 255, 0));
            double best = 0;
            for (double d = 0; d <= 2.5; d += 0.25)
                best = std::max(best, Contrast(yellow, at(p + d * outward)));
            if (best < 3)
                QFAIL(qPrintable(QStringLiteral("the edge at (%1, %2) has a contrast of only %3")
                                     .arg(p.x())
                                     .arg(p.y())
                                     .arg(best, 0, 'f', 2)));
        }
    }
    QVERIFY(samples > size);
}

QTEST_GUILESS_MAIN(TestDesktopIcons)
#include "tst_desktop_icons.moc"
