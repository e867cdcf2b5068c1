// SPDX-License-Identifier: GPL-3.0-or-later
// The console against the simulated bus: discovery on the real poll timer, a write that
// changes a controller, each controller's SV shown with its own decimal count, and a bus full of faults.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "console_rig.h"
#include "sim_server.h"

namespace {

SimOptions Bus(std::vector<SimController> controllers) {
    SimOptions options;
    options.controllers = std::move(controllers);
    options.pvMoves = false;
    return options;
}

// Texts FormatReading can give for a value that a controller sends as four digits with its own
// decimal count, read back with a decimal count of shown.
QByteArray ReadoutText(double value, int decimals, int shown) {
    const long digits = std::lround(value * std::pow(10.0, decimals));
    Reading reading;
    reading.nDecimals = shown;
    reading.fValue = float(double(digits) * std::pow(0.1, std::max(shown, 0)));
    char text[READOUT_TEXT_SIZE];
    FormatReading(reading, text);
    return text;
}

} // namespace

class TestPollingSim : public QObject {
    Q_OBJECT

private slots:
    void init() { ResetProgramState(); }

    void findsControllersOnTheRealTimer();
    void svShownWithItsOwnControllersDecimals();
    void typedWriteChangesTheSetValue();
    void readsThroughAnEchoingLine();
    void pulledAdapterComesBack_data();
    void pulledAdapterComesBack();
    void barePseudoTerminalIsNotTakenAgain();
    void faultsNeverBreakTheCycle();
    void answerTimeIsTheControllers_data();
    void answerTimeIsTheControllers();

private:
    // One request tick and the answer tick after it, the latter once the bus has answered (or
    // the wait for an answer that may not come has ended).
    void Exchange(ConsoleRig& rig, SimServer& sim, std::chrono::milliseconds answerWait);
};

void TestPollingSim::Exchange(ConsoleRig& rig, SimServer& sim, std::chrono::milliseconds answerWait) {
    // The answer tick comes once the bus has done all it does within answerWait of the request
    // (an answer, a late one not yet, noise, nothing) and the console has it queued.
    const uint64_t requests = sim.RequestsSeen();
    const uint64_t written = sim.BytesWritten();
    rig.Dlg().OnTimer(0);
    QVERIFY(sim.WaitForLineSettled(requests + 1, std::chrono::steady_clock::now() + answerWait, 10s));
    QVERIFY(WaitQueuedAtConsole(sim.DevicePath(), int(sim.BytesWritten() - written), 10s));
    rig.Dlg().OnTimer(0);
}

// As a user sees it: started, the console finds the bus, shows the selected controller, and
// then takes a typed command once "Autoscan" is unchecked.
void TestPollingSim::findsControllersOnTheRealTimer() {
    SimServer sim(Bus({{1, 21.5, 30.0, 1}, {2, 11.2, 15.0, 1}}));
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());
    ConsoleRig rig(sim.DevicePath(), true);
    CTestDlg& dlg = rig.Dlg();
    QVERIFY(dlg.IsPolling());

    // walk 01, poll 01 (PV), walk 02, poll 01 (SV): eight ticks.
    QTRY_COMPARE_WITH_TIMEOUT(rig.List(), QString("01*,02"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(QByteArray(dlg.m_szSV), QByteArray("  30.0"), 10000);
    QCOMPARE(QByteArray(dlg.m_szPV), QByteArray("  21.5"));
    QVERIFY(rig.Shows(ROW_GREEN, PV_X, PV_Y, "  21.5"));
    QVERIFY(rig.Shows(ROW_RED, SV_X, SV_Y, "  30.0"));

    dlg.m_chkAutoscan->click();
    QVERIFY(!dlg.IsPolling());
    QVERIFY(dlg.m_btnSend->isEnabled());
    QVERIFY(dlg.m_edtCommand->isEnabled());
    dlg.m_edtCommand->setText("01RXS0");
    const uint64_t answers = sim.AnswersSent();
    dlg.m_btnSend->click();
    QCOMPARE(sim.AnswersSent(), answers + 1);
    QCOMPARE(dlg.m_stcBcc->text(), QString("ETX,69"));
    const std::vector<unsigned char> answer = BuildAnswerFrame('R', 1, true, 30.0, 1);
    QCOMPARE(dlg.m_edtResponse->text(),
             DumpOf(QByteArray(reinterpret_cast<const char*>(answer.data()), qsizetype(answer.size()))));
    QCOMPARE(rig.Lamp(RX_LAMP_Y), LAMP_ON);
}

// On a bus mixing decimal counts, a PV answer from 05 to a walk step between 03's PV and SV
// leaves 03's SV scaled with 03's own count: 30.0, not 300.
void TestPollingSim::svShownWithItsOwnControllersDecimals() {
    SimServer sim(Bus({{3, 24.6, 30.0, 1}, {5, 112, 150, 0}}));
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());
    ConsoleRig rig(sim.DevicePath());
    CTestDlg& dlg = rig.Dlg();
    rig.SetList("03*");
    g_bPollSV = 1; // the next poll of 03 asks for PV, the one after for SV
    dlg.m_byScanAddr = 4;
    dlg.m_bPollSelected = 1;

    Exchange(rig, sim, 2s);
    QCOMPARE(dlg.m_edtCommand->text(), QString("03RXP0"));
    QCOMPARE(QByteArray(dlg.m_szPV), QByteArray("  24.6"));
    Exchange(rig, sim, 2s);
    QCOMPARE(dlg.m_edtCommand->text(), QString("05RXP0"));
    QCOMPARE(rig.List(), QString("03*,05"));
    QCOMPARE(g_nDecimals, 0);
    Exchange(rig, sim, 2s);
    QCOMPARE(dlg.m_edtCommand->text(), QString("03RXS0"));
    QCOMPARE(QByteArray(dlg.m_szSV), QByteArray("  30.0"));
    QVERIFY(rig.Shows(ROW_RED, SV_X, SV_Y, "  30.0"));
}

void TestPollingSim::typedWriteChangesTheSetValue() {
    SimServer sim(Bus({{1, 21.5, 30.0, 1}}));
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());
    ConsoleRig rig(sim.DevicePath());
    CTestDlg& dlg = rig.Dlg();
    dlg.m_chkAutoscan->click();
    dlg.m_edtCommand->setText("01WXS0 0250");

    dlg.m_btnSend->click();
    QCOMPARE(sim.Controller(1).sv, 25.0);
    QCOMPARE(dlg.m_stcBcc->text(), QString("ETX,4B"));
    QCOMPARE(dlg.m_edtResponse->text(), DumpOf(Hex("06 02 30 31 57 44 53 30 20 30 32 35 30 03 51")));
    QCOMPARE(rig.Lamp(RX_LAMP_Y), LAMP_ON);
    QCOMPARE(rig.List(), QString("01*"));
    // No PV answer yet: the SV goes with the start-up decimal count of 0.
    QCOMPARE(QByteArray(dlg.m_szSV), QByteArray("  250"));
}

// A 2-wire adapter hears its own requests: every request comes back ahead of its answer. Polls
// and a typed write read through it, and the dump shows only what was decoded.
void TestPollingSim::readsThroughAnEchoingLine() {
    SimOptions options = Bus({{1, 21.5, 30.0, 1}});
    options.busFaults.echo = true;
    SimServer sim(options);
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());
    ConsoleRig rig(sim.DevicePath());
    CTestDlg& dlg = rig.Dlg();
    dlg.m_chkPnp->setChecked(false);
    rig.SetList("01*");

    dlg.OnTimer(0);
    QVERIFY(sim.WaitForAnswers(1, 2s));
    QVERIFY(WaitQueuedAtConsole(sim.DevicePath(), POLL_BLOCK_LENGTH + READ_ANSWER_LENGTH));
    dlg.OnTimer(0);
    const std::vector<unsigned char> pv = BuildAnswerFrame('R', 1, false, 21.5, 1);
    QCOMPARE(dlg.m_edtResponse->text(),
             DumpOf(QByteArray(reinterpret_cast<const char*>(pv.data()), qsizetype(pv.size()))));
    QCOMPARE(rig.Lamp(RX_LAMP_Y), LAMP_ON);
    QCOMPARE(QByteArray(dlg.m_szPV), QByteArray("  21.5"));

    dlg.m_chkAutoscan->click();
    dlg.m_edtCommand->setText("01WXS0 0250");
    dlg.m_btnSend->click();
    QCOMPARE(sim.Controller(1).sv, 25.0);
    QCOMPARE(dlg.m_edtResponse->text(), DumpOf(Hex("06 02 30 31 57 44 53 30 20 30 32 35 30 03 51")));
    QCOMPARE(rig.Lamp(RX_LAMP_Y), LAMP_ON);
    QCOMPARE(QByteArray(dlg.m_szSV), QByteArray("  25.0"));
}

// The adapter is pulled while an answer is due and plugged back later. The port is opened by a
// link, as by /dev/serial/by-id/..., which the bus takes down and puts up again with a new
// pseudo-terminal behind it. Meanwhile the caption says why nothing changes, no box stops the
// user, the readouts and the list stay; then the same path is reopened and polling goes on.
void TestPollingSim::pulledAdapterComesBack_data() {
    QTest::addColumn<bool>("settingsApplied");
    QTest::newRow("found again by the next tick") << false;
    QTest::newRow("settings applied once it is back") << true;
}

void TestPollingSim::pulledAdapterComesBack() {
    QFETCH(bool, settingsApplied);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SimOptions options = Bus({{3, 24.6, 30.0, 1}});
    options.symlink = dir.filePath("usb-Orvel_RS485-if00-port0").toStdString();
    auto sim = std::make_unique<SimServer>(options);
    std::string error;
    QVERIFY2(sim->Start(&error), error.c_str());
    ConsoleRig rig(options.symlink);
    CTestDlg& dlg = rig.Dlg();
    const QString caption = dlg.windowTitle();
    dlg.m_chkPnp->setChecked(false);
    rig.SetList("03*");
    Exchange(rig, *sim, 2s);
    QCOMPARE(QByteArray(dlg.m_szPV), QByteArray("  24.6"));

    dlg.OnTimer(0); // asks 03 for SV
    QVERIFY(sim->WaitForRequests(2, 2s));
    sim.reset(); // pulled
    dlg.OnTimer(0);
    QVERIFY(dlg.IsLineLost());
    QVERIFY(!dlg.m_port.IsOpen());
    const QString lost =
        "COM1 lost, waiting for it (" + dir.filePath("usb-Orvel_RS485-if00-port0") + ") \u2014 " + caption;
    QCOMPARE(dlg.windowTitle(), lost);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(rig.List(), QString("03*"));
    QCOMPARE(QByteArray(dlg.m_szPV), QByteArray("  24.6"));
    QCOMPARE(QByteArray(dlg.m_szSV), QByteArray()); // 03's SV had not come yet
    QCOMPARE(rig.Lamp(RX_LAMP_Y), LAMP_OFF); // not silence: nothing was heard at all
    for (int tick = 0; tick < 3; ++tick) {
        dlg.OnTimer(0);
        QCOMPARE(dlg.windowTitle(), lost);
        QCOMPARE(rig.List(), QString("03*"));
    }

    sim = std::make_unique<SimServer>(options); // plugged back
    QVERIFY2(sim->Start(&error), error.c_str());
    if (settingsApplied) { // what applying changed settings does; the port opens, so no box
        dlg.CloseLink();
        dlg.OpenLink();
        QVERIFY(!dlg.IsLineLost());
        QCOMPARE(dlg.windowTitle(), caption);
    }
    Exchange(rig, *sim, 2s);
    QVERIFY(!dlg.IsLineLost());
    QCOMPARE(dlg.windowTitle(), caption);
    QVERIFY(dlg.m_port.IsOpen());
    QCOMPARE(dlg.m_edtCommand->text(), QString("03RXP0"));
    Exchange(rig, *sim, 2s);
    QCOMPARE(dlg.m_edtCommand->text(), QString("03RXS0"));
    QCOMPARE(QByteArray(dlg.m_szSV), QByteArray("  30.0"));
}

// The console was bound to a bare /dev/pts/N and its bus went away. The system hands that number
// to the next program that asks: here the test, which takes it while the console keeps ticking.
// Not a byte and no line setting of the console may reach that program's terminal.
void TestPollingSim::barePseudoTerminalIsNotTakenAgain() {
    auto sim = std::make_unique<SimServer>(Bus({{1, 21.5, 30.0, 1}}));
    std::string error;
    QVERIFY2(sim->Start(&error), error.c_str());
    const std::string path = sim->DevicePath();
    ConsoleRig rig(path);
    CTestDlg& dlg = rig.Dlg();
    const QString caption = dlg.windowTitle();
    dlg.m_chkPnp->setChecked(false);
    rig.SetList("01*");
    Exchange(rig, *sim, 2s);
    QCOMPARE(QByteArray(dlg.m_szPV), QByteArray("  21.5"));

    sim.reset();
    dlg.OnTimer(0);
    dlg.OnTimer(0);
    QVERIFY(dlg.IsLineLost());
    QVERIFY(!dlg.m_port.IsOpen());
    QVERIFY2(dlg.windowTitle().startsWith("COM1 gone, not reopened (" + QString::fromStdString(path) + ")"),
             qPrintable(dlg.windowTitle()));
    QVERIFY2(dlg.windowTitle().endsWith(" \u2014 " + caption), qPrintable(dlg.windowTitle()));
    QVERIFY2(dlg.windowTitle().contains("orvel-sim --link"), qPrintable(dlg.windowTitle()));

    // Pseudo-terminals until the number comes back; others may be taking numbers meanwhile.
    std::vector<int> taken;
    const auto closeTaken = qScopeGuard([&] {
        for (const int fd : taken)
            close(fd);
    });
    int other = -1;
    for (int tries = 0; tries < 256 && other < 0; ++tries) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(master >= 0);
        taken.push_back(master);
        char name[64] = {};
        QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0 && ptsname_r(master, name, sizeof name) == 0);
        if (path == name)
            other = master;
    }
    if (other < 0)
        QSKIP("the freed pseudo-terminal number went to another program");
    termios before{};
    QCOMPARE(tcgetattr(other, &before), 0); // the master reads the terminal's settings

    for (int tick = 0; tick < 6; ++tick)
        dlg.OnTimer(0);
    dlg.m_chkAutoscan->click();
    dlg.m_edtCommand->setText("01RXP0");
    dlg.m_btnSend->click();
    QVERIFY(dlg.IsLineLost());
    QVERIFY(!dlg.m_port.IsOpen());

    pollfd in{other, POLLIN, 0};
    QCOMPARE(poll(&in, 1, 200), 0);
    termios after{};
    QCOMPARE(tcgetattr(other, &after), 0);
    QCOMPARE(after.c_lflag, before.c_lflag);
    QCOMPARE(after.c_iflag, before.c_iflag);
    QCOMPARE(after.c_cflag, before.c_cflag);
    QVERIFY((after.c_lflag & ICANON) != 0); // still the fresh terminal it was handed out as
}

void TestPollingSim::faultsNeverBreakTheCycle() {
    SimOptions options = Bus({{1, 21.5, 30.0, 1},
                              {2, -5.5, 10.0, 1},
                              {3, 7.0, 8.0, 1},
                              {50, 112, 150, 0},
                              {51, -40, 45, 0},
                              {97, 1.25, 2.5, 2},
                              {98, 0.5, 0.75, 3},
                              {99, 3.25, 4.5, 2}});
    SimFaults& f = options.busFaults;
    f.delay = f.silence = f.badBcc = f.garbage = f.split = f.flood = f.wrongAddress = 0.1;
    f.delayMs = 100;
    f.splitPauseMs = 50;
    f.floodBytes = 100;
    options.seed = 20240611;
    SimServer sim(options);
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());
    ConsoleRig rig(sim.DevicePath());
    CTestDlg& dlg = rig.Dlg();

    // Every text an accepted answer of these controllers can give, under any decimal count
    // that one of their PV answers can set; or the blank of a readout waiting for its controller.
    QSet<QByteArray> pvTexts{"    0", ""}, svTexts{"    0", ""};
    for (const SimController& c : options.controllers) {
        pvTexts << ReadoutText(c.pv, c.decimals, c.decimals);
        for (const SimController& other : options.controllers)
            svTexts << ReadoutText(c.sv, c.decimals, other.decimals);
    }

    const QRegularExpression address("^(0[1-9]|[1-9][0-9])$");
    int requests = 0;
    int mostListed = 0;
    for (; requests < 200; ++requests) {
        Exchange(rig, sim, 250ms);
        if (QTest::currentTestFailed())
            return;
        QStringList items;
        for (int i = 0; i < dlg.m_cmbAddress->count(); ++i)
            items << dlg.m_cmbAddress->itemText(i);
        for (const QString& item : items)
            QVERIFY2(address.match(item).hasMatch(), qPrintable(item));
        QStringList sorted = items;
        sorted.sort();
        sorted.removeDuplicates();
        QCOMPARE(items, sorted);
        QCOMPARE(int(dlg.m_byListCount), int(items.size()));
        QVERIFY(items.isEmpty() || dlg.m_cmbAddress->currentIndex() >= 0);
        QVERIFY2(pvTexts.contains(dlg.m_szPV), dlg.m_szPV);
        QVERIFY2(svTexts.contains(dlg.m_szSV), dlg.m_szSV);
        mostListed = std::max(mostListed, int(items.size()));
    }
    QCOMPARE(sim.RequestsSeen(), uint64_t(requests));
    QVERIFY(mostListed >= 2);
    QVERIFY(QByteArray(dlg.m_szPV) != "    0");
}

void TestPollingSim::answerTimeIsTheControllers_data() {
    QTest::addColumn<int>("delayMs"); // the controller's pause before it answers
    QTest::addColumn<bool>("typed");
    QTest::newRow("at once, polled") << 0 << false;
    QTest::newRow("after 450 ms, polled") << 450 << false;
    QTest::newRow("after 250 ms, typed") << 250 << true;
}

// The journal's answer time is the controller's: from the request's last byte to the answer's,
// whatever the tick or the typed command's wait, and with the answer left unread until the tick.
void TestPollingSim::answerTimeIsTheControllers() {
    QFETCH(int, delayMs);
    QFETCH(bool, typed);
    SimOptions options = Bus({{1, 21.5, 30.0, 1}});
    options.busFaults.delay = delayMs > 0 ? 1.0 : 0.0;
    options.busFaults.delayMs = delayMs;
    SimServer sim(options);
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());
    Journal journal;
    ConsoleRig rig(sim.DevicePath());
    CTestDlg& dlg = rig.Dlg();
    dlg.m_report.m_pJournal = &journal;
    dlg.m_chkPnp->setChecked(false);
    rig.SetList("01*");

    if (typed) {
        dlg.m_chkAutoscan->click();
        dlg.m_edtCommand->setText("01RXP0");
        dlg.m_btnSend->click();
    } else {
        const uint64_t answers = sim.AnswersSent();
        dlg.OnTimer(0);
        QVERIFY(sim.WaitForAnswers(answers + 1, 2s));
        QVERIFY(WaitQueuedAtConsole(sim.DevicePath(), MIN_ANSWER_LENGTH));
        QCoreApplication::processEvents(); // the arrival as the event loop reports it
        dlg.OnTimer(0);
    }
    Transaction t;
    QVERIFY(journal.Read(journal.Newest(), t));
    QCOMPARE(t.outcome, AnswerOutcome::Accepted);
    // 16 bytes at 9600 bit/s take 17 ms on a real line; a pseudo-terminal is quicker. The bus
    // starts its pause when it has read the request, which on a loaded machine can be a little
    // before the console's write has returned. The upper bound leaves a loaded machine room and
    // still tells the controller's time from the poll tick's (600 ms, or 1200 after a late answer).
    const int64_t ms = t.answerUs / 1000;
    QVERIFY2(ms >= delayMs - 50 && ms < delayMs + 400, qPrintable(QString::number(ms)));
}

QTEST_MAIN(TestPollingSim)
#include "tst_polling_sim.moc"
