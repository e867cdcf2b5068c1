// The Transactions table draws a row added at its end by itself, moving what is drawn instead of
// drawing it again. What the window shows after each row must be what a whole repaint draws: no
// row drawn over another, no stale scroll bar, whether the table follows its end, was scrolled
// back, is still shorter than the window, or drops its oldest rows from a full ring. Following
// its end, the rows stay put while a new one has room below them, and a move leaves such room.
#include <QDir>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>
#include <QTest>

#include <chrono>

#include "bus_monitor.h"
#include "journal.h"
#include "transaction_model.h"

namespace {

constexpr unsigned char kRequest[] = {0x02, 0x30, 0x31, 0x52, 0x58, 0x50, 0x30, 0x03, 0x6A};
constexpr unsigned char kAnswer[] = {0x06, 0x02, 0x30, 0x31, 0x52, 0x44, 0x50, 0x30,
                                     0x20, 0x30, 0x32, 0x31, 0x35, 0x31, 0x03, 0x67};

// Accepted, rejected and unanswered rows by turns, so that rows differ in text and colour.
Transaction Row(uint64_t n) {
    Transaction t;
    t.requestTimeUs = 1'765'000'000'000'000 + int64_t(n) * 1'000'000;
    t.port = 1;
    t.address = int8_t(1 + n % 3);
    SetRequest(t, kRequest, int(sizeof kRequest), n % 2 == 0 ? "PV" : "SV");
    switch (n % 3) {
    case 0:
        SetAnswer(t, kAnswer, int(sizeof kAnswer), 0);
        t.outcome = DecodeAnswer(kAnswer, int(sizeof kAnswer), &t.reading);
        t.answerUs = 40'000 + int64_t(n % 7) * 1000;
        break;
    case 1: {
        unsigned char bad[sizeof kAnswer];
        std::copy(std::begin(kAnswer), std::end(kAnswer), bad);
        bad[15] ^= 0x5A;
        SetAnswer(t, bad, int(sizeof bad), 0);
        t.outcome = DecodeAnswer(bad, int(sizeof bad), &t.reading);
        t.answerUs = 41'000;
        break;
    }
    default:
        t.outcome = AnswerOutcome::NoAnswer;
        break;
    }
    return t;
}

void Record(Journal& journal, size_t count) {
    for (size_t i = 0; i < count; ++i)
        journal.Record(Row(journal.Newest() + 1));
}

// Has the monitor take what was recorded, and paint it.
void Settle(BusMonitor& monitor, const Journal& journal) {
    monitor.Refresh();
    QCOMPARE(monitor.m_transactions->SequenceAt(monitor.m_transactions->rowCount() - 1), journal.Newest());
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// Pixels where the window as shown differs from the window drawn afresh; both images are left in
// the temporary directory when they differ.
int PixelsOff(BusMonitor& monitor, const QString& name) {
    const QImage shown = monitor.screen()->grabWindow(monitor.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage fresh = monitor.grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (shown.size() != fresh.size())
        return -1;
    int off = 0;
    for (int y = 0; y < shown.height(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(shown.constScanLine(y));
        const auto* b = reinterpret_cast<const QRgb*>(fresh.constScanLine(y));
        for (int x = 0; x < shown.width(); ++x)
            off += a[x] != b[x] ? 1 : 0;
    }
    if (off != 0) {
        shown.save(QDir::temp().filePath(name + "-shown.png"));
        fresh.save(QDir::temp().filePath(name + "-fresh.png"));
    }
    return off;
}

} // namespace

class TestTransactionView : public QObject {
    Q_OBJECT

private slots:
    void addedRowsLookAsAWholeRepaint_data();
    void addedRowsLookAsAWholeRepaint();
    void recordsComeInByThemselves();
};

void TestTransactionView::addedRowsLookAsAWholeRepaint_data() {
    QTest::addColumn<int>("before");     // records in the journal when the monitor opens
    QTest::addColumn<int>("added");      // records added one by one while it is open
    QTest::addColumn<int>("scrolledUp"); // pixels the user scrolled back from the end; 0: follows it
    QTest::addColumn<int>("width");      // of the window: narrower than the columns shows a horizontal bar
    QTest::newRow("short table gets its scroll bar") << 3 << 30 << 0 << 1240;
    QTest::newRow("following the end") << 80 << 25 << 0 << 1240;
    QTest::newRow("following the end, both scroll bars") << 80 << 25 << 0 << 700;
    QTest::newRow("scrolled back") << 300 << 20 << 400 << 1240;
    QTest::newRow("full ring drops its oldest") << int(kJournalCapacity) << 10 << 0 << 1240;
}

void TestTransactionView::addedRowsLookAsAWholeRepaint() {
    QFETCH(int, before);
    QFETCH(int, added);
    QFETCH(int, scrolledUp);
    QFETCH(int, width);
    Journal journal;
    Record(journal, size_t(before));
    BusMonitor monitor(journal);
    monitor.resize(width, 480);
    monitor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&monitor));
    Settle(monitor, journal);
    QScrollBar* bar = monitor.m_tblTransactions->verticalScrollBar();
    if (scrolledUp > 0) {
        bar->setValue(bar->maximum() - scrolledUp);
        Settle(monitor, journal);
    }
    const int scrolledTo = bar->value();
    QCOMPARE(PixelsOff(monitor, "opened"), 0);

    QTableView* view = monitor.m_tblTransactions;
    const auto newestRect = [&] {
        return view->visualRect(monitor.m_transactions->index(monitor.m_transactions->rowCount() - 1, 0));
    };
    for (int i = 0; i < added; ++i) {
        // Room below the newest row, and where the view stands, before the next row comes.
        const int roomBefore = view->viewport()->height() - (newestRect().bottom() + 1);
        const int valueBefore = bar->value();
        Record(journal, 1);
        Settle(monitor, journal);
        const QString step = QStringLiteral("%1-row-%2").arg(QTest::currentDataTag()).arg(i + 1).replace(' ', '-');
        const int off = PixelsOff(monitor, step);
        if (off != 0)
            QFAIL(qPrintable(QStringLiteral("after row %1 added, %2 pixels differ from a whole repaint (%3-*.png in %4)")
                                 .arg(i + 1)
                                 .arg(off)
                                 .arg(step, QDir::tempPath())));
        // Following the end keeps the newest row in view; scrolled back, the view stays where it was.
        if (scrolledUp != 0) {
            QCOMPARE(bar->value(), scrolledTo);
            continue;
        }
        const QRect newest = newestRect();
        QVERIFY(view->viewport()->rect().contains(newest));
        // Rows stay where they are while the new one has room below them; when the view has to
        // move, it moves far enough to leave room for the next.
        if (roomBefore >= newest.height())
            QCOMPARE(bar->value(), valueBefore);
        else if (bar->value() != valueBefore)
            QVERIFY(view->viewport()->height() - (newest.bottom() + 1) >= newest.height());
    }
}

void TestTransactionView::recordsComeInByThemselves() {
    // The journal wakes the monitor; nothing calls on it to look.
    Journal journal;
    Record(journal, 40);
    BusMonitor monitor(journal);
    monitor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&monitor));
    QCOMPARE(monitor.m_transactions->rowCount(), 40);
    for (int i = 0; i < 3; ++i) {
        Record(journal, 1);
        QTest::qWait(50);
    }
    QTRY_COMPARE_WITH_TIMEOUT(monitor.m_transactions->rowCount(), 43, 2000);
    monitor.hide();
    Record(journal, 2);
    QTest::qWait(200);
    QCOMPARE(monitor.m_transactions->rowCount(), 43); // closed, it takes nothing
    monitor.show();
    QTRY_COMPARE_WITH_TIMEOUT(monitor.m_transactions->rowCount(), 45, 2000); // and catches up on opening
}

QTEST_MAIN(TestTransactionView)
#include "tst_transaction_view.moc"
