// SPDX-License-Identifier: GPL-3.0-or-later
// The Transactions table takes what the journal records by itself: records that come close
// together arrive as one insertion of rows, the view follows its end unless the user scrolled
// back, a closed window takes nothing, and a backlog (a window opened over a full ring) comes in
// passes with the event loop running between them.
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include "bus_monitor.h"
#include "journal.h"
#include "transaction_model.h"

namespace {

constexpr unsigned char kRequest[] = {0x02, 0x30, 0x31, 0x52, 0x58, 0x50, 0x30, 0x03, 0x6A};
constexpr unsigned char kAnswer[] = {0x06, 0x02, 0x30, 0x31, 0x52, 0x44, 0x50, 0x30,
                                     0x20, 0x30, 0x32, 0x31, 0x35, 0x31, 0x03, 0x67};

Transaction Row(uint64_t n) {
    Transaction t;
    t.requestTimeUs = 1'765'000'000'000'000 + int64_t(n) * 1'000'000;
    t.port = 1;
    t.address = 1;
    SetRequest(t, kRequest, int(sizeof kRequest), "PV");
    if (n % 2 == 0) {
        SetAnswer(t, kAnswer, int(sizeof kAnswer), 0);
        t.outcome = AnswerOutcome::Accepted;
        t.reading = {1, 0, 21.5f, 1};
        t.answerUs = 40'000;
    }
    return t;
}

void Record(Journal& journal, size_t count) {
    for (size_t i = 0; i < count; ++i)
        journal.Record(Row(journal.Newest() + 1));
}

} // namespace

class TestTransactionView : public QObject {
    Q_OBJECT

private slots:
    void burstsArriveTogether_data();
    void burstsArriveTogether();
    void closedTakesNothing();
    void backlogComesInPasses();
};

void TestTransactionView::burstsArriveTogether_data() {
    QTest::addColumn<int>("before");     // records in the journal when the monitor opens
    QTest::addColumn<int>("scrolledUp"); // rows the user scrolled back from the end; 0: follows it
    QTest::newRow("short table") << 3 << 0;
    QTest::newRow("following the end") << 300 << 0;
    QTest::newRow("scrolled back") << 300 << 40;
}

void TestTransactionView::burstsArriveTogether() {
    QFETCH(int, before);
    QFETCH(int, scrolledUp);
    Journal journal;
    Record(journal, size_t(before));
    BusMonitor monitor(journal);
    monitor.resize(1000, 480);
    monitor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&monitor));
    QTRY_COMPARE(monitor.m_transactions->rowCount(), before);
    QTableView* view = monitor.m_transactionView;
    QScrollBar* bar = view->verticalScrollBar();
    if (scrolledUp > 0)
        view->scrollTo(monitor.m_transactions->index(before - scrolledUp, 0), QAbstractItemView::PositionAtTop);
    const int scrolledTo = bar->value();

    for (int burst = 0; burst < 3; ++burst) {
        QSignalSpy inserted(monitor.m_transactions, &QAbstractItemModel::rowsInserted);
        Record(journal, 5); // five records well within one batch's delay
        const int expected = before + 5 * (burst + 1);
        QTRY_COMPARE_WITH_TIMEOUT(monitor.m_transactions->rowCount(), expected, 5000);
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(inserted.first().at(1).toInt(), expected - 5);
        QCOMPARE(inserted.first().at(2).toInt(), expected - 1);
        QCoreApplication::processEvents();
        const QRect newest = view->visualRect(monitor.m_transactions->index(expected - 1, 0));
        if (scrolledUp > 0) {
            QCOMPARE(bar->value(), scrolledTo);
            QVERIFY(!view->viewport()->rect().contains(newest));
        } else {
            QVERIFY2(view->viewport()->rect().contains(newest), qPrintable(QString::number(newest.y())));
        }
    }
}

void TestTransactionView::closedTakesNothing() {
    Journal journal;
    Record(journal, 40);
    BusMonitor monitor(journal);
    monitor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&monitor));
    QTRY_COMPARE(monitor.m_transactions->rowCount(), 40);
    monitor.hide();
    QSignalSpy inserted(monitor.m_transactions, &QAbstractItemModel::rowsInserted);
    Record(journal, 2);
    // Longer than a batch's delay: had the closed window listened, the rows would be in.
    QTest::qWait(int(kBatchDelay.count()) * 3);
    QCOMPARE(inserted.size(), 0);
    QCOMPARE(monitor.m_transactions->rowCount(), 40);
    monitor.show();
    QTRY_COMPARE_WITH_TIMEOUT(monitor.m_transactions->rowCount(), 42, 5000); // and catches up on opening
}

void TestTransactionView::backlogComesInPasses() {
    Journal journal;
    Record(journal, kJournalCapacity + 10); // a full ring that has dropped its oldest
    BusMonitor monitor(journal);
    QSignalSpy inserted(monitor.m_transactions, &QAbstractItemModel::rowsInserted);
    monitor.show();
    // The first pass is in before the window is first painted; the rest follows by itself.
    QCOMPARE(monitor.m_transactions->rowCount(), int(kRecordsPerPass));
    QVERIFY(QTest::qWaitForWindowExposed(&monitor));
    QTRY_COMPARE_WITH_TIMEOUT(monitor.m_transactions->rowCount(), int(kJournalCapacity), 60000);
    QCOMPARE(inserted.size(), int((kJournalCapacity + kRecordsPerPass - 1) / kRecordsPerPass));
    QCOMPARE(monitor.m_transactions->SequenceAt(0), journal.Oldest());
    QCOMPARE(monitor.m_transactions->SequenceAt(int(kJournalCapacity) - 1), journal.Newest());
}

QTEST_MAIN(TestTransactionView)
#include "tst_transaction_view.moc"
