// SPDX-License-Identifier: GPL-3.0-or-later
// The console with COM1 bound to a serial device server: Debian's ser2net serving the simulated
// bus over RFC 2217, stopped mid-test as a pulled adapter, and started again.
#include <QApplication>
#include <QCheckBox>
#include <QTest>

#include "console_rig.h"
#include "device_server.h"
#include "sim_server.h"

using namespace std::chrono_literals;

class TestPollingNetwork : public QObject {
    Q_OBJECT

private slots:
    void init() { ResetProgramState(); }
    void lostAndBackLikeAPulledAdapter();
};

namespace {

// Ticks (as the console's timer would, without its 600 ms) until done says so or 20 s pass.
template <typename Done> bool TickUntil(CTestDlg& dlg, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        dlg.OnTimer(0);
        QTest::qWait(20);
    }
    return true;
}

} // namespace

void TestPollingNetwork::lostAndBackLikeAPulledAdapter() {
    SimOptions options;
    options.controllers = {{3, 24.6, 30.0, 1}};
    options.pvMoves = false;
    SimServer sim(options);
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());
    DeviceServer server(sim.DevicePath());
    QVERIFY2(server.Start(&error), error.c_str());
    ConsoleRig rig(server.TelnetName());
    CTestDlg& dlg = rig.Dlg();
    const QString caption = dlg.windowTitle();
    dlg.m_chkPnp->setChecked(false);
    rig.SetList("03*");
    QVERIFY(TickUntil(dlg, [&] { return QByteArray(dlg.m_szPV) == "  24.6"; }));

    server.Stop();
    QVERIFY(TickUntil(dlg, [&] { return dlg.IsLineLost(); }));
    const QString lost = "COM1 lost, waiting for it (" + QString::fromStdString(server.TelnetName()) + ") \u2014 " + caption;
    QCOMPARE(dlg.windowTitle(), lost);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(QByteArray(dlg.m_szPV), QByteArray("  24.6"));

    QVERIFY2(server.Start(&error), error.c_str());
    QVERIFY(TickUntil(dlg, [&] { return !dlg.IsLineLost() && dlg.windowTitle() == caption; }));
    QVERIFY(dlg.m_port.IsOpen());
    const uint64_t before = sim.AnswersSent();
    QVERIFY(TickUntil(dlg, [&] { return sim.AnswersSent() > before; }));
}

QTEST_MAIN(TestPollingNetwork)
#include "tst_polling_network.moc"
