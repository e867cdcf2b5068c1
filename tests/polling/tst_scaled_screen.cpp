// SPDX-License-Identifier: GPL-3.0-or-later
// The console on a scaled screen (QT_SCALE_FACTOR, set per test by CTest): it polls the
// simulated bus, and what reaches the window is the panel drawn without blur, gaps or seams.
#include <QCheckBox>
#include <QComboBox>
#include <QBackingStore>
#include <QTest>
#include <QWindow>

#include <cmath>

#include "console_rig.h"
#include "panel_widget.h"
#include "sim_server.h"

namespace {

// The panel as the window holds it for the screen, in device pixels: the window's backing store,
// into which partial repaints of single cells have been painted. (The offscreen platform's
// window grab crops in logical pixels, so it cannot serve.)
QImage PanelOnScreen(const CTestDlg& dlg) {
    const qreal factor = dlg.devicePixelRatioF();
    const auto* store = dynamic_cast<const QImage*>(dlg.backingStore()->paintDevice());
    if (store == nullptr)
        return QImage();
    const QImage window = store->convertToFormat(QImage::Format_RGB32);
    const QRect logical(dlg.m_stcPanel->mapTo(&dlg, QPoint(0, 0)), dlg.m_stcPanel->size());
    const QRect device(int(std::lround(logical.x() * factor)), int(std::lround(logical.y() * factor)),
                       int(std::lround(logical.width() * factor)), int(std::lround(logical.height() * factor)));
    return window.copy(device);
}

// Device pixels whose colour is not that of the picture pixel under their centre, nor of one
// next to it (where a fractional factor may round either way). A gap or a seam shows the
// dialog's background or a smoothed mix, and is counted.
int StrayPixels(const QImage& device, const QImage& picture, qreal factor) {
    int stray = 0;
    for (int y = 0; y < device.height(); ++y) {
        for (int x = 0; x < device.width(); ++x) {
            const int sx = std::min(int((x + 0.5) / factor), picture.width() - 1);
            const int sy = std::min(int((y + 0.5) / factor), picture.height() - 1);
            const QRgb seen = device.pixel(x, y);
            bool found = false;
            for (int dy = -1; dy <= 1 && !found; ++dy)
                for (int dx = -1; dx <= 1 && !found; ++dx) {
                    const QPoint p(sx + dx, sy + dy);
                    found = picture.rect().contains(p) && picture.pixel(p) == seen;
                }
            stray += found ? 0 : 1;
        }
    }
    return stray;
}

} // namespace

class TestScaledScreen : public QObject {
    Q_OBJECT

private slots:
    void init() { ResetProgramState(); }
    void pollsAndDrawsThePanelScaled();
};

void TestScaledScreen::pollsAndDrawsThePanelScaled() {
    const qreal factor = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble();
    QVERIFY2(factor > 1.0, "run with QT_SCALE_FACTOR above 1");

    SimOptions options;
    options.controllers = {{1, 21.5, 30.0, 1}};
    options.pvMoves = false;
    SimServer sim(options);
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());
    ConsoleRig rig(sim.DevicePath(), true);
    CTestDlg& dlg = rig.Dlg();
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QCOMPARE(dlg.devicePixelRatioF(), factor);
    // Qt scales the dialog as a whole: in its own units it keeps its one size.
    QCOMPARE(dlg.size(), QSize(362, 215));

    // The poll cycle runs on the real timer and its draws reach the panel.
    QTRY_COMPARE_WITH_TIMEOUT(rig.List(), QString("01*"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(QByteArray(dlg.m_szSV), QByteArray("  30.0"), 10000);
    QVERIFY(rig.Shows(ROW_GREEN, PV_X, PV_Y, "  21.5"));
    QVERIFY(rig.Shows(ROW_RED, SV_X, SV_Y, "  30.0"));
    dlg.m_chkAutoscan->click(); // no more draws while the screen is read
    QTest::qWait(50);

    const QImage picture = dlg.m_stcPanel->image();
    const QImage onScreen = PanelOnScreen(dlg);
    QCOMPARE(onScreen.size(), QSize(int(std::lround(picture.width() * factor)),
                                    int(std::lround(picture.height() * factor))));
    const int whole = int(factor);
    if (whole == factor) {
        // Each picture pixel is an exact whole x whole block: the block's every pixel equals it.
        int differing = 0;
        for (int y = 0; y < onScreen.height(); ++y)
            for (int x = 0; x < onScreen.width(); ++x)
                differing += onScreen.pixel(x, y) != picture.pixel(x / whole, y / whole) ? 1 : 0;
        QCOMPARE(differing, 0);
        // And reduced exactly, the screen is the picture, readouts and lamps included.
        QImage reduced(picture.size(), QImage::Format_RGB32);
        for (int y = 0; y < reduced.height(); ++y)
            for (int x = 0; x < reduced.width(); ++x)
                reduced.setPixel(x, y, onScreen.pixel(x * whole, y * whole));
        QVERIFY(reduced == picture);
    } else {
        QCOMPARE(StrayPixels(onScreen, picture, factor), 0);
    }
}

QTEST_MAIN(TestScaledScreen)
#include "tst_scaled_screen.moc"
