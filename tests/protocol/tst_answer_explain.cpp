// The explanation of an answer: the same verdict as the decoder on every case the decoder is
// tested on and on every single-byte change of a good frame, the reason in words, and where the
// frame lies in what was read.
#include <QtTest>

#include "answer_cases.h"
#include "answer_explain.h"
#include "protocol.h"

// Feeds answer bytes to DecodeAnswer and ExplainAnswer and holds the two verdicts against each
// other, then pins the wording and the frame position for chosen inputs. Agree is the common path:
// the shared answer tables, the generated byte changes and cuts, and the hand-written reasons pass
// through it. The decoder works on the global g_nDecimals, so Agree sets that count before each
// decode and the tests do not depend on their order. Text is the way to the wording, and it checks
// the returned length on the way.
Q_DECLARE_METATYPE(AnswerOutcome)
Q_DECLARE_METATYPE(AnswerCheck)

namespace {

// The pointer goes into the array's own storage, so the QByteArray has to outlive the call that
// uses it.
const unsigned char* Bytes(const QByteArray& bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.constData());
}

// The length returned by FormatExplanation must equal that of the terminated string. If it does
// not, a marker such as "<length 7>" comes back, which matches no expected text, so the caller's
// comparison fails and shows the wrong figure.
QByteArray Text(const AnswerExplanation& why) {
    char text[EXPLANATION_TEXT_SIZE];
    const int length = FormatExplanation(why, text);
    if (length != int(std::strlen(text)))
        return QByteArray("<length ") + QByteArray::number(length) + ">";
    return QByteArray(text);
}

// Decodes and explains the same bytes with the decimal count given; fails the calling test on any
// difference between the two verdicts, or when explaining touched the decimal count.
bool Agree(const QByteArray& bytes, int decimalsBefore, const char* legend) {
    g_nDecimals = decimalsBefore;
    Reading reading;
    const AnswerOutcome decoded = DecodeAnswer(Bytes(bytes), int(bytes.size()), &reading);
    // Taken between the two calls because decoding may itself move the count: the -12.3 answer
    // turns 0 into 1. Comparing with decimalsBefore would blame the explanation for that change.
    const int decimalsAfterDecode = g_nDecimals;
    const AnswerExplanation why = ExplainAnswer(Bytes(bytes), int(bytes.size()));
    bool same = why.outcome == decoded && g_nDecimals == decimalsAfterDecode;
    // Address, SV flag and frame position are compared only for an accepted answer. An accepted
    // frame starts at byte 0 and is whole, so its span equals its length; bytes after it are
    // allowed. For any other outcome it is enough that some check is named as failed.
    if (decoded == AnswerOutcome::Accepted)
        same = same && why.failed == AnswerCheck::Passed && why.address == reading.nAddress &&
               int(why.sv) == reading.bSV && why.frameStart == 0 && why.frameSpan == why.frameLength;
    else
        same = same && why.failed != AnswerCheck::Passed;
    // Callers see only a bool or a running count, so the legend and both verdicts are logged here.
    if (!same)
        qWarning("%s: decoder %d, explanation %d (check %d)", legend, int(decoded), int(why.outcome),
                 int(why.failed));
    return same;
}

} // namespace

class TestAnswerExplain : public QObject {
    Q_OBJECT

private slots:
    void agreesOnTheDecodersCases_data();
    void agreesOnTheDecodersCases();
    void agreesOnEveryByteChangeAndCut();
    void reasons_data();
    void reasons();
    void hugeOrNullInputs();
};

void TestAnswerExplain::agreesOnTheDecodersCases_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("decimalsBefore");
    // The 3 is just a starting count. No expected count is tabled for these rows; Agree only
    // demands that explaining leaves it as decoding did.
    for (const answer_cases::NotAccepted& row : answer_cases::kNotAccepted)
        QTest::newRow(row.legend) << QByteArray::fromHex(row.hex) << 3;
    // Value, text and ownBefore stay unused here, since only the verdicts are compared.
    for (const answer_cases::Accepted& row : answer_cases::kAccepted)
        QTest::newRow(row.legend) << QByteArray::fromHex(row.hex) << row.decimalsBefore;
}

void TestAnswerExplain::agreesOnTheDecodersCases() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, decimalsBefore);
    QVERIFY(Agree(bytes, decimalsBefore, QTest::currentDataTag()));
}

// Every value at every position of a good read and of a good write answer, and every cut of
// them, judged alike: the decoder's checks and the explanation's cannot drift apart unseen.
void TestAnswerExplain::agreesOnEveryByteChangeAndCut() {
    // A read answer of 16 bytes and a write answer of 15: the read answer has one more byte before
    // its ETX, so both frame lengths are covered.
    const QByteArray good[] = {QByteArray::fromHex("06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C"),
                               QByteArray::fromHex("06 02 30 31 57 44 53 30 20 30 33 30 30 03 55")};
    // Failures are counted instead of stopping at the first, so one run logs the differing inputs
    // before the final comparison.
    int failures = 0;
    for (const QByteArray& frame : good) {
        for (int position = 0; position < frame.size(); ++position) {
            // One of the 256 values is the byte already there, so the unchanged frame is judged
            // too. The two frames give (16 + 15) * 256 = 7936 calls.
            for (int value = 0; value < 256; ++value) {
                QByteArray changed = frame;
                changed[position] = char(value);
                failures += Agree(changed, 1, "changed byte") ? 0 : 1;
            }
        }
        // Both ends are included: length 0 is an empty read and the full size is the uncut frame.
        for (int length = 0; length <= frame.size(); ++length)
            failures += Agree(frame.left(length), 1, "cut") ? 0 : 1;
    }
    QCOMPARE(failures, 0);
}

void TestAnswerExplain::reasons_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<AnswerCheck>("check");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("frameStart");
    QTest::addColumn<int>("frameSpan");

    const QByteArray pv = QByteArray::fromHex("06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C");
    QTest::newRow("accepted, nothing beside") << pv << AnswerCheck::Passed << QByteArray("") << 0 << 16;
    // Text is not a sign of failure: an accepted frame still reports what follows it, here 20 - 16
    // = 4 bytes.
    QTest::newRow("accepted, filler after") << pv + QByteArray(4, '\xFF') << AnswerCheck::Passed
                                            << QByteArray("4 bytes after the frame") << 0 << 16;
    QTest::newRow("nothing") << QByteArray() << AnswerCheck::Length << QByteArray("0 bytes") << 0 << 0;
    QTest::newRow("one byte") << QByteArray("\x06", 1) << AnswerCheck::Length << QByteArray("1 byte") << 0 << 1;
    QTest::newRow("14 bytes") << pv.left(14) << AnswerCheck::Length << QByteArray("14 bytes") << 0 << 14;
    // Fifteen bytes are enough to get past the length check, as a write answer is that long, but
    // type RD needs 16. One byte less, as in the row above, is reported as Length.
    QTest::newRow("cut: 15 of 16") << pv.left(15) << AnswerCheck::Cut
                                   << QByteArray("frame cut short: 15 of 16 bytes") << 0 << 15;
    QTest::newRow("block check")
        << QByteArray::fromHex("06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 5A") << AnswerCheck::BlockCheck
        << QByteArray("block check 5A, expected 6C") << 0 << 16;
    // The block check 64 is the XOR of the fifteen bytes before it, so it is right for this frame
    // and the address is the one thing wrong.
    QTest::newRow("address 00") << QByteArray::fromHex("06 02 30 30 52 44 50 30 20 31 32 33 34 31 03 64")
                                << AnswerCheck::Address << QByteArray("address 00 out of range") << 0 << 16;
    // Bytes that cannot be shown as characters are given in hex. The check byte 55 still holds,
    // because 00 XOR 01 equals 30 XOR 31.
    QTest::newRow("address bytes not printable")
        << QByteArray::fromHex("06 02 00 01 57 44 53 30 20 30 33 30 30 03 55") << AnswerCheck::Address
        << QByteArray("address bytes 00 01 out of range") << 0 << 15;
    QTest::newRow("type RX") << QByteArray::fromHex("06 02 30 31 52 58 50 30 20 31 32 33 34 03 48")
                             << AnswerCheck::Type << QByteArray("unknown answer type 'RX'") << 0 << 15;
    // The XOR of the bytes before the last is 8C, not 48, yet the type is what gets reported: an
    // unknown type takes precedence over a wrong block check.
    QTest::newRow("type not printable") << QByteArray::fromHex("06 02 30 31 00 FF 50 30 20 31 32 33 34 31 03 48")
                                        << AnswerCheck::Type << QByteArray("unknown answer type 00 FF") << 0
                                        << 16;
    QTest::newRow("item P1") << QByteArray::fromHex("06 02 30 31 52 44 50 31 20 31 32 33 34 31 03 64")
                             << AnswerCheck::Item << QByteArray("unknown item 'P1'") << 0 << 16;
    // No ACK and STX stand side by side anywhere in these bytes, so no frame is found and start
    // and span are both 0.
    QTest::newRow("STX missing") << QByteArray::fromHex("06 03 30 31 52 44 50 30 20 31 32 33 34 31 03 64")
                                 << AnswerCheck::Stx << QByteArray("STX expected at byte 1, got 03") << 0 << 0;
    QTest::newRow("15 bytes FF") << QByteArray(15, '\xFF') << AnswerCheck::Ack
                                 << QByteArray("ACK expected at byte 0, got FF") << 0 << 0;
    // The verdict is still about byte 0, as the decoder does not search for a frame. The
    // explanation does, and finds one at 3.
    QTest::newRow("noise before the frame")
        << QByteArray::fromHex("55 AA 00") + pv << AnswerCheck::Ack
        << QByteArray("3 bytes before the frame; ACK expected at byte 0, got 55") << 3 << 16;
    // The span covers only what was read of the frame: 16 bytes in all, less 6 of noise, leaves
    // 10.
    QTest::newRow("noise before a frame cut by the read")
        << QByteArray::fromHex("55 55 55 55 55 55") + pv.left(10) << AnswerCheck::Ack
        << QByteArray("6 bytes before the frame; ACK expected at byte 0, got 55") << 6 << 10;
    // Byte 0 is a valid ACK, so the failure moves on to byte 1. The frame found begins at the
    // third 06, the one followed by 02.
    QTest::newRow("ACK alone, then a frame")
        << QByteArray::fromHex("06 06") + pv << AnswerCheck::Stx
        << QByteArray("2 bytes before the frame; STX expected at byte 1, got 06") << 2 << 16;
}

void TestAnswerExplain::reasons() {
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
    // The hand-written rows go through the decoder as well, so an expectation here cannot
    // contradict it.
    QVERIFY(Agree(bytes, 0, QTest::currentDataTag()));
}

// No input makes the explanation read outside what it was given or write past its text.
void TestAnswerExplain::hugeOrNullInputs() {
    // A null pointer counts as no answer even with a positive count, and so does a negative count
    // with a valid pointer in the call below.
    QCOMPARE(ExplainAnswer(nullptr, 60).outcome, AnswerOutcome::NoAnswer);
    const QByteArray pv = QByteArray::fromHex("06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C");
    QCOMPARE(ExplainAnswer(Bytes(pv), -5).outcome, AnswerOutcome::NoAnswer);
    AnswerExplanation why = ExplainAnswer(Bytes(pv), int(pv.size()));
    // The count is altered after the explanation was made, so only the formatting is tried:
    // 2000000000 - 16 gives the 1999999984 expected below. Text also checks the returned length
    // against the buffer's content.
    why.count = 2000000000; // the figures of a corrupted record still give a terminated text
    const QByteArray text = Text(why);
    QVERIFY(text.startsWith("1999999984 bytes after"));
}

// No application object is created, as nothing here needs an event loop or a window.
QTEST_APPLESS_MAIN(TestAnswerExplain)
#include "tst_answer_explain.moc"
