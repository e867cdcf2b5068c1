// SPDX-License-Identifier: GPL-3.0-or-later
// A controller showing a fault (a broken sensor: its display reads "----") answers that text in
// place of its sign and digits, under a good block check. Run as a user meets it: orvel-sim's
// --value-text on the far end, the console on the real timer, the panel read back from the screen
// it was drawn on, the bus monitor's table over the console's journal, and orvelctl on the same
// bus afterwards: the panel shows "----", never a number, and both tools give one reason.
#include <QComboBox>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <signal.h>

#include "console_rig.h"
#include "journal.h"
#include "panel_widget.h"
#include "segment_display.h"
#include "transaction_model.h"

namespace {

constexpr char kReason[] = "value byte 9 '-' is no digit";
constexpr char kShown[] = " ----";

// The five cells of a readout as a panel shows text there, composed afresh from the sheets.
QImage ReadoutCells(int row, int x, int y, const char* text) {
    PanelWidget panel;
    CSegmentDisplay readout;
    readout.Attach(&panel);
    readout.m_nRow = row;
    readout.Draw(x, y, text);
    return panel.image().copy(x, y, 5 * 24, 48).convertToFormat(QImage::Format_RGB32);
}

// The same cells as the window system holds them for the dialog on the screen.
QImage ReadoutOnScreen(CTestDlg& dlg, int x, int y) {
    const QPoint panel = dlg.m_stcPanel->mapTo(&dlg, QPoint(0, 0));
    const QImage shot = dlg.screen()->grabWindow(dlg.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    return shot.copy(panel.x() + x, panel.y() + y, 5 * 24, 48);
}

class SimProcess {
public:
    explicit SimProcess(const QStringList& args) { m_process.start(ORVEL_SIM_EXE, args); }
    ~SimProcess() {
        if (m_process.processId() > 0)
            kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
        m_process.waitForFinished(5000);
    }
    // The device path it prints once it serves.
    QString Path() {
        if (!m_process.waitForStarted())
            return {};
        for (int i = 0; i < 50 && !m_process.canReadLine(); ++i)
            m_process.waitForReadyRead(100);
        return QString::fromLocal8Bit(m_process.readLine()).trimmed();
    }

private:
    QProcess m_process;
};

} // namespace

class TestFaultText : public QObject {
    Q_OBJECT

private slots:
    void init() { ResetProgramState(); }
    void shownAsTheControllerShowsIt();
};

void TestFaultText::shownAsTheControllerShowsIt() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath("bus");
    SimProcess sim({"--link", link, "--static", "--controller", "1:pv=21.5,sv=30.0,dec=1", "--value-text",
                    "1= ----"});
    QVERIFY(sim.Path().startsWith("/dev/pts/"));

    Journal journal;
    {
        ConsoleRig rig(link.toStdString(), true);
        CTestDlg& dlg = rig.Dlg();
        dlg.m_report.m_pJournal = &journal;
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));

        // The walk finds 01 by its fault answer, lists and selects it; its PV and SV polls follow.
        QTRY_COMPARE_WITH_TIMEOUT(QByteArray(dlg.m_szSV), QByteArray(kShown), 20000);
        QCOMPARE(QByteArray(dlg.m_szPV), QByteArray(kShown));
        QCOMPARE(rig.List(), QString("01*"));
        QTRY_COMPARE_WITH_TIMEOUT(ReadoutOnScreen(dlg, PV_X, PV_Y), ReadoutCells(ROW_GREEN, PV_X, PV_Y, kShown), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(ReadoutOnScreen(dlg, SV_X, SV_Y), ReadoutCells(ROW_RED, SV_X, SV_Y, kShown), 5000);
        // No decimal count was taken from the answers.
        QCOMPARE(g_nDecimals, 0);
        QVERIFY(!g_addressDecimals[1].seen);
    }

    // The monitor records every one of those answers as rejected, with no value.
    TransactionModel model(journal);
    model.Refresh(journal.Newest());
    int rejected = 0;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QString verdict = model.index(row, TransactionModel::Verdict).data().toString();
        if (model.index(row, TransactionModel::Address).data().toString() != "01" || verdict == "no answer" ||
            verdict == "not read")
            continue;
        QCOMPARE(verdict, QString("rejected"));
        QCOMPARE(model.index(row, TransactionModel::Reason).data().toString(), QString(kReason));
        QCOMPARE(model.index(row, TransactionModel::Value).data().toString(), QString());
        ++rejected;
    }
    QVERIFY(rejected >= 3);

    // orvelctl on the same bus, once the console has let go of it, gives the same reason.
    QProcess ctl;
    ctl.start(ORVELCTL_EXE, {"--device", link, "send", "01RXP0"});
    QVERIFY(ctl.waitForFinished(10000));
    QCOMPARE(ctl.exitCode(), 4);
    const QString out = QString::fromLocal8Bit(ctl.readAllStandardOutput());
    QVERIFY2(out.contains(QString("verdict  rejected: ") + kReason), qPrintable(out));
}

QTEST_MAIN(TestFaultText)
#include "tst_fault_text.moc"
