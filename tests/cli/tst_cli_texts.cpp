// SPDX-License-Identifier: GPL-3.0-or-later
// The pieces of orvelctl that decide without a line: when an answer is whole, how a typed value
// becomes the four digits of a write, and how a row is quoted.
#include <QtTest>

#include "arguments.h"
#include "bus_link.h"
#include "poll_output.h"
#include "reading_text.h"

namespace {

QByteArray Hex(const char* text) {
    // fromHex skips characters that are not hex digits, so a literal may set a byte apart with a
    // space, as the read answer's final 6C below.
    return QByteArray::fromHex(text);
}

} // namespace

// Each slot ending in _data fills a table, and Qt Test runs the slot of the same name once for
// every row. The functions are called directly, with no orvelctl process and no line opened.
class TestCliTexts : public QObject {
    Q_OBJECT

private slots:
    void answerSettled_data();
    void answerSettled();
    void scaleValue_data();
    void scaleValue();
    void writeText();
    void defaultTimeout();
    void csvQuoting();
    void sweepRows_data();
    void sweepRows();
    void addressList_data();
    void addressList();
    void closestCommand_data();
    void closestCommand();
};

void TestCliTexts::addressList_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("addresses"); // empty: refused
    QTest::newRow("one") << "7" << QList<int>{7};
    // A parser that guesses the base from a leading zero would take 08 and 09 for broken octal
    // numbers.
    QTest::newRow("leading zero is decimal") << "08,09" << QList<int>{8, 9};
    QTest::newRow("ranges both ways of writing") << "1-3,7,10:12" << QList<int>{1, 2, 3, 7, 10, 11, 12};
    // 12 comes first, the range adds 3, 4 and 5, and the later 4 and 12 are already in the list.
    QTest::newRow("order kept, repeats dropped") << "12,3-5,4,12" << QList<int>{12, 3, 4, 5};
    QTest::newRow("a range of one") << "5-5" << QList<int>{5};
    // Both ends of the permitted range, 1 and 99, must come through. The lambda is called on the
    // spot to build the expected list.
    QTest::newRow("whole bus") << "1-99" << [] {
        QList<int> all;
        for (int a = 1; a <= 99; ++a)
            all << a;
        return all;
    }();
    QTest::newRow("zero") << "0" << QList<int>{};
    QTest::newRow("past 99") << "98-100" << QList<int>{};
    QTest::newRow("backwards") << "5-1" << QList<int>{};
    QTest::newRow("empty piece") << "1,,2" << QList<int>{};
    QTest::newRow("trailing comma") << "1," << QList<int>{};
    QTest::newRow("open range") << "3-" << QList<int>{};
    QTest::newRow("negative") << "-3" << QList<int>{};
    QTest::newRow("hex") << "0x10" << QList<int>{};
    QTest::newRow("two dashes") << "1-2-3" << QList<int>{};
}

void TestCliTexts::addressList() {
    QFETCH(QString, text);
    QFETCH(QList<int>, addresses);
    std::vector<int> parsed;
    std::string error;
    const bool ok = ParseAddressList(text.toStdString(), &parsed, &error);
    // An empty expected list stands for refusal, so a row cannot ask for text that is accepted yet
    // yields no address.
    QCOMPARE(ok, !addresses.isEmpty());
    if (ok)
        QCOMPARE(QList<int>(parsed.begin(), parsed.end()), addresses);
    else
        QVERIFY(!error.empty());
}

void TestCliTexts::closestCommand_data() {
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("closest");
    // Plain edit distance counts a swap of neighbours as two changes (a to c, c to a), yet the
    // word must still be recognised.
    QTest::newRow("swapped letters") << "sacn" << "scan";
    QTest::newRow("one letter lost") << "pol" << "poll";
    QTest::newRow("one letter added") << "sendd" << "send";
    QTest::newRow("one letter changed") << "wrote" << "write";
    QTest::newRow("capitals count as slips") << "Read" << "read";
    QTest::newRow("far from all") << "dance" << "";
    QTest::newRow("too short to guess") << "x" << "";
}

void TestCliTexts::closestCommand() {
    QFETCH(QString, word);
    QFETCH(QString, closest);
    // The word list is written out here, so these rows do not depend on orvelctl's own set of
    // commands.
    QCOMPARE(QString::fromStdString(ClosestWord(word.toStdString(), {"scan", "read", "write", "send", "poll"})), closest);
}

void TestCliTexts::answerSettled_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("settled");
    // 16 bytes; the last, 6C, is the XOR of the fifteen before it.
    const QByteArray readPv = Hex("06023031524450302D303132333103 6C");
    QTest::newRow("read answer whole") << readPv << true;
    QTest::newRow("read answer without its block check") << readPv.left(15) << false;
    QTest::newRow("read answer cut at 14") << readPv.left(14) << false;
    // A write answer is whole at 15 bytes, one fewer than a read answer. The length to wait for
    // therefore depends on the answer's type, and 15 bytes of a read answer are still unsettled.
    QTest::newRow("write answer whole") << Hex("060230315744533020303330300355") << true;
    QTest::newRow("read answer and bytes after it") << readPv + Hex("FFFF") << true;
    QTest::newRow("14 bytes of garbage: still no answer") << Hex("A1A2A3A4A506023031524450302D") << false;
    // Bytes that do not form a known read answer settle at 15; waiting for a sixteenth could not
    // turn them into one. The next two rows hold the same for a wrong type and a wrong item.
    QTest::newRow("15 bytes of garbage") << Hex("A1A2A3A4A506023031524450302D30") << true;
    QTest::newRow("unknown answer type") << Hex("06023031525850302D303132333103") << true;
    QTest::newRow("unknown item") << Hex("06023031524451302D303132333103") << true;
    QTest::newRow("nothing") << QByteArray() << false;
}

void TestCliTexts::answerSettled() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, settled);
    QCOMPARE(AnswerSettled(reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<int>(bytes.size())),
             settled);
    // Whenever it says settled, the console's decoder has its final word: more bytes change nothing.
    if (settled && bytes.size() >= MIN_ANSWER_LENGTH) {
        // The added bytes look like the start of another answer. Both lengths are capped at
        // ANSWER_READ_MAX, and only the outcomes are compared, not the two readings.
        const QByteArray more = bytes + Hex("0602303152445330");
        Reading a;
        Reading b;
        const int n = std::min<int>(static_cast<int>(bytes.size()), ANSWER_READ_MAX);
        QCOMPARE(DecodeAnswer(reinterpret_cast<const unsigned char*>(bytes.constData()), n, &a),
                 DecodeAnswer(reinterpret_cast<const unsigned char*>(more.constData()),
                              std::min<int>(static_cast<int>(more.size()), ANSWER_READ_MAX), &b));
    }
}

void TestCliTexts::scaleValue_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("scaled");
    QTest::newRow("30.0 at one decimal") << "30.0" << 1 << true << 300;
    QTest::newRow("30 at one decimal") << "30" << 1 << true << 300;
    QTest::newRow("negative") << "-12.3" << 1 << true << -123;
    QTest::newRow("plus sign") << "+5" << 2 << true << 500;
    // Extra zeros lose nothing, so they pass; 30.05 at one decimal, below, would need rounding and
    // is refused.
    QTest::newRow("trailing zeros past the decimals") << "30.000" << 1 << true << 300;
    QTest::newRow("leading point") << ".5" << 1 << true << 5;
    QTest::newRow("minus zero") << "-0.0" << 1 << true << 0;
    QTest::newRow("largest") << "999.9" << 1 << true << 9999;
    QTest::newRow("smallest") << "-9999" << 0 << true << -9999;
    QTest::newRow("four decimals") << "0.1234" << 4 << true << 1234;
    // The limit applies after scaling: 1000 at one decimal becomes 10000, which is five digits.
    QTest::newRow("too large") << "1000" << 1 << false << 0;
    QTest::newRow("too large without decimals") << "10000" << 0 << false << 0;
    QTest::newRow("too many decimals") << "30.05" << 1 << false << 0;
    // Too big even for 64 bits, so it must be refused rather than wrap round into range.
    QTest::newRow("huge") << "99999999999999999999" << 0 << false << 0;
    QTest::newRow("empty") << "" << 0 << false << 0;
    QTest::newRow("sign alone") << "-" << 0 << false << 0;
    QTest::newRow("point alone") << "." << 1 << false << 0;
    // General number parsers read 3e2 as 300, and many skip the leading space of the last row;
    // both are refused here.
    QTest::newRow("letters") << "3e2" << 0 << false << 0;
    QTest::newRow("two points") << "1.2.3" << 2 << false << 0;
    QTest::newRow("space") << " 30" << 0 << false << 0;
}

void TestCliTexts::scaleValue() {
    QFETCH(QString, text);
    QFETCH(int, decimals);
    QFETCH(bool, ok);
    QFETCH(int, scaled);
    // Lies outside the range of -9999 to 9999, so a call that reports success without storing a
    // result fails the comparison.
    int got = 12345;
    std::string error;
    QCOMPARE(ScaleValue(text.toStdString(), decimals, &got, &error), ok);
    if (ok)
        QCOMPARE(got, scaled);
    else
        QVERIFY(!error.empty());
}

void TestCliTexts::writeText() {
    // The sign takes one fixed place, a space or a minus, followed by four digits padded with
    // zeros: 300 becomes " 0300" and -123 becomes "-0123".
    QCOMPARE(WriteSvText(3, 300), std::string("03WXS0 0300"));
    QCOMPARE(WriteSvText(1, -123), std::string("01WXS0-0123"));
    QCOMPARE(WriteSvText(99, 9999), std::string("99WXS0 9999"));
}

void TestCliTexts::defaultTimeout() {
    // 16 characters of 10 bits at 9600 bit/s, plus 100 ms; 11 bits with parity at 8 data bits.
    LineOptions line;
    // In microseconds: 10 bits at 9600 bit/s last 1041.67, rounded up to 1042, so the whole is
    // 116672. The line's defaults supply speed and framing.
    QCOMPARE(DefaultAnswerTimeout(line).count(), 16 * 1042 + 100000);
    line.parity = 2;
    // 11 bits last 1145.83 microseconds, again rounded up.
    QCOMPARE(CharacterTime(line).count(), 1146);
}

void TestCliTexts::csvQuoting() {
    PollRow row;
    row.time = "t";
    row.address = 7;
    row.sv = 1;
    row.verdict = AnswerOutcome::Rejected;
    row.detail = "block check 5A, expected 62";
    // The value was never set, so its field stays empty between two commas. The detail contains a
    // comma and must be quoted, or it would split into two fields.
    QCOMPARE(FormatRow(RowFormat::Csv, row), std::string("t,07,sv,,rejected,\"block check 5A, expected 62\"\n"));
}

// What scripts read from a sweep: one row per setting at which controllers answered.
void TestCliTexts::sweepRows_data() {
    // The format travels as an int and is cast back to RowFormat in sweepRows.
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("row");
    QTest::newRow("table") << int(RowFormat::Table) << "" << "19200 7E1 01 12\n";
    // Only CSV has a header. Its addresses share one field, separated by a space, so the row keeps
    // three columns.
    QTest::newRow("csv") << int(RowFormat::Csv) << "speed,framing,addresses\n" << "19200,7E1,01 12\n";
    QTest::newRow("jsonl") << int(RowFormat::Jsonl) << ""
                           << "{\"speed\":19200,\"framing\":\"7E1\",\"addresses\":[1,12]}\n";
}

void TestCliTexts::sweepRows() {
    QFETCH(int, format);
    QFETCH(QString, header);
    QFETCH(QString, row);
    const auto rowFormat = static_cast<RowFormat>(format);
    QCOMPARE(QString::fromStdString(SweepHeader(rowFormat)), header);
    QCOMPARE(QString::fromStdString(FormatSweepRow(rowFormat, {19200, "7E1", {1, 12}})), row);
}

// Runs without a GUI application, so no display is needed. The moc file is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCliTexts)
#include "tst_cli_texts.moc"
