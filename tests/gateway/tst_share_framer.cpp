// SPDX-License-Identifier: GPL-3.0-or-later
// The share's framing of what a client sends: which bytes reach the line as one request, which
// are dropped, which frames are refused, and which requests count as reads.
#include <QtTest>

#include "protocol.h"
#include "reading_text.h"
#include "share_framer.h"

using Clock = ShareFramer::Clock;

namespace {

// The bytes are copied into the returned array, so the callers below may pass a local buffer that
// is gone once they return.
QByteArray Bytes(const unsigned char* data, int count) {
    return QByteArray(reinterpret_cast<const char*>(data), count);
}

QByteArray Poll(int address, bool sv) {
    FrameBuffer buf;
    BuildPollRequest(buf, address, sv ? 1 : 0);
    return Bytes(buf, POLL_BLOCK_LENGTH);
}

// The text carries its own address digits, as in "07RXS0". Sealing needs the length that
// formatting returned, and the same length then decides how many bytes of the buffer make up the
// block.
QByteArray Typed(const char* text) {
    FrameBuffer buf;
    const int length = FormatTypedCommand(buf, text);
    SealTypedCommand(buf, length);
    return Bytes(buf, RequestBlockLength(length));
}

// The NUL comes from the count constructor because a plain string literal would end at it.
// Together the two parts are REQUEST_TRAILER bytes long.
QByteArray Filler() {
    return QByteArray(1, '\0') + QByteArray(REQUEST_TRAILER - 1, '\xFF');
}

// STX, text, ETX and a block check that is right.
QByteArray Frame(const QByteArray& text) {
    // The check is computed over everything from STX through ETX, so it has to be appended last. A
    // frame is therefore its text plus three bytes.
    QByteArray frame = "\x02" + text + "\x03";
    return frame + char(CalcBCC(reinterpret_cast<const unsigned char*>(frame.constData()), int(frame.size())));
}

// With three bytes of framing, a count of kLongestFrame - 3 gives a frame of exactly kLongestFrame
// bytes, and one more 'A' goes past the limit.
QByteArray FrameOfText(int count) {
    return Frame(QByteArray(count, 'A'));
}

} // namespace

// Qt Test runs the private slots in order of declaration and calls a slot once for each row of its
// _data partner. Each run builds its own framer, so no count or half frame carries over to the
// next.
class TestShareFramer : public QObject {
    Q_OBJECT

private slots:
    void framing_data();
    void framing();
    void floodHeldInBoundedMemory();
    void reads_data();
    void reads();
};

// pieces: fed one after another at the same moment; blocks: what goes to the line, in order, once
// the filler wait has passed; dropped and refused: the framer's counts; half: a frame left begun.
void TestShareFramer::framing_data() {
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QByteArrayList>("blocks");
    QTest::addColumn<int>("dropped");
    QTest::addColumn<int>("refused");
    QTest::addColumn<bool>("half");
    const QByteArray pv = Poll(7, false);
    const QByteArray sv = Poll(7, true);
    QTest::newRow("a poll block") << QByteArrayList{pv} << QByteArrayList{pv} << 0 << 0 << false;
    QByteArrayList single;
    for (char byte : pv)
        single << QByteArray(1, byte);
    QTest::newRow("a poll block byte by byte") << single << QByteArrayList{pv} << 0 << 0 << false;
    QTest::newRow("split in its filler") << QByteArrayList{pv.left(12), pv.mid(12)} << QByteArrayList{pv} << 0 << 0
                                         << false;
    QTest::newRow("two blocks in one piece") << QByteArrayList{pv + sv} << QByteArrayList{pv, sv} << 0 << 0 << false;
    QTest::newRow("bytes before and between frames")
        << QByteArrayList{"xyz" + pv + "\xFF\xFF" + sv} << QByteArrayList{pv, sv} << 5 << 0 << false;
    // Flipping the lowest bit of the frame's last byte makes sure the check differs from the right
    // one, whatever that is.
    QByteArray wrongCheck = pv;
    wrongCheck[POLL_FRAME_LENGTH - 1] = char(wrongCheck[POLL_FRAME_LENGTH - 1] ^ 0x01);
    QTest::newRow("a wrong block check goes as sent") << QByteArrayList{wrongCheck} << QByteArrayList{wrongCheck} << 0
                                                      << 0 << false;
    const QByteArray frame = pv.left(POLL_FRAME_LENGTH);
    QTest::newRow("a frame without filler") << QByteArrayList{frame} << QByteArrayList{frame} << 0 << 0 << false;
    // The first three filler bytes stay with the block they follow, and the STX of the next frame
    // ends that block at once. Nothing counts as dropped.
    QTest::newRow("filler cut short by the next frame")
        << QByteArrayList{frame + Filler().left(3) + sv} << QByteArrayList{frame + Filler().left(3), sv} << 0 << 0
        << false;
    QTest::newRow("filler past its length is outside") << QByteArrayList{pv + "\xFF"} << QByteArrayList{pv} << 1 << 0
                                                       << false;
    // The literal is split because a hex escape takes every hex digit after it, so the 07 would
    // become part of the STX. The STX and the two digits given up make the 3 dropped bytes.
    QTest::newRow("an STX begun again") << QByteArrayList{"\x02" "07" + pv} << QByteArrayList{pv} << 3 << 0 << false;
    const QByteArray longest = FrameOfText(ShareFramer::kLongestFrame - 3);
    QTest::newRow("the longest frame") << QByteArrayList{longest + Filler()} << QByteArrayList{longest + Filler()} << 0
                                       << 0 << false;
    // One byte over the limit: the whole frame, its ETX and check included, counts as dropped, but
    // as a single refusal. The poll right behind it must still come out whole.
    const QByteArray tooLong = FrameOfText(ShareFramer::kLongestFrame - 2);
    QTest::newRow("a frame longer than the longest request")
        << QByteArrayList{tooLong + pv} << QByteArrayList{pv} << int(tooLong.size()) << 1 << false;
    QTest::newRow("half a frame") << QByteArrayList{pv.left(5)} << QByteArrayList{} << 0 << 0 << true;
    // The ETX is already in, but without the check byte after it the frame still counts as half,
    // and the filler wait does not release it.
    QTest::newRow("a frame waiting for its block check") << QByteArrayList{pv.left(POLL_FRAME_LENGTH - 1)}
                                                         << QByteArrayList{} << 0 << 0 << true;
    // The explicit length 2 keeps the NUL in the second piece. 300 + 2 bytes give the 302 dropped.
    QTest::newRow("only bytes outside frames") << QByteArrayList{QByteArray(300, '\xFF'), QByteArray("\x03\x00", 2)}
                                               << QByteArrayList{} << 302 << 0 << false;
}

void TestShareFramer::framing() {
    QFETCH(QByteArrayList, pieces);
    QFETCH(QByteArrayList, blocks);
    QFETCH(int, dropped);
    QFETCH(int, refused);
    QFETCH(bool, half);
    ShareFramer framer;
    const Clock::time_point t0 = Clock::now();
    QByteArrayList out;
    std::vector<uint8_t> block;
    for (const QByteArray& piece : pieces) {
        // Time is passed in, never slept through: each piece arrives at t0. Feed may take less
        // than it is offered, so the test insists that these short pieces are taken whole.
        QCOMPARE(framer.Feed(reinterpret_cast<const uint8_t*>(piece.constData()), size_t(piece.size()), t0),
                 size_t(piece.size()));
        while (framer.Next(t0, &block))
            out << Bytes(block.data(), int(block.size()));
    }
    // A frame whose filler is short goes once the wait has passed, not before.
    const bool waiting = framer.Due() != Clock::time_point::max();
    // Due is time_point::max() when no block is waiting for filler. Otherwise nothing may come out
    // even one millisecond before it.
    if (waiting)
        QVERIFY(!framer.Next(framer.Due() - std::chrono::milliseconds(1), &block));
    while (framer.Next(t0 + ShareFramer::kFillerWait, &block))
        out << Bytes(block.data(), int(block.size()));
    QCOMPARE(out, blocks);
    QCOMPARE(framer.Dropped(), uint64_t(dropped));
    QCOMPARE(framer.Refused(), uint64_t(refused));
    QCOMPARE(framer.Half(), half);
}

// 10,000 frames in one packet: never more than the framer's capacity held, and every block out
// whole and in order as room is made.
void TestShareFramer::floodHeldInBoundedMemory() {
    QByteArray flood;
    // Addresses run from 1 to 99 and odd frames ask for SV. Frame 0 is address 1 PV, while frame
    // 99 is address 1 SV, so the pattern repeats only after 198 frames and a lost or swapped
    // neighbour shows up in the comparison.
    for (int i = 0; i < 10000; ++i)
        flood += Poll(i % 99 + 1, i % 2 == 1);
    ShareFramer framer;
    const Clock::time_point t0 = Clock::now();
    qsizetype fed = 0;
    int count = 0;
    std::vector<uint8_t> block;
    while (fed < flood.size()) {
        const size_t taken =
            framer.Feed(reinterpret_cast<const uint8_t*>(flood.constData() + fed), size_t(flood.size() - fed), t0);
        QVERIFY(taken <= ShareFramer::kCapacity);
        fed += qsizetype(taken);
        // Taking one block out each round makes the room that lets the next Feed go on. Without it
        // a full framer would take nothing more and the loop would not end.
        QVERIFY(framer.Next(t0, &block));
        QCOMPARE(Bytes(block.data(), int(block.size())), Poll(count % 99 + 1, count % 2 == 1));
        ++count;
    }
    // What is still held after the last Feed needs no later time, as every frame came with its
    // full filler.
    while (framer.Next(t0, &block))
        ++count;
    QCOMPARE(count, 10000);
    QCOMPARE(framer.Dropped(), uint64_t(0));
}

void TestShareFramer::reads_data() {
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<bool>("read");
    QTest::addColumn<int>("address");
    QTest::newRow("PV poll") << Poll(7, false) << true << 7;
    QTest::newRow("SV poll") << Poll(99, true) << true << 99;
    QTest::newRow("typed RX") << Typed("07RXS0") << true << 7;
    // The check byte plays no part in telling reads from other requests, so the damaged block
    // still counts as a read.
    QByteArray wrongCheck = Poll(7, false);
    wrongCheck[POLL_FRAME_LENGTH - 1] = 0;
    QTest::newRow("RX with a wrong block check") << wrongCheck << true << 7;
    QTest::newRow("RX frame alone") << Poll(7, false).left(POLL_FRAME_LENGTH) << true << 7;
    // The temporary string lives until the end of the whole expression, long enough for Typed to
    // use its characters. A write is no read, yet its address is still found.
    QTest::newRow("typed WX") << Typed(WriteSvText(7, 1234).c_str()) << false << 7;
    QTest::newRow("rx in small letters") << Frame("07rxP0") + Filler() << false << 7;
    // The text must match in full: one with a read's beginning and something after it is not a
    // read.
    QTest::newRow("RX with more text") << Frame("07RXP0+1") + Filler() << false << 7;
    QTest::newRow("RX with less text") << Frame("07RX") + Filler() << false << 7;
    QTest::newRow("an unknown command") << Frame("07ZZP0") + Filler() << false << 7;
    // The two answers are independent: this counts as a read although its address is -1.
    QTest::newRow("no address digits") << Frame("ABRXP0") + Filler() << true << -1;
    // Dropping two bytes removes the ETX and the check. The address digits at the front are still
    // there, so 7 is expected.
    QTest::newRow("cut before its ETX") << Poll(7, false).left(POLL_FRAME_LENGTH - 2) << false << 7;
}

void TestShareFramer::reads() {
    QFETCH(QByteArray, block);
    QFETCH(bool, read);
    QFETCH(int, address);
    const auto* bytes = reinterpret_cast<const uint8_t*>(block.constData());
    QCOMPARE(IsShareRead(bytes, size_t(block.size())), read);
    QCOMPARE(ShareAddress(bytes, size_t(block.size())), address);
}

// This main creates a QCoreApplication, so the test needs no display. The .moc include after it is
// needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestShareFramer)
#include "tst_share_framer.moc"
