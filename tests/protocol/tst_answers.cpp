// SPDX-License-Identifier: GPL-3.0-or-later
// Answer decoding: outcome, Reading, the decimal count carried between answers and the readout text.
#include <QtTest>

#include <bit>
#include <cstring>

#include "answer_cases.h"
#include "protocol.h"

// Runs received byte strings through DecodeAnswer and checks the outcome, the Reading, the decimal
// counts and the text FormatReading makes of the Reading. The counts in g_nDecimals and
// g_addressDecimals outlive a call: a PV answer sets them and a later SV answer is scaled with
// them, so the tests either seed them first or decode answers in a fixed order. Decode and Readout
// carry the bytes in and the text out. EchoLength is tested on its own, and the overrun test hands
// FormatReading a Reading built by hand.
Q_DECLARE_METATYPE(AnswerOutcome)

namespace {

QByteArray Hex(const char* spaced) {
    return QByteArray::fromHex(spaced);
}

// A null reading is passed where only the counts left behind by the decoding matter.
AnswerOutcome Decode(const QByteArray& bytes, Reading* reading) {
    return DecodeAnswer(reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size()),
                        reading);
}

// The readout with guard bytes behind it, to catch a text that runs past its 30 characters.
struct GuardedReadout {
    char text[READOUT_TEXT_SIZE];
    // Directly behind text, so up to 16 characters written too far land here instead of in foreign
    // memory.
    char after[16];

    // The filler is no zero byte, so a terminator found in text later must have been written by
    // FormatReading.
    GuardedReadout() {
        std::memset(text, '#', sizeof text);
        std::memset(after, '#', sizeof after);
    }
    bool GuardIntact() const {
        for (char c : after)
            if (c != '#')
                return false;
        return true;
    }
};

QByteArray Readout(const Reading& reading) {
    GuardedReadout out;
    FormatReading(reading, out.text);
    // The terminator is looked for before the text is read as a string, which would otherwise run
    // on past the array. The marker returned equals no expected text, so the calling test fails.
    if (!out.GuardIntact() || std::memchr(out.text, '\0', sizeof out.text) == nullptr)
        return QByteArray("<overrun>");
    return QByteArray(out.text);
}

using answer_cases::Bits;

} // namespace

// QtTest runs the private slots and pairs each one with the _data slot of the same name for its
// rows. A class with Q_OBJECT in a .cpp file needs the .moc include at the end.
class TestAnswers : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test function and every data row. Without it the worked PV of address 12
    // would leave count 0 there, and the later SV 12 row would read -50 instead of -0.50.
    void init() { ForgetDecimals(); }
    void workedAnswersInOrder();
    void notAccepted_data();
    void notAccepted();
    void echoLength_data();
    void echoLength();
    void accepted_data();
    void accepted();
    void svScaledWithItsOwnAddressCount_data();
    void svScaledWithItsOwnAddressCount();
    void readoutShowsTheReceivedDigits();
    void readoutNeverOverruns_data();
    void readoutNeverOverruns();
};

// The worked answers run as one sequence: an SV answer is scaled with the count of the latest PV
// answer from its own address, however many PV answers of others came between.
void TestAnswers::workedAnswersInOrder() {
    // Nothing is seeded between steps. PV 01 sets count 1, SV 01 reads 25.0, PV 12 turns the
    // latest count to 0, and the last SV 01 still reads 30.0 by its own count 1.
    for (int i = answer_cases::kWorkedFirst; i < answer_cases::kWorkedFirst + answer_cases::kWorkedCount; ++i) {
        const answer_cases::Accepted& step = answer_cases::kAccepted[i];
        Reading reading;
        QVERIFY2(Decode(Hex(step.hex), &reading) == AnswerOutcome::Accepted, step.legend);
        QVERIFY2(reading.nAddress == step.address, step.legend);
        QVERIFY2(reading.bSV == step.sv, step.legend);
        QVERIFY2(Bits(reading.fValue) == step.valueBits, step.legend);
        QVERIFY2(reading.nDecimals == step.decimals, step.legend);
        // Differs from the reading's own count in the last step: the SV is scaled with 1 while
        // g_nDecimals stays 0.
        QVERIFY2(g_nDecimals == step.decimalsAfter, step.legend);
        QVERIFY2(Readout(reading) == QByteArray(step.text), step.legend);
    }
}

void TestAnswers::notAccepted_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<AnswerOutcome>("outcome");
    for (const answer_cases::NotAccepted& row : answer_cases::kNotAccepted)
        QTest::newRow(row.legend) << Hex(row.hex) << row.outcome;
}

// An answer that is not accepted decides nothing: no Reading, and the decimal count stays.
void TestAnswers::notAccepted() {
    QFETCH(QByteArray, bytes);
    QFETCH(AnswerOutcome, outcome);
    g_nDecimals = 3;
    // Most rows carry address 01, so a count wrongly taken from one would show here: the row with
    // the wrong block check has count 1, not 2 or 3.
    g_addressDecimals[1] = {true, 2};
    Reading reading;
    // No answer has this address, so it survives only if the Reading was left unwritten.
    reading.nAddress = -1;
    QVERIFY(Decode(bytes, &reading) == outcome);
    QCOMPARE(reading.nAddress, -1);
    QCOMPARE(g_nDecimals, 3);
    QCOMPARE(g_addressDecimals[1].count, 2);
    // Starts at 2 because entry 1 was filled above.
    for (int address = 2; address < ADDRESS_COUNT; ++address)
        QVERIFY(!g_addressDecimals[address].seen);
}

void TestAnswers::accepted_data() {
    QTest::addColumn<int>("decimalsBefore");
    QTest::addColumn<int>("ownBefore");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("sv");
    QTest::addColumn<uint>("valueBits");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("decimalsAfter");
    for (const answer_cases::Accepted& row : answer_cases::kAccepted)
        QTest::newRow(row.legend) << row.decimalsBefore << row.ownBefore << Hex(row.hex) << row.address << row.sv
                                  << uint(row.valueBits) << row.decimals << QByteArray(row.text)
                                  << row.decimalsAfter;
}

void TestAnswers::accepted() {
    QFETCH(int, decimalsBefore);
    QFETCH(int, ownBefore);
    QFETCH(QByteArray, bytes);
    QFETCH(int, address);
    QFETCH(int, sv);
    QFETCH(uint, valueBits);
    QFETCH(int, decimals);
    QFETCH(QByteArray, text);
    QFETCH(int, decimalsAfter);

    g_nDecimals = decimalsBefore;
    // With kNoOwnPv the entry stays unseen, and an SV falls back on g_nDecimals.
    if (ownBefore != answer_cases::kNoOwnPv)
        g_addressDecimals[address] = {true, ownBefore};
    Reading reading;
    QVERIFY(Decode(bytes, &reading) == AnswerOutcome::Accepted);
    QCOMPARE(g_nDecimals, decimalsAfter);
    QCOMPARE(reading.nAddress, address);
    QCOMPARE(reading.bSV, sv);
    // Compared as bits because QCOMPARE on floats is fuzzy: 0x3E428F5D and its neighbour
    // 0x3E428F5C, the float nearest 0.19, would pass as equal.
    QCOMPARE(Bits(reading.fValue), valueBits);
    QCOMPARE(reading.nDecimals, decimals);
    QCOMPARE(Readout(reading), text);
}

void TestAnswers::svScaledWithItsOwnAddressCount_data() {
    QTest::addColumn<QList<QByteArray>>("before"); // answers decoded first, accepted or not
    QTest::addColumn<QByteArray>("sv");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QByteArray>("text");

    const QByteArray pv05TwoDecimals = Hex("06 02 30 35 52 44 50 30 20 33 36 36 30 32 03 65");
    const QByteArray pv03NoDecimals = Hex("06 02 30 33 52 44 50 30 20 30 31 35 30 30 03 66");
    const QByteArray sv05 = Hex("06 02 30 35 52 44 53 30 20 33 36 36 30 30 03 64");
    // Address 05 gave count 2 and 03 then made the latest 0; digits 3660 must still read 36.60,
    // not 3660.
    QTest::newRow("its own PV, then a walk answer of another")
        << QList<QByteArray>{pv05TwoDecimals, pv03NoDecimals} << sv05 << 2 << QByteArray(" 36.60");
    QTest::newRow("no PV of its own: the latest of any")
        << QList<QByteArray>{pv03NoDecimals, pv05TwoDecimals}
        << Hex("06 02 31 32 52 44 53 30 2D 30 30 35 30 31 03 68") << 2 << QByteArray(" -0.50");
    // The second PV has count 0 but block check 66 where its bytes give 67, so it must not replace
    // count 2.
    QTest::newRow("its own PV refused later: the count stays")
        << QList<QByteArray>{pv05TwoDecimals, Hex("06 02 30 35 52 44 50 30 20 33 36 36 30 30 03 66")} << sv05
        << 2 << QByteArray(" 36.60");
}

// On a bus mixing decimal counts an SV answer must not take the count of whichever controller
// the walk heard last.
void TestAnswers::svScaledWithItsOwnAddressCount() {
    QFETCH(QList<QByteArray>, before);
    QFETCH(QByteArray, sv);
    QFETCH(int, decimals);
    QFETCH(QByteArray, text);
    for (const QByteArray& answer : before)
        (void)Decode(answer, nullptr);
    Reading reading;
    QVERIFY(Decode(sv, &reading) == AnswerOutcome::Accepted);
    QCOMPARE(reading.bSV, 1);
    QCOMPARE(reading.nDecimals, decimals);
    QCOMPARE(Readout(reading), text);
}

// For every four digits, both signs and decimal counts 0 to 9 the readout is the number the
// digits make with the point set that many places from the right, built here as text.
void TestAnswers::readoutShowsTheReceivedDigits() {
    QByteArray frame = Hex("06 02 30 31 52 44 50 30 20 30 30 30 30 30 03 00");
    // Stays valid because frame is neither resized nor copied while the loops write through it.
    auto* bytes = reinterpret_cast<unsigned char*>(frame.data());
    // Counted rather than compared on the spot, so that one bad value does not end the run over
    // 200,000 frames.
    int failures = 0;
    for (int decimals = 0; decimals <= 9; ++decimals) {
        for (int negative = 0; negative <= 1; ++negative) {
            for (int value = 0; value <= 9999; ++value) {
                const QByteArray digits = QByteArray::number(value).rightJustified(4, '0');
                bytes[8] = negative ? '-' : ' ';
                std::memcpy(bytes + 9, digits.constData(), 4);
                bytes[13] = static_cast<unsigned char>('0' + decimals);
                // Must follow the edits above, since it covers bytes 0 to 14, sign, digits and
                // count included.
                bytes[15] = CalcBCC(bytes, 15);

                // Leaves at least one digit before the point: value 5 with 3 decimals becomes
                // 0005, then 0.005.
                QByteArray expected = QByteArray::number(value).rightJustified(decimals + 1, '0');
                if (decimals > 0)
                    expected.insert(expected.size() - decimals, '.');
                // Applies to zero too, so a minus sign with 0000 is expected as -0.
                if (negative)
                    expected.prepend('-');
                // A minimum width only: 1234 is padded to five characters, 123.4 to six, and
                // 0.000001234 stays as it is.
                expected = expected.rightJustified(decimals == 0 ? 5 : 6, ' ');

                Reading reading;
                if (Decode(frame, &reading) != AnswerOutcome::Accepted || Readout(reading) != expected) {
                    if (++failures <= 5)
                        qWarning("digits %s, decimals %d, sign %c: got %s, want %s", digits.constData(),
                                 decimals, negative ? '-' : '+', Readout(reading).constData(),
                                 expected.constData());
                }
            }
        }
    }
    QCOMPARE(failures, 0);
}

// A 2-wire adapter hears its own request before the answer; only a leading copy of the block (or
// of what has arrived of it) counts as echo.
void TestAnswers::echoLength_data() {
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<int>("expected");
    const QByteArray block = Hex("02 30 31 52 58 50 30 03 68 00") + QByteArray(14, '\xFF');
    const QByteArray answer = Hex("06 02 30 31 52 44 50 30 20 30 32 35 30 31 03 43");
    QTest::newRow("whole block, then the answer") << block + answer << 24;
    QTest::newRow("whole block alone") << block << 24;
    // All that has arrived matches the block, so all 10 bytes count although 14 are still to come.
    QTest::newRow("first 10 bytes of it so far") << block.left(10) << 10;
    QTest::newRow("answer only") << answer << 0;
    // Five bytes match, then 06 stands where the block has 58, so none of them count.
    QTest::newRow("starts alike, then differs") << block.left(5) + answer << 0;
    QTest::newRow("noise first") << Hex("55") + block << 0;
    QTest::newRow("nothing") << QByteArray() << 0;
}

void TestAnswers::echoLength() {
    QFETCH(QByteArray, received);
    QFETCH(int, expected);
    // Must be the same block as in the data function, whose rows are built from it.
    const QByteArray block = Hex("02 30 31 52 58 50 30 03 68 00") + QByteArray(14, '\xFF');
    const auto* req = reinterpret_cast<const unsigned char*>(block.constData());
    QCOMPARE(EchoLength(req, int(block.size()), reinterpret_cast<const unsigned char*>(received.constData()),
                        int(received.size())),
             expected);
}

void TestAnswers::readoutNeverOverruns_data() {
    QTest::addColumn<uint>("valueBits");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QByteArray>("text");
    // 0x17BEF3CC is about 1.234e-24. Two characters, 27 decimals and the terminator fill the 30
    // exactly; the minus sign in the next row costs the last digit, 4.
    QTest::newRow("27 decimals just fit") << 0x17BEF3CCu << 27 << QByteArray("0.000000000000000000000001234");
    QTest::newRow("27 decimals, negative: cut short")
        << (0x17BEF3CCu | 0x80000000u) << 27 << QByteArray("-0.00000000000000000000000123");
    QTest::newRow("207 decimals: cut short") << 0u << 207 << QByteArray("0.000000000000000000000000000");
}

// A count no answer gives any more (only digits are taken) still never writes past the text.
void TestAnswers::readoutNeverOverruns() {
    QFETCH(uint, valueBits);
    QFETCH(int, decimals);
    QFETCH(QByteArray, text);
    Reading reading;
    reading.fValue = std::bit_cast<float>(uint32_t(valueBits));
    reading.nDecimals = decimals;
    QCOMPARE(Readout(reading), text);
}

// No application object is created; the tests are plain function calls without an event loop.
QTEST_APPLESS_MAIN(TestAnswers)
#include "tst_answers.moc"
