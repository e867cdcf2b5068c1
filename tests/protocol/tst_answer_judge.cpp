// SPDX-License-Identifier: GPL-3.0-or-later
// The judge of an answer: the reason in words and where the frame lies in what was read, the
// request heard back skipped, SV answers scaled from the caller's table, and the console's
// decoder as the judge over its program-wide counts.
#include <QtTest>

#include <bit>
#include <cstring>

#include "answer_cases.h"
#include "answer_judge.h"
#include "protocol.h"

// Runs fixed answer frames through JudgeAnswer, ExplainAnswer and DecodeAnswer and compares the
// results with those listed per row. Qt Test calls a _data slot first, then the slot of the same
// name once per row, so the order of addColumn and << and the names in QFETCH must agree.
// JudgeAnswer takes its decimal counts from a table built in the test, while DecodeAnswer works on
// program-wide counts. Frames go from Hex to Bytes to the judge, and Text turns the explanation
// that comes back into words for the comparison.
Q_DECLARE_METATYPE(AnswerOutcome)
Q_DECLARE_METATYPE(AnswerCheck)

namespace {

// The pointer is borrowed from the array and holds only while that array lives unchanged, so
// callers keep the array in a variable and take the size from the same one. An empty QByteArray
// still gives a non-null pointer; a null pointer therefore has its own test at the end.
const unsigned char* Bytes(const QByteArray& bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.constData());
}

// Checks the returned length against the terminator before handing the text on. A mismatch gives a
// marker such as "<length 12>", which equals no expected text, so the caller's comparison fails
// and shows the figure.
QByteArray Text(const AnswerExplanation& why) {
    char text[EXPLANATION_TEXT_SIZE];
    const int length = FormatExplanation(why, text);
    if (length != int(std::strlen(text)))
        return QByteArray("<length ") + QByteArray::number(length) + ">";
    return QByteArray(text);
}

// fromHex skips characters that are not hex digits, so the spaces between the pairs do no harm. A
// mistyped letter would be skipped as well and shift the bytes after it.
QByteArray Hex(const char* hex) {
    return QByteArray::fromHex(hex);
}

} // namespace

class TestAnswerJudge : public QObject {
    Q_OBJECT

private slots:
    void decodesTheDecodersCases_data();
    void decodesTheDecodersCases();
    void echoAndDecimals_data();
    void echoAndDecimals();
    void reasons_data();
    void reasons();
    void digitsRequired_data();
    void digitsRequired();
    void hugeOrNullInputs();
    void patterns_data();
    void patterns();
    void wordsOfAnotherLanguage();
    void rawDigits_data();
    void rawDigits();
};

// The decoder's own table of cases, judged with a table that holds the same counts as the
// program-wide ones: the same outcome and reading, and the table untouched.
void TestAnswerJudge::decodesTheDecodersCases_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("latest");
    QTest::addColumn<int>("own");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("address");
    QTest::addColumn<uint>("valueBits");
    QTest::addColumn<int>("decimals");
    // A refused row has no reading: its address, value and decimals are zeros that are not
    // compared, because the test returns after the outcome. The 3 is a count that the table must
    // still hold afterwards.
    for (const answer_cases::NotAccepted& row : answer_cases::kNotAccepted)
        QTest::newRow(row.legend) << Hex(row.hex) << 3 << answer_cases::kNoOwnPv << int(row.outcome) << 0 << 0u << 0;
    for (const answer_cases::Accepted& row : answer_cases::kAccepted)
        QTest::newRow(row.legend) << Hex(row.hex) << row.decimalsBefore << row.ownBefore
                                  << int(AnswerOutcome::Accepted) << row.address << uint(row.valueBits)
                                  << row.decimals;
}

void TestAnswerJudge::decodesTheDecodersCases() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, latest);
    QFETCH(int, own);
    QFETCH(int, outcome);
    QFETCH(int, address);
    QFETCH(uint, valueBits);
    QFETCH(int, decimals);
    DecimalTable table;
    table.latest = latest;
    if (own != answer_cases::kNoOwnPv && address > 0)
        table.byAddress[address] = {true, own};
    const DecimalTable before = table;
    const Judgement judged = JudgeAnswer(Bytes(bytes), int(bytes.size()), nullptr, 0, &table, DigitRule::Required);
    QCOMPARE(int(judged.outcome), outcome);
    QCOMPARE(judged.echo, 0);
    QVERIFY(std::memcmp(&before, &table, sizeof table) == 0);
    if (judged.outcome != AnswerOutcome::Accepted)
        return;
    QCOMPARE(judged.reading.nAddress, address);
    QCOMPARE(judged.reading.nDecimals, decimals);
    QCOMPARE(std::bit_cast<uint32_t>(judged.reading.fValue), uint32_t(valueBits));
}

// An accepted answer's sign and digits as the count the controller holds, whatever its decimals
// make of the float.
void TestAnswerJudge::rawDigits_data() {
    QTest::addColumn<QByteArray>("value"); // sign, four digits, decimal count
    QTest::addColumn<int>("raw");
    QTest::newRow("negative, one decimal") << QByteArray("-01231") << -123;
    QTest::newRow("highest count, three decimals") << QByteArray(" 99993") << 9999;
    QTest::newRow("lowest count") << QByteArray("-19990") << -1999;
    QTest::newRow("'+' sign") << QByteArray("+00072") << 7;
    QTest::newRow("minus zero") << QByteArray("-00001") << 0;
}

void TestAnswerJudge::rawDigits() {
    QFETCH(QByteArray, value);
    QFETCH(int, raw);
    QByteArray answer = QByteArray("\x06\x02" "07RDP0") + value + '\x03';
    answer.append(char(CalcBCC(Bytes(answer), int(answer.size()))));
    DecimalTable table;
    const Judgement judged = JudgeAnswer(Bytes(answer), int(answer.size()), nullptr, 0, &table, DigitRule::Required);
    QCOMPARE(int(judged.outcome), int(AnswerOutcome::Accepted));
    QCOMPARE(judged.raw, raw);
}

// The request heard back before the answer is skipped, whole or as much as came; an SV answer
// takes its own address's count, or the latest of any before its address gave one.
void TestAnswerJudge::echoAndDecimals_data() {
    QTest::addColumn<QByteArray>("read");
    QTest::addColumn<bool>("withRequest");
    QTest::addColumn<int>("echo");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<float>("value");
    // 24 bytes: ten of request, where 69 is the XOR of the eight bytes before it, and fourteen of
    // FF. The echo figures in the rows follow from this length.
    const QByteArray request = Hex("02 30 31 52 58 53 30 03 69 00") + QByteArray(14, '\xFF');
    // Bytes 9 to 12 carry the digits 0250. The '0' in byte 13 is not used as a decimal count:
    // address 01 gives 25.0 with count 1 and address 07 gives 2.5 with count 2, both counts coming
    // from the table.
    const QByteArray sv = Hex("06 02 30 31 52 44 53 30 20 30 32 35 30 30 03 64"); // 01 SV 0250
    const QByteArray sv7 = Hex("06 02 30 37 52 44 53 30 20 30 32 35 30 30 03 62"); // 07 SV 0250
    QTest::newRow("SV, own count 1") << sv << false << 0 << int(AnswerOutcome::Accepted) << 1 << 25.0f;
    QTest::newRow("SV of an address without a PV: the latest") << sv7 << false << 0 << int(AnswerOutcome::Accepted)
                                                              << 2 << 2.5f;
    QTest::newRow("echo, then the answer") << request + sv << true << 24 << int(AnswerOutcome::Accepted) << 1 << 25.0f;
    // All ten bytes match the start of the request, which leaves 0 bytes to judge: NoAnswer, not
    // Rejected.
    QTest::newRow("part of the echo, then nothing") << request.left(10) << true << 10 << int(AnswerOutcome::NoAnswer)
                                                   << 0 << 0.0f;
    // With no request to compare, byte 0 is 02 where an answer has 06, so the whole 40 bytes are
    // refused although a good SV frame stands at the end.
    QTest::newRow("the request not asked about is judged") << request + sv << false << 0
                                                          << int(AnswerOutcome::Rejected) << 0 << 0.0f;
}

void TestAnswerJudge::echoAndDecimals() {
    QFETCH(QByteArray, read);
    QFETCH(bool, withRequest);
    QFETCH(int, echo);
    QFETCH(int, outcome);
    QFETCH(int, decimals);
    QFETCH(float, value);
    // Has to stay the same as the request in the data function; a difference in the compared bytes
    // would bring the echo down to 0.
    const QByteArray request = Hex("02 30 31 52 58 53 30 03 69 00") + QByteArray(14, '\xFF');
    DecimalTable table;
    // Address 1 ends up with count 1 and latest with 2, so the value tells which of them was used.
    // latest is set again after Keep so that the two differ whatever Keep leaves in it.
    table.latest = 2;
    table.Keep(1, 1);
    table.latest = 2; // a later PV of another address
    // Without the request a null pointer goes in together with the full length of 24, so the null
    // alone has to switch the echo search off.
    const Judgement judged = JudgeAnswer(Bytes(read), int(read.size()), withRequest ? Bytes(request) : nullptr,
                                         int(request.size()), &table);
    QCOMPARE(judged.echo, echo);
    QCOMPARE(int(judged.outcome), outcome);
    // The explanation covers only what follows the echo: 40 bytes read less 24 of echo leave a
    // count of 16.
    QCOMPARE(judged.why.count, int(read.size()) - echo);
    if (judged.outcome == AnswerOutcome::Accepted) {
        QCOMPARE(judged.reading.nDecimals, decimals);
        QCOMPARE(judged.reading.fValue, value);
    }
}

void TestAnswerJudge::reasons_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<AnswerCheck>("check");
    QTest::addColumn<QByteArray>("text");
    // Position and length of the frame within the bytes given, 0 and 0 where none is found. For a
    // cut frame the span counts only the bytes that came.
    QTest::addColumn<int>("frameStart");
    QTest::addColumn<int>("frameSpan");

    // By position: 0 ACK, 1 STX, 2-3 address "01", 4-5 type "RD", 6-7 item "P0", 8 sign '-', 9-12
    // digits "0123", 13 decimal count '1', 14 ETX, 15 block check. It reads as -12.3, and other
    // rows cut this frame or put bytes around it.
    const QByteArray pv = QByteArray::fromHex("06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C");
    QTest::newRow("accepted, nothing beside") << pv << AnswerCheck::Passed << QByteArray("") << 0 << 16;
    QTest::newRow("accepted, filler after") << pv + QByteArray(4, '\xFF') << AnswerCheck::Passed
                                            << QByteArray("4 bytes after the frame") << 0 << 16;
    QTest::newRow("nothing") << QByteArray() << AnswerCheck::Length << QByteArray("0 bytes") << 0 << 0;
    QTest::newRow("one byte") << QByteArray("\x06", 1) << AnswerCheck::Length << QByteArray("1 byte") << 0 << 1;
    QTest::newRow("14 bytes") << pv.left(14) << AnswerCheck::Length << QByteArray("14 bytes") << 0 << 14;
    // Fifteen bytes are enough for a WD answer, so the length check passes. Only the type RD,
    // whose answer has one byte more, shows that the frame is incomplete.
    QTest::newRow("cut: 15 of 16") << pv.left(15) << AnswerCheck::Cut
                                   << QByteArray("frame cut short: 15 of 16 bytes") << 0 << 15;
    // The block check is the XOR of all bytes before it, here 06 to 03, which makes 6C.
    QTest::newRow("block check")
        << QByteArray::fromHex("06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 5A") << AnswerCheck::BlockCheck
        << QByteArray("block check 5A, expected 6C") << 0 << 16;
    QTest::newRow("address 00") << QByteArray::fromHex("06 02 30 30 52 44 50 30 20 31 32 33 34 31 03 64")
                                << AnswerCheck::Address << QByteArray("address 00 out of range") << 0 << 16;
    QTest::newRow("address bytes not printable")
        << QByteArray::fromHex("06 02 00 01 57 44 53 30 20 30 33 30 30 03 55") << AnswerCheck::Address
        << QByteArray("address bytes 00 01 out of range") << 0 << 15;
    QTest::newRow("type RX") << QByteArray::fromHex("06 02 30 31 52 58 50 30 20 31 32 33 34 03 48")
                             << AnswerCheck::Type << QByteArray("unknown answer type 'RX'") << 0 << 15;
    // The block check does not hold here either (48, while the XOR is 8C), yet the type is the
    // reason given: the type is judged before the block check.
    QTest::newRow("type not printable") << QByteArray::fromHex("06 02 30 31 00 FF 50 30 20 31 32 33 34 31 03 48")
                                        << AnswerCheck::Type << QByteArray("unknown answer type 00 FF") << 0
                                        << 16;
    QTest::newRow("item P1") << QByteArray::fromHex("06 02 30 31 52 44 50 31 20 31 32 33 34 31 03 64")
                             << AnswerCheck::Item << QByteArray("unknown item 'P1'") << 0 << 16;
    QTest::newRow("STX missing") << QByteArray::fromHex("06 03 30 31 52 44 50 30 20 31 32 33 34 31 03 64")
                                 << AnswerCheck::Stx << QByteArray("STX expected at byte 1, got 03") << 0 << 0;
    QTest::newRow("15 bytes FF") << QByteArray(15, '\xFF') << AnswerCheck::Ack
                                 << QByteArray("ACK expected at byte 0, got FF") << 0 << 0;
    // Finding a frame further on does not lift the refusal. The failed check stays ACK at byte 0,
    // and frameStart only points to where the frame begins.
    QTest::newRow("noise before the frame")
        << QByteArray::fromHex("55 AA 00") + pv << AnswerCheck::Ack
        << QByteArray("3 bytes before the frame; ACK expected at byte 0, got 55") << 3 << 16;
    // 6 bytes of noise and 10 of frame make 16, enough to pass the length check; with fewer than
    // 15 in all the reason would be the length.
    QTest::newRow("noise before a frame cut by the read")
        << QByteArray::fromHex("55 55 55 55 55 55") + pv.left(10) << AnswerCheck::Ack
        << QByteArray("6 bytes before the frame; ACK expected at byte 0, got 55") << 6 << 10;
    // The first 06 passes as ACK, so the refusal falls on byte 1. The search goes on to the 06
    // that has 02 behind it, at position 2.
    QTest::newRow("ACK alone, then a frame")
        << QByteArray::fromHex("06 06") + pv << AnswerCheck::Stx
        << QByteArray("2 bytes before the frame; STX expected at byte 1, got 06") << 2 << 16;
}

void TestAnswerJudge::reasons() {
    QFETCH(QByteArray, bytes);
    QFETCH(AnswerCheck, check);
    QFETCH(QByteArray, text);
    QFETCH(int, frameStart);
    QFETCH(int, frameSpan);
    const AnswerExplanation why = ExplainAnswer(Bytes(bytes), int(bytes.size()));
    QCOMPARE(why.failed, check);
    QCOMPARE(Text(why), text);
    QCOMPARE(why.frameStart, frameStart);
    QCOMPARE(why.frameSpan, frameSpan);
    // The console's decoder comes to the same outcome: it is this judge.
    g_nDecimals = 0;
    // The null reading asks for the outcome alone.
    QCOMPARE(DecodeAnswer(Bytes(bytes), int(bytes.size()), nullptr), why.outcome);
}

// A controller's fault text under a good block check: the bare arithmetic makes a number of it
// (fault "----" is -333.3); every reader of the bus asks for digits and gets the byte that is
// none, and the console's readout shows the value positions as the controller's display does.
// position -1: accepted under both rules.
void TestAnswerJudge::digitsRequired_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("position");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<float>("console"); // what the bare arithmetic makes of it
    QTest::addColumn<QByteArray>("shown"); // the readout of a rejected one
    QTest::newRow("fault text ----") << Hex("06 02 30 31 52 44 50 30 20 2D 2D 2D 2D 31 03 61") << 9
                                     << QByteArray("value byte 9 '-' is no digit") << -333.3f << QByteArray(" ----");
    QTest::newRow("space in the value: ' 123'") << Hex("06 02 30 31 52 44 50 30 20 20 31 32 33 30 03 70") << 9
                                                << QByteArray("value byte 9 ' ' is no digit") << -15877.0f << QByteArray("  123");
    QTest::newRow("value FF FF FF FF") << Hex("06 02 30 31 52 44 50 30 20 FF FF FF FF 31 03 61") << 9
                                       << QByteArray("value byte 9 FF is no digit") << 22997.7f << QByteArray("     ");
    QTest::newRow("last digit ':'") << Hex("06 02 30 31 52 44 50 30 20 31 32 33 3A 31 03 6B") << 12
                                    << QByteArray("value byte 12 ':' is no digit") << 124.0f << QByteArray(" 123 ");
    QTest::newRow("decimal count '/'") << Hex("06 02 30 31 52 44 50 30 20 31 32 33 34 2F 03 7B") << 13
                                       << QByteArray("decimal count byte 13 '/' is no digit") << 1234.0f << QByteArray(" 1234");
    QTest::newRow("PV write answer: its count is the ETX") << Hex("06 02 30 31 57 44 50 30 20 30 33 30 30 03 56")
                                                           << 13 << QByteArray("decimal count byte 13 03 is no digit")
                                                           << 300.0f << QByteArray(" 0300");
    QTest::newRow("SV write answer of ----") << Hex("06 02 30 31 57 44 53 30 20 2D 2D 2D 2D 03 56") << 9
                                             << QByteArray("value byte 9 '-' is no digit") << -3333.0f << QByteArray(" ----");
    QTest::newRow("sign 'X'") << Hex("06 02 30 31 52 44 50 30 58 31 32 33 34 31 03 1D") << 8
                              << QByteArray("sign byte 8 'X' is no sign") << 123.4f << QByteArray(" 1234");
    QTest::newRow("sign '0': a leading zero") << Hex("06 02 30 31 52 44 50 30 30 31 32 33 34 31 03 75") << -1
                                              << QByteArray() << 123.4f << QByteArray();
    QTest::newRow("sign '-'") << Hex("06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C") << -1 << QByteArray()
                              << -12.3f << QByteArray();
    QTest::newRow("SV read answer: its count's place is not read")
        << Hex("06 02 30 31 52 44 53 30 20 30 32 35 30 78 03 2C") << -1 << QByteArray() << 250.0f << QByteArray();
    QTest::newRow("SV write answer") << Hex("06 02 30 31 57 44 53 30 20 30 33 30 30 03 55") << -1 << QByteArray()
                                     << 300.0f << QByteArray();
}

void TestAnswerJudge::digitsRequired() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, position);
    QFETCH(QByteArray, text);
    QFETCH(float, console);
    QFETCH(QByteArray, shown);
    const Judgement lenient = JudgeAnswer(Bytes(bytes), int(bytes.size()), nullptr, 0, nullptr);
    QCOMPARE(lenient.outcome, AnswerOutcome::Accepted);
    QCOMPARE(lenient.reading.fValue, console);

    DecimalTable table;
    const Judgement strict =
        JudgeAnswer(Bytes(bytes), int(bytes.size()), nullptr, 0, &table, DigitRule::Required);
    if (position < 0) {
        QCOMPARE(strict.outcome, AnswerOutcome::Accepted);
        QCOMPARE(strict.reading.fValue, lenient.reading.fValue);
        return;
    }
    QCOMPARE(strict.outcome, AnswerOutcome::Rejected);
    QCOMPARE(strict.why.failed, AnswerCheck::Digits);
    QCOMPARE(strict.why.position, position);
    QCOMPARE(Text(strict.why), text);
    QCOMPARE(strict.reading.fValue, 0.0f); // nothing read from it
    char readout[READOUT_TEXT_SIZE];
    FormatShownText(Bytes(bytes), readout);
    QCOMPARE(QByteArray(readout), shown);
    QCOMPARE(ExplainAnswer(Bytes(bytes), int(bytes.size()), DigitRule::Required).failed, AnswerCheck::Digits);
    // The console's own decoder judges alike, and takes no decimal count from it.
    ForgetDecimals();
    g_nDecimals = 3;
    QCOMPARE(DecodeAnswer(Bytes(bytes), int(bytes.size()), nullptr), AnswerOutcome::Rejected);
    QCOMPARE(g_nDecimals, 3);
    QVERIFY(!g_addressDecimals[1].seen);
}

// The patterns a translation fills: numbers in any order, a number with no argument as written, and
// a text too long for its room cut on a character's boundary, never inside one.
void TestAnswerJudge::patterns_data() {
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("expected");
    QTest::addRow("in order") << QByteArray("%1 of %2") << 64 << QByteArray("a of bc");
    QTest::addRow("reordered, repeated") << QByteArray("%2/%1/%2") << 64 << QByteArray("bc/a/bc");
    QTest::addRow("no such argument") << QByteArray("%3 %9 100%") << 64 << QByteArray("%3 %9 100%");
    QTest::addRow("cut in ASCII") << QByteArray("%2%2%2") << 5 << QByteArray("bcbc");
    // "가나" is EA B0 80 EB 82 98: six bytes fit in a room of 7 with the terminator, five do not.
    QTest::addRow("Hangul whole") << QByteArray("\xEA\xB0\x80\xEB\x82\x98") << 7
                                  << QByteArray("\xEA\xB0\x80\xEB\x82\x98");
    QTest::addRow("Hangul cut") << QByteArray("\xEA\xB0\x80\xEB\x82\x98") << 6 << QByteArray("\xEA\xB0\x80");
    QTest::addRow("Hangul cut after a lead byte") << QByteArray("%1\xEA\xB0\x80") << 3 << QByteArray("a");
    QTest::addRow("no room") << QByteArray("%1") << 1 << QByteArray("");
}

void TestAnswerJudge::patterns() {
    QFETCH(QByteArray, pattern);
    QFETCH(int, size);
    QFETCH(QByteArray, expected);
    const char* args[] = {"a", "bc"};
    char text[72];  // room beyond the largest size given, to see nothing is written there
    std::memset(text, 'x', sizeof text);
    const int length = FillPattern(pattern.constData(), args, 2, text, size);
    QCOMPARE(QByteArray(text), expected);
    QCOMPARE(length, expected.size());
    QCOMPARE(text[size], 'x');  // nothing written past the room given
}

// Another language's words take the same numbers and bytes in their own order; the unit follows the
// count as that language says it.
void TestAnswerJudge::wordsOfAnotherLanguage() {
    ReasonWords words = EnglishReasonWords();
    words.phrase[int(ReasonPhrase::ByteOne)] = "B";
    words.phrase[int(ReasonPhrase::ByteMany)] = "BB";
    words.phrase[int(ReasonPhrase::Count)] = "[%2:%1]";
    words.phrase[int(ReasonPhrase::Cut)] = "%2>%1";
    words.phrase[int(ReasonPhrase::BeforeFrame)] = "%5@%4 %3 (%1%2)";
    words.phrase[int(ReasonPhrase::ValueNoDigit)] = "%2@%1";
    const auto text = [&words](const QByteArray& bytes) {
        char out[EXPLANATION_TEXT_SIZE];
        FormatExplanation(ExplainAnswer(Bytes(bytes), int(bytes.size()), DigitRule::Required), out, words);
        return QByteArray(out);
    };
    QCOMPARE(text(QByteArray(1, '\x06')), QByteArray("[B:1]"));
    QCOMPARE(text(QByteArray(3, '\x06')), QByteArray("[BB:3]"));
    const QByteArray frame = Hex("0602303152445030202D2D2D2D310361");
    QCOMPARE(text(frame.left(15)), QByteArray("16>15"));
    QCOMPARE(text(QByteArray("\x55") + frame), QByteArray("55@0 ACK (1B)"));
    QCOMPARE(text(frame), QByteArray("'-'@9"));
    // The English words are the default.
    char english[EXPLANATION_TEXT_SIZE];
    FormatExplanation(ExplainAnswer(Bytes(frame), int(frame.size()), DigitRule::Required), english);
    QCOMPARE(QByteArray(english), QByteArray("value byte 9 '-' is no digit"));
}

// No input makes the explanation read outside what it was given or write past its text.
void TestAnswerJudge::hugeOrNullInputs() {
    // The null pointer has to be noticed before the count of 60 is believed, or the first byte
    // would be read through it.
    QCOMPARE(ExplainAnswer(nullptr, 60).outcome, AnswerOutcome::NoAnswer);
    const QByteArray pv = QByteArray::fromHex("06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C");
    QCOMPARE(ExplainAnswer(Bytes(pv), -5).outcome, AnswerOutcome::NoAnswer);
    // A good frame of 16 bytes starting at 0, so the count set next leaves 2000000000 - 16 =
    // 1999999984 bytes after it. The text is built from the figures alone, without going back to
    // the bytes.
    AnswerExplanation why = ExplainAnswer(Bytes(pv), int(pv.size()));
    why.count = 2000000000; // the figures of a corrupted record still give a terminated text
    const QByteArray text = Text(why);
    QVERIFY(text.startsWith("1999999984 bytes after"));
}

// Runs without an application object, as no test here needs an event loop. The .moc include has to
// follow because a class with Q_OBJECT is defined in this source file.
QTEST_APPLESS_MAIN(TestAnswerJudge)
#include "tst_answer_judge.moc"
