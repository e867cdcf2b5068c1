// SPDX-License-Identifier: GPL-3.0-or-later
// The activity lamps on a panel widget, compared with the panel built from the lamp sheet.
#include <QtTest>

#include "display_fixture.h"
#include "lamp_display.h"
#include "panel_widget.h"

// Draws lamps on a panel widget that is never shown and compares its retained picture, pixel by
// pixel, with an expected one. initTestCase loads the printed panel and the lamp sheet that the
// other tests compare against. Each test then makes its own panel and lamps, so no drawn pixels
// carry over between data rows.
class TestLampDisplay : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void draw_data();
    void draw();
    void offLeavesThePanelAsPrinted_data();
    void offLeavesThePanelAsPrinted();
    void stateOutsideTheSheetDrawsNothing_data();
    void stateOutsideTheSheetDrawsNothing();
    void drawsNothingUnlessAttached_data();
    void drawsNothingUnlessAttached();

private:
    QImage m_printed, m_sheet;
};

void TestLampDisplay::initTestCase() {
    m_printed = fixture::Load(":/orvel/panel.png");
    m_sheet = fixture::Load(":/orvel/lamps.png");
    QVERIFY(!m_printed.isNull() && !m_sheet.isNull());
}

void TestLampDisplay::draw_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<QPoint>("at");
    // The order must follow the state numbers, since the index is passed to Draw as the state and
    // labels the row.
    const char* const names[] = {"LAMP_RED", "LAMP_ON", "LAMP_OFF", "LAMP_YELLOW"};
    for (int state = 0; state < 4; ++state) {
        QTest::addRow("%s, transmit lamp", names[state]) << state << QPoint(4, 143);
        QTest::addRow("%s, receive lamp", names[state]) << state << QPoint(4, 149);
    }
    // From x = 250 only 14 of the 24 columns fit on the 264-pixel panel.
    QTest::newRow("clipped at the right edge") << 1 << QPoint(250, 10);
    // Only the cell's last 4 columns and last 2 rows land on the panel.
    QTest::newRow("clipped at the top left") << 3 << QPoint(-20, -4);
    QTest::newRow("off the panel") << 1 << QPoint(264, 143);
    QTest::newRow("far off the panel") << 1 << QPoint(INT_MIN, INT_MAX);
}

// The bar of the state's cell, and nothing else: on a magenta panel every pixel outside the
// 24 x 6 rectangle stays magenta.
void TestLampDisplay::draw() {
    QFETCH(int, state);
    QFETCH(QPoint, at);
    for (const QImage& base : {m_printed, fixture::Solid(264, 162, 0xFF00FF)}) {
        PanelWidget panel;
        panel.setPicture(base);
        CLampDisplay lamps;
        lamps.Attach(&panel);
        lamps.Draw(at.x(), at.y(), state);
        QImage expected = base;
        // State 3, for example, is cut from x = 72, y = 24 of the sheet. The INT_MIN row expects
        // the untouched base, so it skips the paste.
        if (at.x() != INT_MIN)
            fixture::Paste(expected, m_sheet, QRect(24 * state, 24, 24, 6), at);
        COMPARE_IMAGES(panel.image(), expected);
    }
}

void TestLampDisplay::offLeavesThePanelAsPrinted_data() {
    QTest::addColumn<int>("y");
    QTest::newRow("transmit lamp") << 143;
    QTest::newRow("receive lamp") << 149;
}

// After a bright look, LAMP_OFF brings back exactly the printed bar.
void TestLampDisplay::offLeavesThePanelAsPrinted() {
    QFETCH(int, y);
    PanelWidget panel;
    CLampDisplay lamps;
    lamps.Attach(&panel);
    lamps.Draw(4, y, LAMP_ON);
    // Without this check the test would also pass if neither Draw did anything.
    QVERIFY(panel.image() != m_printed);
    lamps.Draw(4, y, LAMP_OFF);
    COMPARE_IMAGES(panel.image(), m_printed);
}

void TestLampDisplay::stateOutsideTheSheetDrawsNothing_data() {
    fixture::AddOutsideTheSheetRows(4);
}

void TestLampDisplay::stateOutsideTheSheetDrawsNothing() {
    QFETCH(int, value);
    PanelWidget panel;
    CLampDisplay lamps;
    lamps.Attach(&panel);
    // A lit lamp is drawn first, so that a bad state which erased or repainted it would show.
    lamps.Draw(4, 149, LAMP_YELLOW);
    const QImage before = panel.image().copy();
    lamps.Draw(4, 149, value);
    COMPARE_IMAGES(panel.image(), before);
}

void TestLampDisplay::drawsNothingUnlessAttached_data() {
    fixture::AddDetachedRows();
}

void TestLampDisplay::drawsNothingUnlessAttached() {
    QFETCH(QByteArray, steps);
    PanelWidget panel;
    CLampDisplay lamps;
    fixture::RunSteps(lamps, panel, steps);
    // LAMP_ON differs from the printed bar here, so a Draw that got through would fail the
    // comparison.
    lamps.Draw(4, 143, LAMP_ON);
    COMPARE_IMAGES(panel.image(), m_printed);
}

QTEST_MAIN(TestLampDisplay)
#include "tst_lamp_display.moc"
