// SPDX-License-Identifier: GPL-3.0-or-later
// Where the bus monitor opens beside the console, for screens small and large, scale factors
// that shrink the logical screen, and window managers that add a frame.
#include <QTest>

#include "window_placement.h"

class TestWindowPlacement : public QObject {
    Q_OBJECT
private slots:
    void monitorGeometry_data();
    void monitorGeometry();
};

void TestWindowPlacement::monitorGeometry_data() {
    QTest::addColumn<QRect>("console"); // its frame
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QSize>("decoration");
    QTest::addColumn<QRect>("monitor"); // frame position, client size
    QTest::addColumn<bool>("overlaps"); // the console is partly covered

    const QSize none(0, 0); // wanted: 1240x620
    QTest::newRow("room below: under the console, lined up with it")
        << QRect(100, 100, 360, 240) << QRect(0, 0, 1920, 1080) << none << QRect(100, 348, 1240, 620) << false;
    QTest::newRow("no room below, room to the right")
        << QRect(0, 600, 360, 240) << QRect(0, 0, 1920, 1080) << none << QRect(368, 460, 1240, 620) << false;
    QTest::newRow("a frame of the window manager's is room taken too")
        << QRect(100, 100, 360, 240) << QRect(0, 0, 1920, 1080) << QSize(10, 30) << QRect(100, 348, 1240, 620)
        << false;
    // The console centred on a 1280x1024 screen without a window manager: no side holds the
    // wanted size, so the monitor takes the roomiest one, shrunk, and both stay visible.
    QTest::newRow("1280x1024, console centred: above it (a row more than below), shrunk")
        << QRect(459, 405, 362, 215) << QRect(0, 0, 1280, 1024) << none << QRect(40, 0, 1240, 397) << false;
    QTest::newRow("a screen smaller than the wanted size: clamped, beside the console")
        << QRect(0, 0, 100, 100) << QRect(0, 0, 800, 600) << none << QRect(108, 0, 692, 600) << false;
    QTest::newRow("a second screen to the right of the first")
        << QRect(2000, 100, 360, 240) << QRect(1920, 0, 1280, 1024) << none << QRect(1960, 348, 1240, 620)
        << false;
    // Scale factor 2 on 1280x1024 leaves 640x512 logical pixels: the monitor shrinks to the room
    // below the console.
    QTest::newRow("scale 2 on 1280x1024: below, shrunk to the room there")
        << QRect(139, 148, 362, 215) << QRect(0, 0, 640, 512) << none << QRect(0, 371, 640, 141) << false;
    QTest::newRow("a console that fills the screen: the least size, over it")
        << QRect(0, 0, 800, 560) << QRect(0, 0, 800, 600) << none << QRect(0, 480, 320, 120) << true;
    QTest::newRow("scale 1.25 on 1280x1024: below, shrunk")
        << QRect(331, 302, 362, 215) << QRect(0, 0, 1024, 819) << none << QRect(0, 525, 1024, 294) << false;
}

void TestWindowPlacement::monitorGeometry() {
    QFETCH(QRect, console);
    QFETCH(QRect, available);
    QFETCH(QSize, decoration);
    QFETCH(QRect, monitor);
    QFETCH(bool, overlaps);
    const QRect placed = MonitorGeometry(console, available, QSize(1240, 620), decoration);
    QCOMPARE(placed, monitor);
    const QRect frame(placed.topLeft(), placed.size() + decoration);
    QVERIFY2(available.contains(frame), "the monitor reaches off the screen");
    QCOMPARE(frame.intersects(console), overlaps);
}

QTEST_APPLESS_MAIN(TestWindowPlacement)
#include "tst_window_placement.moc"
