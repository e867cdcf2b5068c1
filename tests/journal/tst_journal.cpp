// SPDX-License-Identifier: GPL-3.0-or-later
// The journal: the ring keeps the latest records and says what it dropped, each transaction's CSV
// row, and the CSV log that appends rows as they are recorded, read back by another parser.
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>
#include <sstream>
#include <thread>

#include "csv_log.h"
#include "csv_reader.h"
#include "csv_row.h"
#include "journal.h"
#include "small_disk.h"

namespace {

constexpr int64_t kNoonUs = 1765576503123456; // 2025-12-12 21:55:03.123456 UTC

// fromHex skips characters that are not hex digits, so the spaces between the bytes are harmless.
QByteArray Hex(const char* spaced) {
    return QByteArray::fromHex(spaced);
}

// The pointer is into the array's own storage, so the array must outlive its use and stay
// unchanged meanwhile.
const unsigned char* Bytes(const QByteArray& bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.constData());
}

// A transaction as the console records it: the request, the bytes read and the decoder's verdict.
Transaction Make(TransactionKind kind, int address, const char* item, const QByteArray& request,
                 const QByteArray& answer, int echo = 0, int64_t answerUs = 600400) {
    Transaction t;
    t.requestTimeUs = kNoonUs;
    t.answerUs = answerUs;
    t.kind = kind;
    t.port = 1;
    t.address = static_cast<int8_t>(address);
    // Bytes and lengths go through the journal's own setters, so a test record is clamped in the
    // same way as one in requestAndAnswerAreClamped.
    SetRequest(t, Bytes(request), int(request.size()), item);
    SetAnswer(t, Bytes(answer), int(answer.size()), echo);
    // The decoder starts behind the echo, using the lengths the record kept and not the caller's.
    // With a 24-byte echo in front of a 16-byte answer, 40 bytes are stored and only the last 16
    // are decoded.
    t.outcome = DecodeAnswer(t.answer + t.echoLength, t.answerLength - t.echoLength, &t.reading);
    return t;
}

// Binary mode keeps the CRLF row ends as they are on disk. A file that can't be opened comes back
// as empty text, so callers notice it through their row counts.
std::string ReadFile(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Takes a copy, so a finished record can be wrapped inside a data row without changing the one
// passed in.
Transaction Unread(Transaction t) {
    t.unread = true;
    return t;
}

Transaction NotSent(Transaction t, const char* reason) {
    SetNotSent(t, reason);
    return t;
}

const QByteArray kPollPV01 = Hex("02 30 31 52 58 50 30 03 6A 00 FF FF FF FF FF FF FF FF FF FF FF FF FF FF");
const QByteArray kAnswerPV01 = Hex("06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C");

} // namespace

// These stand outside the unnamed namespace because the macro specialises a Qt template. Without
// them the types could not be used as test columns with addColumn and QFETCH.
Q_DECLARE_METATYPE(Transaction)
Q_DECLARE_METATYPE(SmallDisk::Kind)

namespace {

// What a log told its listener, kept for the test's thread.
struct Notices {
    // Guards told, which the log's thread can add to while the test's thread searches it.
    std::mutex mutex;
    std::vector<std::string> told;
    void Listen(CsvLog& log) {
        log.SetListener([this](const std::string& notice) {
            if (notice.empty())
                return;
            const std::lock_guard lock(mutex);
            told.push_back(notice);
        });
    }
    // Looks for a part of the text in all notices so far. Nothing is ever removed, so a match says
    // that a notice was given at some time, not that it was the latest.
    bool Any(const char* part) {
        const std::lock_guard lock(mutex);
        for (const std::string& notice : told)
            if (notice.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// Every line of the file parsed as a row of the header's eleven fields.
bool WholeRows(const std::string& path, CsvTable& rows, QString* why) {
    std::string error;
    if (!ParseCsv(ReadFile(QString::fromStdString(path)), rows, &error)) {
        *why = QString::fromStdString(error);
        return false;
    }
    // Text that parses can still hold a row cut short, which shows as fewer fields. With no rows
    // the loop passes, so callers also check the number of rows.
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].size() != 11) {
            *why = QStringLiteral("row %1 has %2 fields").arg(i).arg(rows[i].size());
            return false;
        }
    }
    return true;
}

} // namespace

// Qt Test runs the private slots as test functions, with initTestCase before the others. A slot
// whose name ends in _data fills the table for its namesake, which then runs once for each row.
class TestJournal : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void ringKeepsTheLatest();
    void readersNeverSeeAHalfWrittenRecord();
    void requestAndAnswerAreClamped();
    void csvRows_data();
    void csvRows();
    void logAppendsEveryRowAsRecorded();
    void logRowsSurviveACrash();
    void logRefusesWhatItCannotWrite_data();
    void logRefusesWhatItCannotWrite();
    void logSurvivesAFullDisk_data();
    void logSurvivesAFullDisk();
    void logFollowsItsPath_data();
    void logFollowsItsPath();
};

void TestJournal::initTestCase() {
    // The expected rows are written with +00:00, so the zone is fixed before any time is
    // formatted. tzset makes the C library take up the changed variable; otherwise results would
    // depend on the machine's zone.
    qputenv("TZ", "UTC");
    tzset();
}

void TestJournal::ringKeepsTheLatest() {
    Journal journal(3);
    // An empty journal has its oldest number above its newest, so a loop from Oldest to Newest
    // runs zero times.
    QCOMPARE(journal.Newest(), uint64_t(0));
    QCOMPARE(journal.Oldest(), uint64_t(1));
    Transaction out;
    QVERIFY(!journal.Read(1, out));
    const char* items[] = {"a", "b", "c", "d", "e"};
    for (uint64_t i = 0; i < 5; ++i) {
        Transaction t;
        SetRequest(t, nullptr, 0, items[i]);
        // Sequences start at 1 and go up by one, which leaves 0 free to mean that nothing has been
        // recorded.
        QCOMPARE(journal.Record(t), i + 1);
    }
    QCOMPARE(journal.Newest(), uint64_t(5));
    // Five records in a ring of three leave sequences 3, 4 and 5; 1 and 2 were overwritten.
    QCOMPARE(journal.Oldest(), uint64_t(3));
    // Three ways to miss: 0 is never given out, 2 has left the ring, and 6 is not recorded yet.
    QVERIFY(!journal.Read(0, out));
    QVERIFY(!journal.Read(2, out));
    QVERIFY(!journal.Read(6, out));
    for (uint64_t s = 3; s <= 5; ++s) {
        QVERIFY(journal.Read(s, out));
        QCOMPARE(out.sequence, s);
        QCOMPARE(QByteArray(out.item), QByteArray(items[s - 1]));
    }
}

// A reader on another thread (the CSV log) copies records while the console keeps recording.
void TestJournal::readersNeverSeeAHalfWrittenRecord() {
    Journal journal(64);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> seen{0};
    std::thread reader([&] {
        Transaction t;
        while (!done) {
            // The short timeout lets the loop look at done again even when no record comes. Asking
            // for newer than 0 returns at once when there is any record, so the same one may be
            // read and counted several times.
            const uint64_t newest = journal.WaitNewer(0, std::chrono::milliseconds(10));
            // Read may also fail for a number just returned, if the writer has gone round the ring
            // of 64 in between. That is no error, and the reader tries again.
            if (newest == 0 || !journal.Read(newest, t))
                continue;
            ++seen;
            // Every byte of a record carries its sequence's low byte.
            const auto mark = static_cast<unsigned char>(t.sequence);
            // The whole array is compared, whatever answer length the record states, so a mix of
            // two records shows wherever the copy was split.
            for (unsigned char b : t.answer)
                if (b != mark)
                    ++torn;
        }
    });
    // Records go on until the reader has copied a good many of them while they were written.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Stops at 2000 copies or after five seconds, so a reader that gets nothing fails the last
    // check instead of hanging the test.
    for (int i = 1; seen.load() < 2000 && std::chrono::steady_clock::now() < until; ++i) {
        Transaction t;
        // i starts at 1 and one record is made per turn, so it equals the sequence that Record
        // gives. Record 257, for example, is filled with 1, the low byte the reader expects.
        std::memset(t.answer, i & 0xFF, sizeof t.answer);
        journal.Record(t);
    }
    done = true;
    // The counters are final only after the join, and the checks stay on the test's thread.
    reader.join();
    QCOMPARE(torn.load(), 0);
    QVERIFY(seen.load() >= 2000);
}

void TestJournal::requestAndAnswerAreClamped() {
    Transaction t;
    // Longer than either buffer, so both lengths must stop at their maximum.
    const QByteArray big(200, '\x55');
    SetRequest(t, Bytes(big), int(big.size()), QByteArray(100, 'x').constData());
    SetAnswer(t, Bytes(big), int(big.size()), 500);
    QCOMPARE(int(t.requestLength), TRANSACTION_REQUEST_MAX);
    // strlen finds the end at the maximum only if the item keeps room for its terminating null.
    QCOMPARE(int(std::strlen(t.item)), MAX_COMMAND_TEXT);
    QCOMPARE(int(t.answerLength), TRANSACTION_READ_MAX);
    // The echo is held to the answer's length: 500 becomes the full buffer here, and 3 becomes 0
    // below when there is no answer. Make relies on this when it subtracts the two.
    QCOMPARE(int(t.echoLength), TRANSACTION_READ_MAX);
    // A negative length counts as nothing, and a null item becomes empty text.
    SetRequest(t, Bytes(big), -4, nullptr);
    // A null answer has no bytes, whatever length is given with it.
    SetAnswer(t, nullptr, 12, 3);
    QCOMPARE(int(t.requestLength), 0);
    QCOMPARE(QByteArray(t.item), QByteArray());
    QCOMPARE(int(t.answerLength), 0);
    QCOMPARE(int(t.echoLength), 0);
}

// The fields of each row follow the header checked in logAppendsEveryRowAsRecorded. Address 1 is
// written as 01 and address -1 as an empty field; times are recorded in microseconds and written
// in milliseconds, so 600400 gives 600.
void TestJournal::csvRows_data() {
    QTest::addColumn<Transaction>("t");
    QTest::addColumn<QByteArray>("row");

    const QByteArray pollHex = "02 30 31 52 58 50 30 03 6A 00 FF FF FF FF FF FF FF FF FF FF FF FF FF FF";
    QTest::newRow("accepted PV")
        << Make(TransactionKind::Poll, 1, "PV", kPollPV01, kAnswerPV01)
        << "2025-12-12T21:55:03.123+00:00,COM1,/dev/pts/7,01,PV," + pollHex +
               ",06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C,accepted,,-12.3,600\r\n";
    // The two extra bytes move the 06 from byte 0 to byte 2, and the detail names both effects. A
    // rejected answer leaves the value empty but keeps its bytes and its time.
    QTest::newRow("block check: the reason has a comma, so it is quoted")
        << Make(TransactionKind::Poll, 1, "PV", kPollPV01, Hex("55 AA") + kAnswerPV01)
        << "2025-12-12T21:55:03.123+00:00,COM1,/dev/pts/7,01,PV," + pollHex +
               ",55 AA 06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C,rejected,"
               "\"2 bytes before the frame; ACK expected at byte 0, got 55\",,600\r\n";
    QTest::newRow("no answer")
        << Make(TransactionKind::Poll, 2, "SV", kPollPV01, Hex("06 02 30"), 0, 612345)
        << "2025-12-12T21:55:03.123+00:00,COM1,/dev/pts/7,02,SV," + pollHex + ",06 02 30,no answer,3 bytes,,612\r\n";
    // The answer field shows everything read, echo included, while verdict and value come from the
    // 16 bytes after it.
    QTest::newRow("echo before the answer")
        << Make(TransactionKind::Poll, 1, "PV", kPollPV01, kPollPV01 + kAnswerPV01, 24)
        << "2025-12-12T21:55:03.123+00:00,COM1,/dev/pts/7,01,PV," + pollHex + "," + pollHex +
               " 06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C,accepted,echo 24 bytes,-12.3,600\r\n";
    // An answer time of -1 means none and gives an empty last field. Zero bytes alone do not: the
    // typed case at the end has no answer either and still shows 600.
    QTest::newRow("nothing arrived: no answer time")
        << Make(TransactionKind::Poll, 1, "PV", kPollPV01, QByteArray(), 0, -1)
        << "2025-12-12T21:55:03.123+00:00,COM1,/dev/pts/7,01,PV," + pollHex + ",,no answer,0 bytes,,\r\n";
    // Differs from the row before only in the unread flag, which turns "no answer" with "0 bytes"
    // into "not read" with its own detail.
    QTest::newRow("never read") << Unread(Make(TransactionKind::Poll, 1, "PV", kPollPV01, QByteArray(), 0, -1))
                                << "2025-12-12T21:55:03.123+00:00,COM1,/dev/pts/7,01,PV," + pollHex +
                                       ",,not read,polling stopped first,,\r\n";
    // Whatever the record held of an answer before, a request that did not go out has none.
    QTest::newRow("not sent: the port failed to open")
        << NotSent(Make(TransactionKind::Poll, 1, "PV", kPollPV01, kAnswerPV01),
                   "COM1 can't open: No such file or directory")
        << "2025-12-12T21:55:03.123+00:00,COM1,/dev/pts/7,01,PV," + pollHex +
               ",,not sent,COM1 can't open: No such file or directory,,\r\n";
    // The record is made with a time of 150000, yet the last field stays empty, because a request
    // that was not sent has no answer time.
    QTest::newRow("not sent: line full, the reason has a colon and no comma")
        << NotSent(Make(TransactionKind::Poll, 1, "PV", kPollPV01, QByteArray(), 0, 150000),
                   "line full: 0 of 24 bytes taken in 150 ms")
        << "2025-12-12T21:55:03.123+00:00,COM1,/dev/pts/7,01,PV," + pollHex +
               ",,not sent,line full: 0 of 24 bytes taken in 150 ms,,\r\n";
    // One place of NOT_SENT_TEXT_SIZE goes to the terminating null, so one character fewer than
    // that is left of the 200.
    QTest::newRow("not sent: a long reason is cut, never overrun")
        << NotSent(Make(TransactionKind::Poll, 1, "PV", kPollPV01, QByteArray()), QByteArray(200, 'r').constData())
        << "2025-12-12T21:55:03.123+00:00,COM1,/dev/pts/7,01,PV," + pollHex + ",,not sent," +
               QByteArray(NOT_SENT_TEXT_SIZE - 1, 'r') + ",,\r\n";
    // A typed text is the user's: quotes, commas and Latin-1 letters must come back as typed.
    QTest::newRow("typed text with a quote, a comma and Latin-1")
        << Make(TransactionKind::Typed, -1, "\"x,\xE9", QByteArray(), QByteArray())
        << QByteArray("2025-12-12T21:55:03.123+00:00,COM1,/dev/pts/7,,\"\"\"x,\xC3\xA9\",,,no answer,0 bytes,,600\r\n");
}

void TestJournal::csvRows() {
    QFETCH(Transaction, t);
    QFETCH(QByteArray, row);
    // Text already in the string must survive, since AppendCsvRow adds to its end.
    std::string out = "kept:";
    AppendCsvRow(t, "/dev/pts/7", out);
    QCOMPARE(QByteArray::fromStdString(out), "kept:" + row);
}

// Rows reach the file while the log runs, with the header once, and a second run appends.
void TestJournal::logAppendsEveryRowAsRecorded() {
    QTemporaryDir dir;
    const QString path = dir.filePath("bus.csv");
    Journal journal;
    journal.SetDevice(1, "/dev/pts/9");
    journal.Record(Make(TransactionKind::Poll, 1, "PV", kPollPV01, kAnswerPV01)); // before the log: not in it
    {
        // The inner block ends the log's life before the second one opens the same file.
        CsvLog log(journal);
        std::string error;
        QVERIFY2(log.Open(path.toStdString(), &error), error.c_str());
        journal.Record(Make(TransactionKind::Poll, 1, "PV", kPollPV01, kAnswerPV01));
        journal.Record(Make(TransactionKind::Poll, 2, "SV", kPollPV01, QByteArray()));
        // Rows are written on the log's own thread, so the count is waited for before the file is
        // read.
        QTRY_COMPARE(log.RowsWritten(), uint64_t(2));
        CsvTable rows;
        QVERIFY2(ParseCsv(ReadFile(path), rows, &error), error.c_str());
        QCOMPARE(int(rows.size()), 3);
        journal.Record(Make(TransactionKind::Typed, 1, "01WXS0 0300", kPollPV01, kAnswerPV01));
    } // the last row is written before the log ends
    {
        // The journal still holds the four earlier records. The new log must start after them, or
        // they would be in the file twice, and must add no second header to a file that has one.
        CsvLog again(journal);
        std::string error;
        QVERIFY2(again.Open(path.toStdString(), &error), error.c_str());
        journal.Record(Make(TransactionKind::Poll, 3, "PV", kPollPV01, QByteArray("\x06", 1)));
    }
    CsvTable rows;
    std::string error;
    QVERIFY2(ParseCsv(ReadFile(path), rows, &error), error.c_str());
    // The header, two rows and the last one from the first log, and one from the second.
    QCOMPARE(int(rows.size()), 5);
    const std::vector<std::string> header{"time",   "port",    "device", "address", "item",     "request",
                                          "answer", "verdict", "detail", "value",   "answer_ms"};
    QVERIFY(rows[0] == header);
    const char* const verdicts[] = {"accepted", "no answer", "accepted", "no answer"};
    const char* const items[] = {"PV", "SV", "01WXS0 0300", "PV"};
    for (int i = 1; i <= 4; ++i) {
        QCOMPARE(int(rows[i].size()), 11);
        QCOMPARE(rows[i][1], std::string("COM1"));
        QCOMPARE(rows[i][2], std::string("/dev/pts/9"));
        QCOMPARE(rows[i][4], std::string(items[i - 1]));
        QCOMPARE(rows[i][7], std::string(verdicts[i - 1]));
    }
    QCOMPARE(rows[1][9], std::string("-12.3"));
}

// A row once written is the system's: the program killed outright leaves every row written.
void TestJournal::logRowsSurviveACrash() {
    QTemporaryDir dir;
    const QString path = dir.filePath("crash.csv");
    // The log is created after the fork because a child process gets only the thread that called
    // fork; a log made earlier would have no running writer in it.
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        Journal journal;
        CsvLog log(journal);
        // _exit leaves the child at once, without unwinding into the test runner, which would
        // otherwise go on in two processes.
        if (!log.Open(path.toStdString(), nullptr))
            _exit(3);
        for (int i = 0; i < 5; ++i)
            journal.Record(Make(TransactionKind::Poll, 1, "PV", kPollPV01, kAnswerPV01));
        // The kill must come after all five rows are counted, since only counted rows are promised
        // to survive.
        while (log.RowsWritten() < 5)
            usleep(1000);
        // SIGKILL can't be caught, so no destructor or buffer flush can help: the rows must
        // already be with the system.
        kill(getpid(), SIGKILL);
        _exit(4);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    // A child that left by _exit, with 3 for a log that would not open or 4 after the kill, fails
    // here.
    QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    CsvTable rows;
    std::string error;
    QVERIFY2(ParseCsv(ReadFile(path), rows, &error), error.c_str());
    QCOMPARE(int(rows.size()), 6);
}

void TestJournal::logRefusesWhatItCannotWrite_data() {
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("reason");
    // The dot resolves to the temporary folder itself, a path that exists but can't be written as
    // a file.
    QTest::newRow("a directory") << "." << "Is a directory";
    QTest::newRow("no such folder") << "missing/bus.csv" << "No such file or directory";
}

void TestJournal::logRefusesWhatItCannotWrite() {
    QFETCH(QString, relative);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    Journal journal;
    CsvLog log(journal);
    std::string error;
    QVERIFY(!log.Open(dir.filePath(relative).toStdString(), &error));
    // Only the end of the message is compared, so the log may put the path or other words before
    // the system's reason.
    QVERIFY2(QString::fromStdString(error).endsWith(reason), error.c_str());
    journal.Record(Transaction{}); // nothing runs behind a refused log
}

void TestJournal::logSurvivesAFullDisk_data() {
    QTest::addColumn<SmallDisk::Kind>("kind");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("a tmpfs that fills") << SmallDisk::Kind::Tmpfs << "disk full";
    QTest::newRow("a file size limit") << SmallDisk::Kind::SizeLimit << "file too large";
}

// The disk fills under the log: a row that went in part is cut off again, the rows the small ring
// cannot keep meanwhile are counted and said, and once there is room the rows go on whole after
// a row that states the gap.
void TestJournal::logSurvivesAFullDisk() {
    QFETCH(SmallDisk::Kind, kind);
    QFETCH(QString, refusal);
    SmallDisk disk(kind, 6000);
    // Where such a disk can't be set up, the test is skipped with the reason and not failed.
    if (!disk.Refusal().empty())
        QSKIP(disk.Refusal().c_str());
    const std::string path = disk.File("bus.csv");
    constexpr size_t kRing = 8;
    Journal journal(kRing);
    journal.SetDevice(1, "/dev/pts/9");
    CsvLog log(journal);
    Notices notices;
    notices.Listen(log);
    std::string error;
    QVERIFY2(log.Open(path, &error), error.c_str());
    const Transaction row = Make(TransactionKind::Poll, 1, "PV", kPollPV01, kAnswerPV01);

    // One row at a time until the disk refuses one: then it is cut back, not left in part.
    uint64_t recorded = 0;
    // Each record waits until it is either written or refused, so the loop stops close to the
    // first refusal. The limit of 1000 ends it if the disk never fills.
    while (log.Status().empty() && recorded < 1000) {
        journal.Record(row);
        ++recorded;
        QTRY_VERIFY_WITH_TIMEOUT(log.RowsWritten() == recorded || !log.Status().empty(), 5000);
    }
    QVERIFY2(QString::fromStdString(log.Status()).contains(refusal), log.Status().c_str());
    QTRY_VERIFY_WITH_TIMEOUT(notices.Any(refusal.toUtf8().constData()), 5000);
    const uint64_t before = log.RowsWritten();
    CsvTable rows;
    QString why;
    QVERIFY2(WholeRows(path, rows, &why), qPrintable(why));
    // The header and the counted rows, nothing else: the refused row left no trace.
    QCOMPARE(uint64_t(rows.size()), before + 1);

    // More than the ring holds while the disk stays full: the oldest waiting rows are dropped.
    for (size_t i = 0; i < 2 * kRing; ++i)
        journal.Record(row);
    // If one row was refused, this is 1 + 16 = 17. The count includes the rows still in the ring,
    // which may yet be written.
    const uint64_t waiting = recorded - before + 2 * kRing;
    QCOMPARE(log.RowsNotWritten(), waiting);
    QCOMPARE(log.Status(), refusal.toStdString().insert(0, "log: ") + ", " + std::to_string(waiting) +
                               " rows not written");

    disk.MakeRoom();
    // This record wakes the log to try again, and also pushes one more waiting row out of the full
    // ring.
    journal.Record(row);
    QTRY_VERIFY_WITH_TIMEOUT(log.RowsWritten() == before + kRing, 5000); // the ring's rows, the last one included
    // With 17 waiting, the new row makes 18; the ring keeps 8, so 10 are lost for good.
    const uint64_t lost = waiting + 1 - kRing;
    QCOMPARE(log.RowsLost(), lost);
    QCOMPARE(log.Status(), "log: " + std::to_string(lost) + " rows not written");
    QTRY_VERIFY_WITH_TIMEOUT(notices.Any("writing again"), 5000);
    QVERIFY(notices.Any("the gap is stated in the file"));
    // Close returns the same count of lost rows, so its caller can report them.
    QCOMPARE(log.Close(), lost);

    QVERIFY2(WholeRows(path, rows, &why), qPrintable(why));
    // The header, the rows from before, the gap row and the ring's eight. The gap row is not part
    // of RowsWritten.
    QCOMPARE(uint64_t(rows.size()), 1 + before + 1 + kRing);
    // The header is row 0 and the early rows are 1 to before, so the gap stands right after them,
    // where the lost rows would have been.
    const std::vector<std::string>& gap = rows[1 + before];
    QCOMPARE(gap[7], std::string("not logged"));
    QCOMPARE(gap[8], std::to_string(lost) + " rows not written before this one: " + refusal.toStdString());
    for (size_t i = 1; i < rows.size(); ++i)
        if (i != 1 + before)
            QCOMPARE(rows[i][7], std::string("accepted"));
}

void TestJournal::logFollowsItsPath_data() {
    QTest::addColumn<bool>("replaced");
    QTest::newRow("deleted") << false;
    QTest::newRow("replaced by another file") << true;
}

// A log file deleted (or rotated away) while the log runs: the next row starts a new file at
// the path, header first, and the user is told.
void TestJournal::logFollowsItsPath() {
    QFETCH(bool, replaced);
    QTemporaryDir dir;
    const std::string path = dir.filePath("bus.csv").toStdString();
    Journal journal;
    CsvLog log(journal);
    Notices notices;
    notices.Listen(log);
    std::string error;
    QVERIFY2(log.Open(path, &error), error.c_str());
    journal.Record(Make(TransactionKind::Poll, 1, "PV", kPollPV01, kAnswerPV01));
    QTRY_COMPARE(log.RowsWritten(), uint64_t(1));

    if (replaced) {
        const std::string other = dir.filePath("other").toStdString();
        { std::ofstream(other) << ""; }
        // rename puts the other file in place in one step, so the path exists throughout but leads
        // to a different file. Checking only whether the path exists would miss this.
        QCOMPARE(std::rename(other.c_str(), path.c_str()), 0);
    } else {
        QCOMPARE(std::remove(path.c_str()), 0);
    }
    journal.Record(Make(TransactionKind::Poll, 2, "SV", kPollPV01, QByteArray()));
    // The count runs on across the two files: the first row still counts as written although its
    // file is gone.
    QTRY_COMPARE(log.RowsWritten(), uint64_t(2));
    QVERIFY(notices.Any(replaced ? "was replaced; a new file was started with its header"
                                 : "was deleted; a new file was started with its header"));
    QCOMPARE(log.Close(), uint64_t(0));
    CsvTable rows;
    QString why;
    QVERIFY2(WholeRows(path, rows, &why), qPrintable(why));
    // The new file holds the header and the second row only. Address 02 below shows which of the
    // two it is.
    QCOMPARE(int(rows.size()), 2);
    QCOMPARE(rows[0][0], std::string("time"));
    QCOMPARE(rows[1][3], std::string("02"));
}

// The tests need no application object or event loop, so a main without one is enough. The moc
// output is included after it because the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(TestJournal)
#include "tst_journal.moc"
