// SPDX-License-Identifier: GPL-3.0-or-later
// The bus monitor end to end: the real console and its serial port on a pseudo-terminal, the
// simulated bus (with its faults) or a scripted line on the far end, the journal between them,
// and the monitor's rows, verdicts, saved CSV and trend as a user meets them.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QClipboard>
#include <QLineEdit>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QSet>
#include <QTest>
#include <QTabWidget>
#include <QTableView>
#include <QCategoryAxis>
#include <QChartView>
#include <QComboBox>
#include <QImage>
#include <QValueAxis>
#include <QDateTime>
#include <algorithm>
#include <cmath>

#include <fstream>
#include <sstream>

#include "bus_monitor.h"
#include "console_rig.h"
#include "controller_table.h"
#include "csv_reader.h"
#include "sim_server.h"
#include "small_disk.h"
#include "transaction_model.h"
#include "trend_view.h"

namespace {

SimOptions Bus(const char* fault = nullptr) {
    SimOptions options;
    options.controllers = {{1, 21.5, 30.0, 1}};
    options.pvMoves = false;
    if (fault != nullptr) {
        const SimFaultKind* kind = FindFaultKind(fault);
        if (kind != nullptr)
            options.busFaults.*(kind->probability) = 1.0;
    }
    options.busFaults.splitPauseMs = 3000; // the rest of a split answer comes after the answer tick
    return options;
}

// The console polling only address 01, PV first, reporting to the journal.
struct Setup {
    Journal journal;
    ConsoleRig rig;
    BusMonitor monitor{journal};

    explicit Setup(const std::string& path) : rig(path) {
        rig.Dlg().m_report.m_pJournal = &journal;
        rig.Dlg().m_chkPnp->setChecked(false);
        rig.SetList("01*");
        g_bPollSV = 1;
    }

    // The monitor's cells of its newest row.
    QString Cell(int column) {
        monitor.Refresh();
        const int row = monitor.m_transactions->rowCount() - 1;
        return monitor.m_transactions->index(row, column).data().toString();
    }
    // Its verdict, then its reason after " / " when it has one.
    QString Verdict() {
        const QString reason = Cell(TransactionModel::Reason);
        return Cell(TransactionModel::Verdict) + (reason.isEmpty() ? QString() : " / " + reason);
    }
};

// One request tick and its answer tick. The answer tick comes once the bus has done all it does
// within a poll period (an answer, a first part, noise, nothing) and the console has it queued.
void Exchange(Setup& s, SimServer& sim) {
    const uint64_t requests = sim.RequestsSeen();
    const uint64_t written = sim.BytesWritten();
    s.rig.Dlg().OnTimer(0);
    QVERIFY(sim.WaitForLineSettled(requests + 1, std::chrono::steady_clock::now() + 600ms, 10s));
    QVERIFY(WaitQueuedAtConsole(sim.DevicePath(), int(sim.BytesWritten() - written), 10s));
    s.rig.Dlg().OnTimer(0);
}

std::string ReadFile(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An accepted answer of one controller, recorded as the console reports it, nowMs + n seconds.
void RecordReading(Journal& journal, int address, bool sv, float value, int n) {
    Transaction t;
    t.requestTimeUs = (QDateTime::currentMSecsSinceEpoch() + n * 1000) * 1000;
    t.address = int8_t(address);
    t.outcome = AnswerOutcome::Accepted;
    t.reading = {address, sv ? 1 : 0, value, 1};
    t.answerUs = 40'000;
    journal.Record(t);
}

QList<QPointF> Points(const QLineSeries* series) {
    return series == nullptr ? QList<QPointF>() : series->points();
}

const char kFrame[] = R"(\[06 02 30 31 52 44 50 30 20 30 32 31 35 31 03 [0-9A-F]{2}\])";

} // namespace

Q_DECLARE_METATYPE(SmallDisk::Kind)

class TestBusMonitor : public QObject {
    Q_OBJECT

private slots:
    void init() { ResetProgramState(); }

    void simulatedBusVerdicts_data();
    void simulatedBusVerdicts();
    void scriptedLineVerdicts_data();
    void scriptedLineVerdicts();
    void echoBeforeTheAnswer_data();
    void echoBeforeTheAnswer();
    void typedWriteIsARow();
    void savedCsvReadsBackAsShown();
    void saveOntoAFullDisk_data();
    void saveOntoAFullDisk();
    void trendHoldsTheValuesAnswered();
    void filterPauseAndClear();
    void answerNotReadIsNoSilence();
    void verdictAndReasonReadable();
    void trendOfSeveralControllers();
    void longTrendKeepsItsPeaks();
    void trendBreaksAtGaps();
    void trendAxesFitASmallPlot();
    void trendSavesAsImage_data();
    void trendSavesAsImage();
};

void TestBusMonitor::simulatedBusVerdicts_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("verdict"); // a pattern for the verdict and its reason
    QTest::addColumn<QString>("answer");  // a pattern for the whole Answer cell
    QTest::addColumn<QString>("value");
    const QString frame = kFrame;
    QTest::newRow("accepted PV") << "" << "accepted" << "^" + frame + "$" << "21.5";
    QTest::newRow("corrupted block check") << "bad-bcc" << "rejected / block check [0-9A-F]{2}, expected [0-9A-F]{2}"
                                           << R"(^\[06 02 30 31 52 44 50 30 20 30 32 31 35 31 03 [0-9A-F]{2}\]$)"
                                           << "";
    QTest::newRow("silence") << "silence" << R"(no answer / 0 bytes)" << "^$" << "";
    QTest::newRow("cut by the read") << "split" << R"(no answer / ([1-9]|1[0-4]) bytes?)"
                                     << R"(^06 02( [0-9A-F]{2}){0,12}$)" << "";
    QTest::newRow("noise before the answer")
        << "garbage" << "rejected / 5 bytes before the frame; ACK expected at byte 0, got [0-9A-F]{2}"
        << "^([0-9A-F]{2} ){5}" + frame + "$" << "";
    QTest::newRow("noise after the answer") << "flood" << R"(accepted / 44 bytes after the frame)"
                                            << "^" + frame + "( [0-9A-F]{2}){44}$" << "21.5";
}

void TestBusMonitor::simulatedBusVerdicts() {
    QFETCH(QString, fault);
    QFETCH(QString, verdict);
    QFETCH(QString, answer);
    QFETCH(QString, value);
    SimServer sim(Bus(fault.isEmpty() ? nullptr : qPrintable(fault)));
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());
    Setup s(sim.DevicePath());
    Exchange(s, sim);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(s.journal.Newest(), uint64_t(1));
    QCOMPARE(s.Cell(TransactionModel::Item), QString("PV"));
    QCOMPARE(s.Cell(TransactionModel::Address), QString("01"));
    QCOMPARE(s.Cell(TransactionModel::Request), QString("02 30 31 52 58 50 30 03 6A 00") + QString(" FF").repeated(14));
    QVERIFY2(QRegularExpression("^" + verdict + "$").match(s.Verdict()).hasMatch(), qPrintable(s.Verdict()));
    QVERIFY2(QRegularExpression(answer).match(s.Cell(TransactionModel::Answer)).hasMatch(),
             qPrintable(s.Cell(TransactionModel::Answer)));
    QCOMPARE(s.Cell(TransactionModel::Value), value);
    // What the console showed as its dump is what the row holds, byte for byte.
    Transaction t;
    QVERIFY(s.journal.Read(1, t));
    QCOMPARE(DumpOf(QByteArray(reinterpret_cast<const char*>(t.answer), t.answerLength)),
             s.rig.Dlg().m_edtResponse->text());
    if (fault == "bad-bcc") {
        const QString expected = QString::asprintf("expected %02X", CalcBCC(t.answer, 15));
        QVERIFY2(s.Verdict().endsWith(expected), qPrintable(expected));
    }
    const qlonglong ms = s.monitor.m_transactions->index(0, TransactionModel::AnswerMs).data().toLongLong();
    QVERIFY2(ms >= 0 && ms < 3000, qPrintable(QString::number(ms)));
}

void TestBusMonitor::scriptedLineVerdicts_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("answer");
    const QByteArray pv = Hex("06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C");
    QTest::newRow("frame cut short") << pv.left(15) << "rejected / frame cut short: 15 of 16 bytes"
                                     << "[06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03]";
    QTest::newRow("address out of range")
        << Hex("06 02 30 30 52 44 50 30 20 31 32 33 34 31 03 64") << "rejected / address 00 out of range"
        << "[06 02 30 30 52 44 50 30 20 31 32 33 34 31 03 64]";
    QTest::newRow("unknown answer type") << Hex("06 02 30 31 52 58 50 30 20 31 32 33 34 03 48")
                                         << "rejected / unknown answer type 'RX'"
                                         << "[06 02 30 31 52 58 50 30 20 31 32 33 34 03 48]";
}

void TestBusMonitor::scriptedLineVerdicts() {
    QFETCH(QByteArray, reply);
    QFETCH(QString, verdict);
    QFETCH(QString, answer);
    ScriptedLine line;
    Setup s(line.Path());
    s.rig.Dlg().OnTimer(0);
    QCOMPARE(line.Take(POLL_BLOCK_LENGTH), RequestBlock("01RXP0", "6A"));
    line.Send(reply);
    QVERIFY(WaitQueuedAtConsole(line.Path(), int(reply.size())));
    s.rig.Dlg().OnTimer(0);
    QCOMPARE(s.Verdict(), verdict);
    QCOMPARE(s.Cell(TransactionModel::Answer), answer);
}

// An adapter that hears its own transmitter returns the request block before the answer. The
// console skips it before decoding; the row keeps every byte read and shows the echo apart.
void TestBusMonitor::echoBeforeTheAnswer_data() {
    QTest::addColumn<int>("after");
    QTest::newRow("echo and answer") << 0;
    // The longest read there is: the echo, then a whole read of answer and what follows it.
    QTest::newRow("echo, answer and filler") << ANSWER_READ_MAX - 16;
}

void TestBusMonitor::echoBeforeTheAnswer() {
    QFETCH(int, after);
    ScriptedLine line;
    Setup s(line.Path());
    s.rig.Dlg().OnTimer(0);
    const QByteArray request = line.Take(POLL_BLOCK_LENGTH);
    QCOMPARE(request, RequestBlock("01RXP0", "6A"));
    const QByteArray pv = Hex("06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C");
    const QByteArray filler(after, '\xFF');
    line.Send(request + pv + filler);
    QVERIFY(WaitQueuedAtConsole(line.Path(), int(request.size() + pv.size() + filler.size())));
    s.rig.Dlg().OnTimer(0);

    Transaction t;
    QVERIFY(s.journal.Read(1, t));
    const QString echo = DumpOf(request).trimmed();
    const QString frame = "[" + DumpOf(pv).trimmed() + "]" + (after > 0 ? " " + DumpOf(filler).trimmed() : "");
    QCOMPARE(int(t.echoLength), 24);
    QCOMPARE(int(t.answerLength), 40 + after);
    QCOMPARE(s.Verdict(), after > 0 ? QString("accepted / echo 24 bytes; %1 bytes after the frame").arg(after)
                                    : QString("accepted / echo 24 bytes"));
    QCOMPARE(s.Cell(TransactionModel::Answer), "echo[" + echo + "] " + frame);
    QCOMPARE(s.Cell(TransactionModel::Value), QString("-12.3"));
}

// A typed command is a row like a poll, with the text as its item and the address it names.
void TestBusMonitor::typedWriteIsARow() {
    SimServer sim(Bus());
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());
    Setup s(sim.DevicePath());
    s.rig.Dlg().m_chkAutoscan->click();
    s.rig.Dlg().m_edtCommand->setText("01WXS0 0300");
    s.rig.Dlg().m_btnSend->click();
    QCOMPARE(sim.Controller(1).sv, 30.0);
    QCOMPARE(s.Cell(TransactionModel::Item), QString("01WXS0 0300"));
    QCOMPARE(s.Cell(TransactionModel::Address), QString("01"));
    QCOMPARE(s.Cell(TransactionModel::Request),
             DumpOf(RequestBlock("01WXS0 0300", "4F", RequestBlockLength(WRITE_FRAME_LENGTH))).trimmed());
    QCOMPARE(s.Verdict(), QString("accepted"));
    QCOMPARE(s.Cell(TransactionModel::Answer), QString("[06 02 30 31 57 44 53 30 20 30 33 30 30 03 55]"));
    QCOMPARE(s.Cell(TransactionModel::Value), QString(s.rig.Dlg().m_szSV).trimmed());
    const qlonglong ms = s.monitor.m_transactions->index(0, TransactionModel::AnswerMs).data().toLongLong();
    // The simulated controller answers at once: its time, not the typed command's 600 ms wait.
    QVERIFY2(ms >= 0 && ms < 300, qPrintable(QString::number(ms)));
}

// Save as CSV writes what the table shows; another parser reads back every cell of every row.
void TestBusMonitor::savedCsvReadsBackAsShown() {
    SimOptions options = Bus();
    options.busFaults.badBcc = options.busFaults.silence = options.busFaults.garbage = 0.3;
    options.seed = 7;
    SimServer sim(options);
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());
    Setup s(sim.DevicePath());
    s.journal.SetDevice(1, sim.DevicePath());
    for (int i = 0; i < 12; ++i) {
        Exchange(s, sim);
        if (QTest::currentTestFailed())
            return;
    }
    s.monitor.Refresh();
    QTemporaryDir dir;
    const QString path = dir.filePath("saved.csv");
    QString saveError;
    QVERIFY2(s.monitor.SaveCsv(path, &saveError), qPrintable(saveError));
    CsvTable rows;
    QVERIFY2(ParseCsv(ReadFile(path), rows, &error), error.c_str());
    const TransactionModel& model = *s.monitor.m_transactions;
    QCOMPARE(int(rows.size()), model.rowCount() + 1);
    QCOMPARE(rows[0].size(), size_t(11));
    QSet<QString> verdicts;
    for (int r = 0; r < model.rowCount(); ++r) {
        const std::vector<std::string>& row = rows[size_t(r) + 1];
        QCOMPARE(row.size(), size_t(11));
        auto cell = [&](int column) { return model.index(r, column).data().toString(); };
        auto field = [&](int i) { return QString::fromStdString(row[size_t(i)]); };
        // The file's time has the date and the UTC offset around the time of day shown.
        QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)").match(field(0)).hasMatch(),
                 qPrintable(field(0)));
        QCOMPARE(field(0).mid(11, 12), cell(TransactionModel::Time));
        QCOMPARE(field(1), cell(TransactionModel::Port));
        QCOMPARE(field(1) + " " + field(2),
                 model.index(r, TransactionModel::Port).data(Qt::ToolTipRole).toString());
        QCOMPARE(field(3), cell(TransactionModel::Address));
        QCOMPARE(field(4), cell(TransactionModel::Item));
        QCOMPARE(field(5), cell(TransactionModel::Request));
        QCOMPARE(field(6), cell(TransactionModel::Answer).remove('[').remove(']'));
        QCOMPARE(field(7), cell(TransactionModel::Verdict));
        QCOMPARE(field(8), cell(TransactionModel::Reason));
        QCOMPARE(field(9), cell(TransactionModel::Value));
        QCOMPARE(field(10), cell(TransactionModel::AnswerMs));
        verdicts << field(7);
    }
    QCOMPARE(verdicts, (QSet<QString>{"accepted", "rejected", "no answer"}));

    // The selected rows copy as the same rows.
    s.monitor.m_transactionView->selectRow(1);
    const QStringList copied = s.monitor.SelectedRowsCsv().split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(copied.size(), 2);
    CsvTable copiedRows;
    QVERIFY(ParseCsv(s.monitor.SelectedRowsCsv().toStdString(), copiedRows, &error));
    QVERIFY(copiedRows[1] == rows[2]);
    // Copy puts the same text on the clipboard, made beside the window.
    QApplication::clipboard()->clear();
    s.monitor.m_copyButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::clipboard()->text(), s.monitor.SelectedRowsCsv(), 10000);
}

void TestBusMonitor::saveOntoAFullDisk_data() {
    QTest::addColumn<SmallDisk::Kind>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a tmpfs with 4 KB free") << SmallDisk::Kind::Tmpfs << "No space left on device";
    QTest::newRow("a file size limit of 4 KB") << SmallDisk::Kind::SizeLimit << "File too large";
}

// The table's rows take more than the disk has room for: the save fails with the reason, the
// file saved there earlier stays as it was and no part of the new one is left anywhere. With
// room again the same save goes through.
void TestBusMonitor::saveOntoAFullDisk() {
    QFETCH(SmallDisk::Kind, kind);
    QFETCH(QString, reason);
    SmallDisk disk(kind, 2 * 4096); // one page for the earlier file, one for the new one
    if (!disk.Refusal().empty())
        QSKIP(disk.Refusal().c_str());
    const QString path = QString::fromStdString(disk.File("bus.csv"));
    const QByteArray earlier = "saved earlier\r\n";
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(earlier), qint64(earlier.size()));
    }
    Journal journal;
    journal.SetDevice(1, "/dev/ttyUSB0");
    BusMonitor monitor(journal);
    const QByteArray request = QByteArray::fromHex("02303152585030036A00FFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    for (int i = 0; i < 100; ++i) {
        Transaction t;
        t.port = 1;
        t.address = 1;
        SetRequest(t, reinterpret_cast<const unsigned char*>(request.constData()), int(request.size()), "PV");
        journal.Record(t);
    }
    monitor.Refresh();
    QCOMPARE(monitor.m_transactions->rowCount(), 100);

    QString saveError;
    QVERIFY(!monitor.SaveCsv(path, &saveError));
    QVERIFY2(saveError.contains(reason), qPrintable(saveError));
    QCOMPARE(QByteArray::fromStdString(ReadFile(path)), earlier);
    const QStringList files = QDir(QString::fromStdString(disk.Dir())).entryList(QDir::Files);
    QVERIFY2(files.filter("bus").size() == 1, qPrintable(files.join(' ')));

    disk.MakeRoom();
    QVERIFY2(monitor.SaveCsv(path, &saveError), qPrintable(saveError));
    CsvTable rows;
    std::string error;
    QVERIFY2(ParseCsv(ReadFile(path), rows, &error), error.c_str());
    QCOMPARE(int(rows.size()), 101);
}

// Every accepted PV and SV of the shown controller is a point of its curve, at its time.
void TestBusMonitor::trendHoldsTheValuesAnswered() {
    SimServer sim(Bus());
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());
    Setup s(sim.DevicePath());
    s.monitor.show();
    s.monitor.m_tabs->setCurrentWidget(s.monitor.m_trend);
    for (int i = 0; i < 8; ++i) {
        Exchange(s, sim);
        if (QTest::currentTestFailed())
            return;
    }
    // A new set value, written by a typed command, answers with the value written.
    s.rig.Dlg().m_chkAutoscan->click();
    s.rig.Dlg().m_edtCommand->setText("01WXS0 0500");
    s.rig.Dlg().m_btnSend->click();
    s.monitor.Refresh();
    QCOMPARE(s.monitor.m_trend->ShownAddresses(), std::vector<int>{1});
    QList<QPointF> pv, sv;
    Transaction t;
    for (uint64_t q = s.journal.Oldest(); q <= s.journal.Newest(); ++q) {
        QVERIFY(s.journal.Read(q, t));
        if (t.outcome == AnswerOutcome::Accepted)
            (t.reading.bSV ? sv : pv).append(QPointF(double(t.requestTimeUs / 1000), double(t.reading.fValue)));
    }
    QCOMPARE(pv.size(), 4);
    QCOMPARE(sv.size(), 5);
    QCOMPARE(pv.first().y(), 21.5);
    QCOMPARE(sv.first().y(), 30.0);
    QCOMPARE(sv.last().y(), 50.0);
    QCOMPARE(s.monitor.m_trend->PvSeries(1)->points(), pv);
    // The set value jumped from 30 to 50 when written: level at 30 up to then, then up at once.
    QList<QPointF> steps = sv;
    steps.insert(sv.size() - 1, QPointF(sv.last().x(), 30.0));
    QCOMPARE(s.monitor.m_trend->SvSeries(1)->points(), steps);
    s.monitor.hide();
}

// The filters choose rows by verdict and address; pause holds the rows; clear starts afresh.
void TestBusMonitor::filterPauseAndClear() {
    SimOptions options = Bus();
    options.controllers = {{1, 21.5, 30.0, 1}, {3, 5.0, 6.0, 0}};
    SimServer sim(options);
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());
    Setup s(sim.DevicePath());
    s.rig.Dlg().m_chkPnp->setChecked(true); // walk 01, 02, 03 ... between polls of 01
    for (int i = 0; i < 6; ++i) {
        Exchange(s, sim);
        if (QTest::currentTestFailed())
            return;
    }
    s.monitor.Refresh();
    TransactionModel& model = *s.monitor.m_transactions;
    QCOMPARE(model.rowCount(), 6);

    s.monitor.m_verdictFilter->setCurrentIndex(3);
    emit s.monitor.m_verdictFilter->activated(3);
    QVERIFY(model.rowCount() > 0);
    for (int r = 0; r < model.rowCount(); ++r)
        QVERIFY(model.index(r, TransactionModel::Verdict).data().toString().startsWith("no answer"));
    s.monitor.m_verdictFilter->setCurrentIndex(0);
    const int three = s.monitor.m_addressFilter->findText("03");
    QVERIFY(three > 0);
    s.monitor.m_addressFilter->setCurrentIndex(three);
    emit s.monitor.m_addressFilter->activated(three);
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.index(0, TransactionModel::Value).data().toString(), QString("5"));
    s.monitor.m_addressFilter->setCurrentIndex(0);
    emit s.monitor.m_addressFilter->activated(0);
    QCOMPARE(model.rowCount(), 6);

    s.monitor.m_pauseButton->click();
    Exchange(s, sim);
    s.monitor.Refresh();
    QCOMPARE(model.rowCount(), 6);
    s.monitor.m_pauseButton->click();
    QCOMPARE(model.rowCount(), 7);

    s.monitor.m_clearButton->click();
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(s.monitor.m_controllers->rowCount(), 0);
    Exchange(s, sim);
    s.monitor.Refresh();
    QCOMPARE(model.rowCount(), 1);

    // A request that never went out has a verdict of its own, which the filter offers, and it
    // asked no controller anything.
    const uint64_t asked = s.monitor.m_controllers->Stats(1).requests;
    s.rig.Dlg().m_bPollSelected = 1;
    s.rig.Dlg().m_port.Close();
    s.rig.Dlg().OnTimer(0);
    s.rig.Dlg().OnTimer(0);
    const int notSent = s.monitor.m_verdictFilter->findText("not sent");
    QVERIFY(notSent > 0);
    s.monitor.m_verdictFilter->setCurrentIndex(notSent);
    emit s.monitor.m_verdictFilter->activated(notSent);
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.index(0, TransactionModel::Verdict).data().toString(), QString("not sent"));
    QCOMPARE(model.index(0, TransactionModel::Reason).data().toString(), QString("port closed"));
    QCOMPARE(model.index(0, TransactionModel::AnswerMs).data().toString(), QString());
    QCOMPARE(model.index(0, TransactionModel::Address).data().toString(), QString("01"));
    QCOMPARE(s.monitor.m_controllers->Stats(1).requests, asked);
}

// Autoscan unchecked between a request and its answer tick: the answer is never read, which is a
// verdict of its own, shown at once, and none of the controller's silence.
void TestBusMonitor::answerNotReadIsNoSilence() {
    SimServer sim(Bus());
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());
    Setup s(sim.DevicePath());
    for (int i = 0; i < 2; ++i) {
        Exchange(s, sim);
        if (QTest::currentTestFailed())
            return;
    }
    s.rig.Dlg().OnTimer(0);
    QVERIFY(sim.WaitForAnswers(3, 10s));
    s.rig.Dlg().m_chkAutoscan->click();
    QCOMPARE(s.Verdict(), QString("not read / polling stopped first"));
    QCOMPARE(s.journal.Newest(), uint64_t(3));

    const ControllerStats& stats = s.monitor.m_controllers->Stats(1);
    QCOMPARE(stats.requests, uint64_t(2));
    QCOMPARE(stats.accepted, uint64_t(2));
    QCOMPARE(stats.noAnswer, uint64_t(0));
    const int notRead = s.monitor.m_verdictFilter->findText("not read");
    QVERIFY(notRead > 0);
    s.monitor.m_verdictFilter->setCurrentIndex(notRead);
    emit s.monitor.m_verdictFilter->activated(notRead);
    QCOMPARE(s.monitor.m_transactions->rowCount(), 1);
    // A typed command afterwards records no second row for the same request.
    s.rig.Dlg().m_edtCommand->setText("01RXP0");
    s.rig.Dlg().m_btnSend->click();
    s.monitor.Refresh();
    QCOMPARE(s.monitor.m_transactions->rowCount(), 1);
    QCOMPARE(s.journal.Newest(), uint64_t(4));
}

// At 1280 pixels, a window width users have, every verdict is whole in its own column and the
// usual reasons whole in the rest (a longer one is cut in its middle, keeping both ends).
void TestBusMonitor::verdictAndReasonReadable() {
    Journal journal;
    const char* const answers[] = {
        "06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03",       // frame cut short: 15 of 16 bytes
        "06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6D",    // block check 6D, expected 6C
        "06 02 30 31 52 44 50 30 20 2D 2D 2D 2D 31 03 61",    // value byte 9 '-' is no digit
        "06 02 30 31 52 44 50 30 20 31 32 33 34 FF 03 AB",    // decimal count byte 13 FF is no digit
        "06 02 30 30 52 44 50 30 20 31 32 33 34 31 03 64",    // address 00 out of range
    };
    for (const char* hex : answers) {
        Transaction t;
        t.address = 1;
        t.port = 1;
        const QByteArray read = Hex(hex);
        SetAnswer(t, reinterpret_cast<const unsigned char*>(read.constData()), int(read.size()), 0);
        t.outcome = AnswerOutcome::Rejected;
        journal.Record(t);
    }
    BusMonitor monitor(journal);
    monitor.resize(1280, 620);
    monitor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&monitor));
    monitor.Refresh();
    QTableView* view = monitor.m_transactionView;
    const QFontMetrics metrics = view->fontMetrics();
    for (const TransactionVerdict verdict : kVerdicts)
        QVERIFY2(metrics.horizontalAdvance(VerdictLabel(verdict)) < view->columnWidth(TransactionModel::Verdict) - 8,
                 VerdictName(verdict));
    QCOMPARE(monitor.m_transactions->rowCount(), int(std::size(answers)));
    for (int row = 0; row < monitor.m_transactions->rowCount(); ++row) {
        const QModelIndex index = monitor.m_transactions->index(row, TransactionModel::Reason);
        const QString reason = index.data().toString();
        const QRect cell = view->visualRect(index);
        QVERIFY2(cell.right() <= view->viewport()->width(), "the reason column lies beyond the window");
        QVERIFY2(metrics.horizontalAdvance(reason) < cell.width() - 8,
                 qPrintable(QString("%1: %2 px for %3").arg(reason).arg(cell.width()).arg(metrics.horizontalAdvance(reason))));
    }
}

// The trend shows several controllers at once, on round ticks with titled axes; the window's
// one Pause holds it too.
void TestBusMonitor::trendOfSeveralControllers() {
    Journal journal;
    BusMonitor monitor(journal);
    for (int n = 0; n < 4; ++n) {
        RecordReading(journal, 1, false, 20.5f + float(n), n);
        RecordReading(journal, 3, false, 70.0f - float(n), n);
        RecordReading(journal, 3, true, 65.0f, n);
    }
    monitor.show();
    monitor.m_tabs->setCurrentWidget(monitor.m_trend);
    TrendView& trend = *monitor.m_trend;
    QTRY_COMPARE(trend.ShownAddresses(), std::vector<int>{1}); // the first to answer, by itself
    trend.ShowAddress(3);
    QCOMPARE(trend.ShownAddresses(), (std::vector<int>{1, 3}));
    QCOMPARE(Points(trend.PvSeries(1)).size(), 4);
    QCOMPARE(Points(trend.PvSeries(3)).size(), 4);
    QCOMPARE(Points(trend.SvSeries(3)).size(), 4);
    QCOMPARE(Points(trend.PvSeries(3)).last().y(), 67.0);
    QCOMPARE(trend.SvSeries(1)->count(), 0);
    QCOMPARE(trend.ChartView()->chart()->series().size(), 4);

    // Both controllers' values lie on the value axis, whose ticks are round numbers.
    const QValueAxis* values = trend.ValueAxis();
    QVERIFY(values->titleText().contains(QStringLiteral("°C")));
    QVERIFY(!trend.TimeAxis()->titleText().isEmpty());
    QVERIFY2(values->min() <= 20.5 && values->max() >= 70.0, qPrintable(QString("%1..%2").arg(values->min()).arg(values->max())));
    const double step = (values->max() - values->min()) / (values->tickCount() - 1);
    const double mantissa = step / std::pow(10.0, std::floor(std::log10(step)));
    QVERIFY2(std::abs(mantissa - 1) < 1e-9 || std::abs(mantissa - 2) < 1e-9 || std::abs(mantissa - 2.5) < 1e-9 ||
                 std::abs(mantissa - 5) < 1e-9,
             qPrintable(QString::number(step)));
    QVERIFY(std::abs(values->min() / step - std::round(values->min() / step)) < 1e-9);
    // Time ticks at whole minutes of the local clock (the span is 10 minutes at first).
    QCategoryAxis* time = trend.TimeAxis();
    QVERIFY(time->count() >= 3);
    for (const QString& label : time->categoriesLabels()) {
        const auto ms = qint64(time->endValue(label));
        const qint64 local = ms + qint64(QDateTime::fromMSecsSinceEpoch(ms).offsetFromUtc()) * 1000;
        QVERIFY2(local % 60000 == 0, qPrintable(label));
    }

    // Paused, new readings wait; resumed, they are drawn.
    monitor.m_pauseButton->click();
    RecordReading(journal, 3, false, 60.0f, 5);
    QTRY_COMPARE(monitor.m_controllers->Stats(3).accepted, uint64_t(9));
    QCOMPARE(Points(trend.PvSeries(3)).size(), 4);
    monitor.m_pauseButton->click();
    QCOMPARE(Points(trend.PvSeries(3)).size(), 5);

    trend.ShowAddress(1, false);
    QCOMPARE(trend.ShownAddresses(), std::vector<int>{3});
    QCOMPARE(trend.ChartView()->chart()->series().size(), 2);
}

// A long history is drawn from fewer points than it holds, yet a one-reading spike and dip stay
// on the picture, and zooming in brings back every reading of the zoomed time.
void TestBusMonitor::longTrendKeepsItsPeaks() {
    TrendView trend;
    trend.resize(900, 500);
    trend.show();
    QVERIFY(QTest::qWaitForWindowExposed(&trend));
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    const qint64 startMs = nowMs - 100'000;
    QList<QPointF> recorded;
    for (int i = 0; i < 10'000; ++i) {
        Transaction t;
        t.requestTimeUs = (startMs + i * 10) * 1000;
        t.address = 1;
        t.outcome = AnswerOutcome::Accepted;
        const float value = i == 5'000 ? 500.0f : i == 7'000 ? -50.0f : 20.0f + float(i % 10) / 10.0f;
        t.reading = {1, 0, value, 1};
        trend.Add(t);
        recorded.append(QPointF(double(t.requestTimeUs / 1000), double(value)));
    }
    trend.Publish(nowMs);
    QCOMPARE(trend.ShownAddresses(), std::vector<int>{1});
    const QList<QPointF> drawn = Points(trend.PvSeries(1));
    QVERIFY2(drawn.size() < recorded.size() / 10, qPrintable(QString::number(drawn.size())));
    const auto [low, high] = std::minmax_element(drawn.begin(), drawn.end(),
                                                 [](const QPointF& a, const QPointF& b) { return a.y() < b.y(); });
    QCOMPARE(high->y(), 500.0);
    QCOMPARE(high->x(), recorded[5'000].x());
    QCOMPARE(low->y(), -50.0);
    QCOMPARE(drawn.first(), recorded.first());
    QCOMPARE(drawn.last(), recorded.last());

    // Zoomed to the second around the spike: every reading in it, and the ones leading in and out.
    const double fromMs = recorded[4'950].x() - 1;
    const double toMs = recorded[5'050].x() + 1;
    trend.TimeAxis()->setRange(fromMs, toMs);
    QList<QPointF> inRange;
    for (const QPointF& p : Points(trend.PvSeries(1)))
        if (p.x() >= fromMs && p.x() <= toMs)
            inRange.append(p);
    QCOMPARE(inRange, recorded.mid(4'950, 101));
}

namespace {

// A poll of address 1 at nowMs + ms: an accepted value, or with a NaN value a verdict without one.
Transaction Poll(qint64 atMs, bool sv, double value, TransactionVerdict verdict = TransactionVerdict::Accepted) {
    Transaction t;
    t.requestTimeUs = atMs * 1000;
    t.address = 1;
    std::strcpy(t.item, sv ? "SV" : "PV");
    t.outcome = verdict == TransactionVerdict::Rejected ? AnswerOutcome::Rejected
                : verdict == TransactionVerdict::Accepted ? AnswerOutcome::Accepted
                                                          : AnswerOutcome::NoAnswer;
    if (verdict == TransactionVerdict::NotSent)
        SetNotSent(t, "port closed");
    t.unread = verdict == TransactionVerdict::NotRead;
    if (verdict == TransactionVerdict::Accepted)
        t.reading = {1, sv ? 1 : 0, float(value), 1};
    return t;
}

} // namespace

// No line crosses a time a controller showed nothing (no answer, not sent, refused); a reading
// alone between gaps is a dot; an answer left unread is no gap. The legend tells PV (solid) from
// SV (dashed) of one colour.
void TestBusMonitor::trendBreaksAtGaps() {
    TrendView trend;
    trend.resize(700, 400);
    trend.show();
    QVERIFY(QTest::qWaitForWindowExposed(&trend));
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch() - 60'000;
    const qint64 nan = 0;
    for (const Transaction& t :
         {Poll(t0, false, 20), Poll(t0 + 1000, true, 25), Poll(t0 + 2000, false, 21),
          Poll(t0 + 3000, false, nan, TransactionVerdict::NotRead), Poll(t0 + 4000, false, 22),
          Poll(t0 + 5000, true, 30), Poll(t0 + 6000, false, nan, TransactionVerdict::NoAnswer),
          Poll(t0 + 7000, false, nan, TransactionVerdict::NoAnswer), Poll(t0 + 8000, false, 23),
          Poll(t0 + 9000, true, nan, TransactionVerdict::Rejected), Poll(t0 + 10000, false, 24),
          Poll(t0 + 11000, false, nan, TransactionVerdict::NotSent), Poll(t0 + 12000, false, 25),
          Poll(t0 + 13000, true, 30)})
        trend.Add(t);
    trend.Publish(t0 + 14000);
    QCOMPARE(trend.ShownAddresses(), std::vector<int>{1});

    const QList<const QLineSeries*> pv = trend.Pieces(1, false);
    QCOMPARE(pv.size(), 3);
    QCOMPARE(pv[0], trend.PvSeries(1));
    QCOMPARE(pv[0]->points(), (QList<QPointF>{{double(t0), 20}, {double(t0 + 2000), 21}, {double(t0 + 4000), 22}}));
    QCOMPARE(pv[1]->points(), (QList<QPointF>{{double(t0 + 8000), 23}, {double(t0 + 10000), 24}}));
    QCOMPARE(pv[2]->points(), (QList<QPointF>{{double(t0 + 12000), 25}}));
    QVERIFY(!pv[0]->pointsVisible());
    QVERIFY2(pv[2]->pointsVisible(), "a reading alone is not drawn");
    // The SV's step from 25 to 30, then the refused answer's gap, then 30 alone.
    const QList<const QLineSeries*> sv = trend.Pieces(1, true);
    QCOMPARE(sv.size(), 2);
    QCOMPARE(sv[0]->points(),
             (QList<QPointF>{{double(t0 + 1000), 25}, {double(t0 + 5000), 25}, {double(t0 + 5000), 30}}));
    QCOMPARE(sv[1]->points(), (QList<QPointF>{{double(t0 + 13000), 30}}));
    QVERIFY(sv[1]->pointsVisible());

    QCoreApplication::processEvents(); // the legend lays its entries out from the event loop
    QLegend* legend = trend.ChartView()->chart()->legend();
    QCOMPARE(legend->markerShape(), QLegend::MarkerShapeFromSeries);
    QStringList entries;
    for (QLegendMarker* marker : legend->markers())
        if (marker->isVisible())
            entries << marker->label();
    QCOMPARE(entries, (QStringList{"01 PV", "01 SV"}));
    QCOMPARE(pv[0]->pen().color(), sv[0]->pen().color());
    QCOMPARE(pv[0]->pen().style(), Qt::SolidLine);
    QCOMPARE(sv[0]->pen().style(), Qt::DashLine);
    for (const QLineSeries* piece : pv)
        QCOMPARE(piece->pen(), pv[0]->pen());

    // Hidden, every piece goes.
    trend.ShowAddress(1, false);
    QCOMPARE(trend.ChartView()->chart()->series().size(), 0);
}

// A short, narrow plot (a small screen, or a scale factor of 2) takes fewer labels, none cut.
void TestBusMonitor::trendAxesFitASmallPlot() {
    TrendView trend;
    trend.resize(480, 320);
    trend.show();
    QVERIFY(QTest::qWaitForWindowExposed(&trend));
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch() - 300'000;
    for (int i = 0; i < 100; ++i)
        trend.Add(Poll(t0 + i * 3000, false, 20 + i % 7));
    trend.Publish(t0 + 300'000);
    const QChart* chart = trend.ChartView()->chart();
    QTRY_VERIFY(chart->plotArea().width() > 0);
    QCategoryAxis* time = trend.TimeAxis();
    const QFontMetrics timeFont(time->labelsFont());
    int widths = 0;
    for (const QString& label : time->categoriesLabels())
        widths += timeFont.horizontalAdvance(label);
    QVERIFY(time->count() >= 2);
    QVERIFY2(widths < chart->plotArea().width(), qPrintable(QString("%1 labels, %2 px in %3 px")
                                                                .arg(time->count())
                                                                .arg(widths)
                                                                .arg(chart->plotArea().width())));
    const QValueAxis* values = trend.ValueAxis();
    QVERIFY2(values->tickCount() * QFontMetrics(values->labelsFont()).height() * 2 < chart->plotArea().height(),
             qPrintable(QString("%1 ticks in %2 px").arg(values->tickCount()).arg(chart->plotArea().height())));
}

void TestBusMonitor::trendSavesAsImage_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("start"); // what the file must begin with
    QTest::newRow("PNG") << "trend.png" << QByteArray("\x89PNG");
    QTest::newRow("SVG") << "trend.svg" << QByteArray("<?xml");
}

void TestBusMonitor::trendSavesAsImage() {
    QFETCH(QString, name);
    QFETCH(QByteArray, start);
    Journal journal;
    BusMonitor monitor(journal);
    RecordReading(journal, 1, false, 20.5f, 0);
    monitor.show();
    monitor.m_tabs->setCurrentWidget(monitor.m_trend);
    QTRY_COMPARE(monitor.m_trend->ShownAddresses(), std::vector<int>{1});
    QTemporaryDir dir;
    QString error;
    QVERIFY2(monitor.m_trend->SaveImage(dir.filePath(name), &error), qPrintable(error));
    QFile file(dir.filePath(name));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QVERIFY(bytes.startsWith(start));
    if (name.endsWith(".png"))
        QCOMPARE(QImage::fromData(bytes).size(), monitor.m_trend->ChartView()->size());
    else
        QVERIFY(bytes.contains("<svg") && bytes.contains("20"));
    // A folder that is not there: refused, with the system's reason.
    QVERIFY(!monitor.m_trend->SaveImage(dir.filePath("missing/" + name), &error));
    QVERIFY(!error.isEmpty());
}

QTEST_MAIN(TestBusMonitor)
#include "tst_bus_monitor.moc"
