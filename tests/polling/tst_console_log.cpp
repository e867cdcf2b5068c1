// SPDX-License-Identifier: GPL-3.0-or-later
// The console polling the simulated bus while its CSV log goes to a pipe whose reader stops
// reading or goes away: polling goes on, the dialog ends on Escape, and the log ends within its
// grace with every row it could not write counted.
#include <QApplication>
#include <QCheckBox>
#include <QTest>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "console_rig.h"
#include "csv_log.h"
#include "journal.h"
#include "sim_server.h"

class TestConsoleLog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { signal(SIGPIPE, SIG_IGN); } // as the program does
    void init() { ResetProgramState(); }
    void pipeReaderThatFails_data();
    void pipeReaderThatFails();
};

void TestConsoleLog::pipeReaderThatFails_data() {
    QTest::addColumn<bool>("readerExits");
    QTest::addColumn<QString>("status");
    QTest::newRow("the reader stops reading") << false << "log: the reader is not reading, ";
    QTest::newRow("the reader exits") << true << "log: the reader has gone, ";
}

void TestConsoleLog::pipeReaderThatFails() {
    QFETCH(bool, readerExits);
    QFETCH(QString, status);
    SimOptions options;
    options.controllers = {{1, 21.5, 30.0, 1}};
    options.pvMoves = false;
    SimServer sim(options);
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());

    int ends[2] = {-1, -1};
    QCOMPARE(pipe2(ends, O_CLOEXEC), 0);
    const auto closeEnds = qScopeGuard([&] {
        for (const int fd : ends)
            if (fd >= 0)
                close(fd);
    });
    fcntl(ends[0], F_SETPIPE_SZ, 4096); // one page: quick to fill, as a reader's small pipe
    Journal journal;
    CsvLog log(journal);
    QVERIFY2(log.Open("/proc/self/fd/" + std::to_string(ends[1]), &error), error.c_str());
    if (readerExits) {
        close(ends[0]);
        ends[0] = -1;
    } else {
        // What the reader has not taken fills the pipe.
        QCOMPARE(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
        const std::string filler(512, 'x');
        for (size_t size : {size_t(512), size_t(1)})
            while (write(ends[1], filler.data(), size) > 0) {
            }
    }

    ConsoleRig rig(sim.DevicePath());
    CTestDlg& dlg = rig.Dlg();
    dlg.m_report.m_pJournal = &journal;
    dlg.m_chkPnp->setChecked(false);
    rig.SetList("01*");
    // Transactions go on whatever the log does.
    constexpr uint64_t kTransactions = 4;
    for (uint64_t i = 1; i <= kTransactions; ++i) {
        dlg.OnTimer(0);
        QVERIFY(sim.WaitForAnswers(i, 2s));
        QVERIFY(WaitQueuedAtConsole(sim.DevicePath(), READ_ANSWER_LENGTH));
        dlg.OnTimer(0);
        QCOMPARE(journal.Newest(), i);
    }
    QCOMPARE(QByteArray(dlg.m_szPV), QByteArray("  21.5"));
    QTRY_VERIFY_WITH_TIMEOUT(QString::fromStdString(log.Status()).startsWith(status), 5000);
    QCOMPARE(log.RowsWritten(), uint64_t(0));
    QCOMPARE(log.RowsNotWritten(), kTransactions);

    dlg.show();
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QVERIFY(!dlg.isVisible());
    const auto start = std::chrono::steady_clock::now();
    QCOMPARE(log.Close(), kTransactions);
    const auto took = std::chrono::steady_clock::now() - start;
    qInfo("the log ended %lld ms after the dialog",
          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    QVERIFY(took < 10s); // a writer held in the kernel would never end at all
}

QTEST_MAIN(TestConsoleLog)
#include "tst_console_log.moc"
