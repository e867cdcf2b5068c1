// SPDX-License-Identifier: GPL-3.0-or-later
// The polling cycle against a scripted line: every request byte the console sends is checked,
// and each answer tick meets exactly the bytes the test chose.
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <QElapsedTimer>

#include <cstring>
#include <vector>

#include "console_rig.h"
#include "line_filler.h"

namespace {

// Answers of the scripted controllers. 03: one decimal; 05: none.
const char* const k03Pv246 = "06 02 30 33 52 44 50 30 20 30 32 34 36 31 03 63";
const char* const k03Pv247 = "06 02 30 33 52 44 50 30 20 30 32 34 37 31 03 62";
const char* const k03Pv248 = "06 02 30 33 52 44 50 30 20 30 32 34 38 31 03 6D";
const char* const k03Sv300 = "06 02 30 33 52 44 53 30 20 30 33 30 30 31 03 63";
const char* const k05Pv112 = "06 02 30 35 52 44 50 30 20 30 31 31 32 30 03 66";
const char* const k05Sv150 = "06 02 30 35 52 44 53 30 20 30 31 35 30 30 03 63";
const char* const k07PvNeg55 = "06 02 30 37 52 44 50 30 2D 30 30 35 35 31 03 6A";
const char* const k07Sv421 = "06 02 30 37 52 44 53 30 20 30 34 32 31 31 03 63";
// Controllers showing a fault (a broken sensor) answer their display's text where the sign and
// digits go, under a good block check; 03's PV carries a decimal count of 3 beside it.
const char* const k03PvFault = "06 02 30 33 52 44 50 30 20 2D 2D 2D 2D 33 03 61";
const char* const k03SvFault = "06 02 30 33 52 44 53 30 20 2D 2D 2D 2D 31 03 60";
const char* const k07PvFault = "06 02 30 37 52 44 50 30 20 2D 2D 2D 2D 31 03 67";
const char* const k05SvOdd = "06 02 30 35 52 44 53 30 2B 31 32 45 34 30 03 1E"; // "+12E4"
const char* const kFaultShown = " ----";
const char* const kSilence = "";

const char* const kZero = "    0"; // both readouts after start-up
const char* const kBlank = "";     // the printed blank cells, waiting for the selected one's answers

// A helper that failed has recorded why; say where, and end the test.
#define CHECKED(call, where)                                                                                 \
    do {                                                                                                     \
        call;                                                                                                \
        if (QTest::currentTestFailed()) {                                                                    \
            qWarning() << "at" << where;                                                                     \
            return;                                                                                          \
        }                                                                                                    \
    } while (0)

// One request tick and the answer tick after it.
struct Exchange {
    const char* request; // text between STX and ETX on the wire, and the echo in the command edit
    const char* bcc;
    const char* reply; // what the line answers; "" for silence
    int scanAddr;      // polling state after the request tick
    int pollSelected;
    int pollSV;
    const char* list; // after the answer tick, '*' marking the selection
    int rxLamp;
    const char* pv; // readout texts after the answer tick
    const char* sv;
};

struct Sequence {
    const char* name;
    bool pnp;
    const char* list; // before the first tick
    std::vector<Exchange> exchanges;
};

// Two controllers, 03 and 05; with "PNP" checked the cycle starts from an empty list.
const Sequence kSequences[] = {
    {"pnp checked: walk finds 03 and 05, polls 03 in between",
     true,
     "",
     {
         {"01RXP0", "6A", kSilence, 1, 1, 1, "", LAMP_YELLOW, kZero, kZero},
         {"02RXP0", "69", kSilence, 2, 1, 1, "", LAMP_YELLOW, kZero, kZero},
         // 03 selected: the start-up zeros are no reading of 03's, so its SV waits blank.
         {"03RXP0", "68", k03Pv246, 3, 1, 1, "03*", LAMP_ON, "  24.6", kBlank},
         {"03RXP0", "68", k03Pv247, 3, 0, 0, "03*", LAMP_ON, "  24.7", kBlank},
         {"04RXP0", "6F", kSilence, 4, 1, 0, "03*", LAMP_YELLOW, "  24.7", kBlank},
         {"03RXS0", "6B", k03Sv300, 4, 0, 1, "03*", LAMP_ON, "  24.7", "  30.0"},
         {"05RXP0", "6E", k05Pv112, 5, 1, 1, "03*,05", LAMP_ON, "  24.7", "  30.0"},
         {"03RXP0", "68", k03Pv248, 5, 0, 0, "03*,05", LAMP_ON, "  24.8", "  30.0"},
     }},
    // 03 stops answering after its SV and leaves at its third silence in a row; the walk state
    // is never touched in this mode. 05 has given no PV answer, so its SV is scaled with the
    // latest accepted PV answer of any, 03's; its PV waits blank, never showing 03's.
    {"pnp unchecked: 03 polled until silent three times, then 05",
     false,
     "03*,05",
     {
         {"03RXP0", "68", k03Pv246, 0, 1, 0, "03*,05", LAMP_ON, "  24.6", kBlank},
         {"03RXS0", "6B", k03Sv300, 0, 1, 1, "03*,05", LAMP_ON, "  24.6", "  30.0"},
         {"03RXP0", "68", kSilence, 0, 1, 0, "03*,05", LAMP_YELLOW, "  24.6", "  30.0"},
         {"03RXS0", "6B", kSilence, 0, 1, 1, "03*,05", LAMP_YELLOW, "  24.6", "  30.0"},
         {"03RXP0", "68", kSilence, 0, 1, 0, "05*", LAMP_YELLOW, kBlank, kBlank},
         {"05RXS0", "6D", k05Sv150, 0, 1, 1, "05*", LAMP_ON, kBlank, "  15.0"},
     }},
    // The readouts show 03's fault as its display does, and its numbers once it sends digits
    // again; the fault's decimal count (3) is taken from nothing: the SV after it keeps 03's one.
    {"pnp unchecked: 03 shows a fault, then numbers again",
     false,
     "03*",
     {
         {"03RXP0", "68", k03Pv246, 0, 1, 0, "03*", LAMP_ON, "  24.6", kBlank},
         {"03RXS0", "6B", k03SvFault, 0, 1, 1, "03*", LAMP_OFF, "  24.6", kFaultShown},
         {"03RXP0", "68", k03PvFault, 0, 1, 0, "03*", LAMP_OFF, kFaultShown, kFaultShown},
         {"03RXS0", "6B", k03Sv300, 0, 1, 1, "03*", LAMP_ON, kFaultShown, "  30.0"},
         {"03RXP0", "68", k03Pv247, 0, 1, 0, "03*", LAMP_ON, "  24.7", "  30.0"},
     }},
};

} // namespace

class TestPollingCycle : public QObject {
    Q_OBJECT

private slots:
    void init() { ResetProgramState(); }

    void workedSequence_data();
    void workedSequence();
    void requestAddresses_data();
    void requestAddresses();
    void singleExchange_data();
    void singleExchange();
    void pendingInputBeforeRequest();
    void echoIsSkipped_data();
    void echoIsSkipped();
    void lineThatTakesNoBytes();
    void reopenKeepsListButNotCount();
    void otherTimerIdOnlyRedraws();
    void listChangeClosesAnOpenDropDown();
    void readoutsBelongToOneController_data();
    void readoutsBelongToOneController();
    void shorterReadingLeavesNoStaleDigit();
    void requestNotSentIsNoSilence();
    void answerJudgeDelay_data();
    void answerJudgeDelay();
    void slowSpeedWaitsForTheWholeAnswer_data();
    void slowSpeedWaitsForTheWholeAnswer();

private:
    // The request tick, with what went out; the caller checks QTest::currentTestFailed().
    void RequestTick(ConsoleRig& rig, ScriptedLine& line, const char* text, const char* bcc);
    void AnswerTick(ConsoleRig& rig, ScriptedLine& line, const QByteArray& reply);
    // The list and lamps, and both readouts as kept and as drawn, after an answer tick.
    void CheckShown(ConsoleRig& rig, const QString& list, int rxLamp, const QByteArray& pv,
                    const QByteArray& sv);
};

void TestPollingCycle::RequestTick(ConsoleRig& rig, ScriptedLine& line, const char* text, const char* bcc) {
    CTestDlg& dlg = rig.Dlg();
    QCOMPARE(int(dlg.m_bAnswerDue), 0);
    dlg.OnTimer(0);
    QCOMPARE(line.Take(POLL_BLOCK_LENGTH).toHex(' '), RequestBlock(text, bcc).toHex(' '));
    QCOMPARE(dlg.m_edtCommand->text(), QString(text));
    QCOMPARE(dlg.m_stcBcc->text(), QString("ETX,") + bcc);
    QCOMPARE(int(dlg.m_cCurAddr), QByteArray(text).left(2).toInt());
    QCOMPARE(int(dlg.m_bAnswerDue), 1);
    QCOMPARE(rig.Lamp(TX_LAMP_Y), LAMP_OFF);
    QCOMPARE(rig.Lamp(RX_LAMP_Y), LAMP_OFF);
}

void TestPollingCycle::AnswerTick(ConsoleRig& rig, ScriptedLine& line, const QByteArray& reply) {
    line.Send(reply);
    QVERIFY(WaitQueuedAtConsole(line.Path(), int(reply.size())));
    rig.Dlg().OnTimer(0);
    QCOMPARE(int(rig.Dlg().m_bAnswerDue), 0);
    QCOMPARE(rig.Dlg().m_edtResponse->text(), DumpOf(reply));
}

void TestPollingCycle::CheckShown(ConsoleRig& rig, const QString& list, int rxLamp, const QByteArray& pv,
                                  const QByteArray& sv) {
    CTestDlg& dlg = rig.Dlg();
    QCOMPARE(rig.List(), list);
    QCOMPARE(int(dlg.m_byListCount), dlg.m_cmbAddress->count());
    QCOMPARE(rig.Lamp(TX_LAMP_Y), LAMP_OFF);
    QCOMPARE(rig.Lamp(RX_LAMP_Y), rxLamp);
    QCOMPARE(QByteArray(dlg.m_szPV), pv);
    QCOMPARE(QByteArray(dlg.m_szSV), sv);
    QVERIFY(rig.Shows(ROW_GREEN, PV_X, PV_Y, pv));
    QVERIFY(rig.Shows(ROW_RED, SV_X, SV_Y, sv));
    // A blank readout is the printed picture, not a digit left over.
    if (pv.isEmpty())
        QVERIFY(rig.ShowsPrinted(PV_X, PV_Y));
    if (sv.isEmpty())
        QVERIFY(rig.ShowsPrinted(SV_X, SV_Y));
}

void TestPollingCycle::workedSequence_data() {
    QTest::addColumn<int>("sequence");
    for (int i = 0; i < int(std::size(kSequences)); ++i)
        QTest::newRow(kSequences[i].name) << i;
}

void TestPollingCycle::workedSequence() {
    QFETCH(int, sequence);
    const Sequence& s = kSequences[sequence];
    ScriptedLine line;
    ConsoleRig rig(line.Path());
    CTestDlg& dlg = rig.Dlg();
    dlg.m_chkPnp->setChecked(s.pnp);
    rig.SetList(s.list);
    QCOMPARE(rig.List(), QString(s.list));

    int exchange = 0;
    for (const Exchange& e : s.exchanges) {
        const QByteArray at = "exchange " + QByteArray::number(++exchange) + ", " + e.request;
        CHECKED(RequestTick(rig, line, e.request, e.bcc), at);
        CHECKED(
            [&] {
                QCOMPARE(int(dlg.m_byScanAddr), e.scanAddr);
                QCOMPARE(int(dlg.m_bPollSelected), e.pollSelected);
                QCOMPARE(g_bPollSV, e.pollSV);
            }(),
            at);

        CHECKED(AnswerTick(rig, line, Hex(e.reply)), at);
        CHECKED(CheckShown(rig, e.list, e.rxLamp, e.pv, e.sv), at);
    }
    QVERIFY(line.TakeQueued().isEmpty());
}

void TestPollingCycle::requestAddresses_data() {
    QTest::addColumn<bool>("pnp");
    QTest::addColumn<QStringList>("requests");

    // Each request's text and its block check label. The walk's checks are the XOR of STX, the
    // text and ETX, worked out here from the text; those of address 00 are written out.
    QStringList walk;
    for (int address = 1; address <= 99; ++address) {
        const QByteArray text = QString::asprintf("%02dRXP0", address).toLatin1();
        unsigned char bcc = 0x02 ^ 0x03;
        for (const char c : text)
            bcc ^= static_cast<unsigned char>(c);
        walk << QString::fromLatin1(text) + QString::asprintf(" ETX,%02X", bcc);
    }
    walk << "01RXP0 ETX,6A";
    QTest::newRow("pnp checked, nobody answers: the walk wraps from 99 to 01") << true << walk;
    QTest::newRow("pnp unchecked, empty list: 00 asked for PV and SV by turns")
        << false << QStringList{"00RXP0 ETX,6B", "00RXS0 ETX,68", "00RXP0 ETX,6B", "00RXS0 ETX,68"};
}

void TestPollingCycle::requestAddresses() {
    QFETCH(bool, pnp);
    QFETCH(QStringList, requests);
    ScriptedLine line;
    ConsoleRig rig(line.Path());
    CTestDlg& dlg = rig.Dlg();
    dlg.m_chkPnp->setChecked(pnp);

    for (const QString& row : requests) {
        const QString request = row.section(' ', 0, 0);
        const QString label = row.section(' ', 1, 1);
        dlg.OnTimer(0);
        const QByteArray wire = line.Take(POLL_BLOCK_LENGTH);
        QCOMPARE(wire.size(), POLL_BLOCK_LENGTH);
        QCOMPARE(QString::fromLatin1(wire.mid(1, 6)), request);
        QCOMPARE(dlg.m_edtCommand->text(), request);
        QCOMPARE(dlg.m_stcBcc->text(), label);
        QCOMPARE(QString::asprintf("ETX,%02X", static_cast<unsigned char>(wire[8])), label);
        dlg.OnTimer(0);
        QCOMPARE(rig.List(), QString());
        QCOMPARE(int(dlg.m_byListCount), 0);
        QCOMPARE(rig.Lamp(RX_LAMP_Y), LAMP_YELLOW);
    }
}

void TestPollingCycle::singleExchange_data() {
    QTest::addColumn<bool>("pnp");
    QTest::addColumn<QString>("list");
    QTest::addColumn<int>("scanAddr"); // walk state before the request tick
    QTest::addColumn<int>("pollSelected");
    QTest::addColumn<int>("misses"); // unanswered requests in a row to the address asked, before
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("listAfter");
    QTest::addColumn<int>("missesAfter");
    QTest::addColumn<int>("rxLamp");
    QTest::addColumn<QByteArray>("pv");
    QTest::addColumn<QByteArray>("sv");

    const QByteArray pv = "  11.1", sv = "  22.2"; // the selected controller's, shown before
    const QByteArray blank;
    QTest::newRow("asked 05, answered by 03: 03 joins in front, the selection stays on 05")
        << false << "05*" << 0 << 1 << 0 << QByteArray("05RXP0") << Hex(k03Pv246) << "03,05*" << 0 << LAMP_ON
        << pv << sv;
    QTest::newRow("asked 00, answered by 07 on an empty list: selected, only its PV shown")
        << false << "" << 0 << 1 << 0 << QByteArray("00RXP0") << Hex(k07PvNeg55) << "07*" << 0 << LAMP_ON
        << QByteArray("  -5.5") << blank;
    QTest::newRow("walk asks 03 for PV, selected 07 answers with SV: SV shown")
        << true << "03,07*" << 2 << 0 << 0 << QByteArray("03RXP0") << Hex(k07Sv421) << "03,07*" << 0 << LAMP_ON
        << pv << QByteArray("  421");
    QTest::newRow("selected 05 silent once: still listed, readouts kept")
        << false << "03,05*,07" << 0 << 1 << 0 << QByteArray("05RXP0") << QByteArray() << "03,05*,07" << 1
        << LAMP_YELLOW << pv << sv;
    QTest::newRow("selected 05 silent a third time: removed, the first item selected, readouts blank")
        << false << "03,05*,07" << 0 << 1 << 2 << QByteArray("05RXP0") << QByteArray() << "03*,07" << 0
        << LAMP_YELLOW << blank << blank;
    QTest::newRow("walk step to 07 silent a third time while 05 is selected: the selection stays on 05")
        << true << "03,05*,07" << 6 << 0 << 2 << QByteArray("07RXP0") << QByteArray() << "03,05*" << 0
        << LAMP_YELLOW << pv << sv;
    QTest::newRow("an answer after two silences: the count starts again")
        << false << "03*" << 0 << 1 << 2 << QByteArray("03RXP0") << Hex(k03Pv246) << "03*" << 0 << LAMP_ON
        << QByteArray("  24.6") << sv;
    QTest::newRow("14 bytes, a third time: silence") << false << "03*" << 0 << 1 << 2 << QByteArray("03RXP0")
                                                     << Hex(k03Pv246).left(14) << "" << 0 << LAMP_YELLOW << blank
                                                     << blank;
    // A refused answer is no silence: the count stays where it was.
    QTest::newRow("15 bytes of a 16-byte answer: rejected, list and lamps alone")
        << false << "03*" << 0 << 1 << 2 << QByteArray("03RXP0") << Hex(k03Pv246).left(15) << "03*" << 2
        << LAMP_OFF << pv << sv;
    // A fault text is no number, but the controller did answer.
    QTest::newRow("selected 03 shows a fault after two silences: its text shown, the count starts again")
        << false << "03*" << 0 << 1 << 2 << QByteArray("03RXP0") << Hex(k03PvFault) << "03*" << 0 << LAMP_OFF
        << QByteArray(kFaultShown) << sv;
    QTest::newRow("walk finds 07 showing a fault on an empty list: listed, selected, its text shown")
        << true << "" << 6 << 1 << 0 << QByteArray("07RXP0") << Hex(k07PvFault) << "07*" << 0 << LAMP_OFF
        << QByteArray(kFaultShown) << blank;
    QTest::newRow("selected 05's SV '+12E4': the cells it cannot draw blank")
        << false << "05*" << 0 << 1 << 0 << QByteArray("05RXP0") << Hex(k05SvOdd) << "05*" << 0 << LAMP_OFF << pv
        << QByteArray(" 12 4");
    QByteArray badCheck = Hex(k03Pv246);
    badCheck[15] = char(badCheck[15] ^ 0x01);
    QTest::newRow("wrong block check: rejected, list and lamps alone")
        << false << "03*" << 0 << 1 << 0 << QByteArray("03RXP0") << badCheck << "03*" << 0 << LAMP_OFF << pv
        << sv;
}

void TestPollingCycle::singleExchange() {
    QFETCH(bool, pnp);
    QFETCH(QString, list);
    QFETCH(int, scanAddr);
    QFETCH(int, pollSelected);
    QFETCH(int, misses);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(QString, listAfter);
    QFETCH(int, missesAfter);
    QFETCH(int, rxLamp);
    QFETCH(QByteArray, pv);
    QFETCH(QByteArray, sv);

    ScriptedLine line;
    ConsoleRig rig(line.Path());
    CTestDlg& dlg = rig.Dlg();
    dlg.m_chkPnp->setChecked(pnp);
    rig.SetList(list);
    dlg.m_byScanAddr = static_cast<uint8_t>(scanAddr);
    dlg.m_bPollSelected = static_cast<uint8_t>(pollSelected);
    const int asked = request.left(2).toInt();
    dlg.m_byMisses[asked] = static_cast<uint8_t>(misses);
    g_bPollSV = 1; // a poll of the selected address asks for PV
    std::strcpy(dlg.m_szPV, "  11.1");
    std::strcpy(dlg.m_szSV, "  22.2");

    dlg.OnTimer(0);
    QCOMPARE(QString::fromLatin1(line.Take(POLL_BLOCK_LENGTH).mid(1, 6)), QString::fromLatin1(request));
    CHECKED(AnswerTick(rig, line, reply), request);
    CheckShown(rig, listAfter, rxLamp, pv, sv);
    QCOMPARE(int(dlg.m_byMisses[asked]), missesAfter);
}

// A burst of noise (or answers that came too late) left thousands of bytes queued: the request
// tick throws all of them away, so the answer tick reads the answer to this request and shows it.
void TestPollingCycle::pendingInputBeforeRequest() {
    ScriptedLine line;
    ConsoleRig rig(line.Path());
    CTestDlg& dlg = rig.Dlg();
    dlg.m_chkPnp->setChecked(false);
    rig.SetList("03*");

    // A late answer among the noise would be accepted if it were left at the front.
    QByteArray pending = Hex(k03Pv247);
    for (int i = 0; pending.size() < 8000; ++i)
        pending.append(char(0x80 + i % 100));
    pending.append(Hex(k03Pv247));
    line.Send(pending);
    // The terminal shows only what its line discipline holds (4 KB); the kernel keeps the rest.
    QVERIFY(WaitQueuedAtConsole(line.Path(), 4000));

    dlg.OnTimer(0);
    QCOMPARE(line.Take(POLL_BLOCK_LENGTH).toHex(' '), RequestBlock("03RXP0", "68").toHex(' '));
    QTest::qWait(100);
    QCOMPARE(QueuedAtConsole(line.Path()), 0);

    const QByteArray answer = Hex(k03Pv246);
    line.Send(answer);
    QVERIFY(WaitQueuedAtConsole(line.Path(), int(answer.size())));
    dlg.OnTimer(0);
    QCOMPARE(dlg.m_edtResponse->text(), DumpOf(answer));
    QCOMPARE(rig.Lamp(RX_LAMP_Y), LAMP_ON);
    QCOMPARE(QByteArray(dlg.m_szPV), QByteArray("  24.6"));
}

void TestPollingCycle::echoIsSkipped_data() {
    QTest::addColumn<QByteArray>("arrived"); // at the console when the answer tick reads
    QTest::addColumn<QByteArray>("decoded"); // what the dump shows
    QTest::addColumn<QString>("list");
    QTest::addColumn<int>("rxLamp");
    QTest::addColumn<QByteArray>("pv");

    const QByteArray echo = RequestBlock("03RXP0", "68");
    const QByteArray answer = Hex(k03Pv246);
    const QByteArray flood(44, char(0xA5));
    QTest::newRow("no echo") << answer << answer << "03*" << LAMP_ON << QByteArray("  24.6");
    QTest::newRow("the request block, then the answer")
        << echo + answer << answer << "03*" << LAMP_ON << QByteArray("  24.6");
    // 24 + 16 + 44 bytes: past the echo, a full read of 60 is taken.
    QTest::newRow("echo, answer and more than a read behind them")
        << echo + answer + flood << answer + flood << "03*" << LAMP_ON << QByteArray("  24.6");
    QTest::newRow("part of the echo only: no answer")
        << echo.left(10) << QByteArray() << "03*" << LAMP_YELLOW << QByteArray(kBlank);
    // Alike in its first bytes only: not the request, so nothing is skipped, and it is refused.
    QTest::newRow("starts like the request, then differs")
        << echo.left(5) + answer << echo.left(5) + answer << "03*" << LAMP_OFF << QByteArray(kBlank);
}

// A 2-wire adapter that hears its own transmitter: the request comes back ahead of the answer.
void TestPollingCycle::echoIsSkipped() {
    QFETCH(QByteArray, arrived);
    QFETCH(QByteArray, decoded);
    QFETCH(QString, list);
    QFETCH(int, rxLamp);
    QFETCH(QByteArray, pv);
    ScriptedLine line;
    ConsoleRig rig(line.Path());
    CTestDlg& dlg = rig.Dlg();
    dlg.m_chkPnp->setChecked(false);
    rig.SetList("03*");
    CHECKED(RequestTick(rig, line, "03RXP0", "68"), "request");

    line.Send(arrived);
    QVERIFY(WaitQueuedAtConsole(line.Path(), int(arrived.size())));
    dlg.OnTimer(0);
    QCOMPARE(dlg.m_edtResponse->text(), DumpOf(decoded));
    CheckShown(rig, list, rxLamp, pv, kBlank);
    QCOMPARE(QueuedAtConsole(line.Path()), 0);
}

// The far end stops taking bytes (a wedged adapter): the request tick gives up on its write
// instead of freezing the window, and the cycle carries on. Once the line takes bytes again,
// requests go out whole.
void TestPollingCycle::lineThatTakesNoBytes() {
    ScriptedLine line;
    // Opened before the console's port, which turns later opens away.
    const int filler = open(line.Path().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(filler >= 0);
    ConsoleRig rig(line.Path());
    CTestDlg& dlg = rig.Dlg();
    dlg.m_chkPnp->setChecked(false);
    rig.SetList("03*");
    QVERIFY(FillUntilFull(filler));

    QElapsedTimer clock;
    clock.start();
    dlg.OnTimer(0);
    // Without a bound this tick never returns; with it, 2 x 25 ms + 100 ms at 9600 bit/s.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(dlg.m_edtCommand->text(), QString("03RXP0"));
    QCOMPARE(rig.Lamp(TX_LAMP_Y), LAMP_OFF);
    QVERIFY(dlg.m_port.IsOpen());

    // Nothing of the request went out, so nothing answers; that says nothing of 03, which stays.
    const QByteArray held = line.TakeQueued();
    QVERIFY2(!held.contains(RequestBlock("03RXP0", "68").left(9)), held.toHex(' ').right(120).constData());
    dlg.OnTimer(0);
    CheckShown(rig, "03*", LAMP_YELLOW, kBlank, kBlank);
    QCOMPARE(int(dlg.m_byMisses[3]), 0);

    close(filler);
    rig.SetList("03*");
    CHECKED(RequestTick(rig, line, "03RXS0", "6B"), "after the line is free");
}

void TestPollingCycle::reopenKeepsListButNotCount() {
    ScriptedLine line;
    ConsoleRig rig(line.Path());
    CTestDlg& dlg = rig.Dlg();
    rig.SetList("03*,05");
    dlg.m_byScanAddr = 40;
    dlg.m_bPollSelected = 1;
    dlg.OnTimer(0); // a poll of 03 is under way
    QCOMPARE(line.Take(POLL_BLOCK_LENGTH).mid(1, 6), QByteArray("03RXP0"));

    dlg.CloseLink();
    dlg.OpenLink();
    QVERIFY(dlg.m_port.IsOpen());
    QCOMPARE(rig.List(), QString("03*,05"));
    QCOMPARE(int(dlg.m_byListCount), 0);
    QCOMPARE(int(dlg.m_byScanAddr), 0);
    QCOMPARE(int(dlg.m_cCurAddr), -1);
    QCOMPARE(int(dlg.m_bAnswerDue), 0);
    QCOMPARE(int(dlg.m_bPollSelected), 1);

    // With the count at 0 the next request is a walk step, even though 03 is selected.
    CHECKED(RequestTick(rig, line, "01RXP0", "6A"), "walk after the reopen");
    dlg.OnTimer(0);
    QCOMPARE(rig.List(), QString("03*,05"));
    QCOMPARE(int(dlg.m_byListCount), 2);
    QCOMPARE(rig.Lamp(RX_LAMP_Y), LAMP_YELLOW);
    RequestTick(rig, line, "03RXS0", "6B");
}

// A drop-down left open over items that changed showed rows that were gone and swallowed the
// next click. It stays open while its items stay, and closes when one comes or goes.
void TestPollingCycle::listChangeClosesAnOpenDropDown() {
    ScriptedLine line;
    ConsoleRig rig(line.Path());
    CTestDlg& dlg = rig.Dlg();
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    rig.SetList("03*,05");
    dlg.m_byScanAddr = 4;
    dlg.m_bPollSelected = 0;
    dlg.m_cmbAddress->showPopup();
    QVERIFY(dlg.m_cmbAddress->view()->isVisible());

    // 05 answers its walk step: nothing changes, the list stays open.
    CHECKED(RequestTick(rig, line, "05RXP0", "6E"), "walk to 05");
    AnswerTick(rig, line, Hex("06 02 30 35 52 44 50 30 20 30 31 31 32 30 03 40"));
    QCOMPARE(rig.List(), QString("03*,05"));
    QVERIFY(dlg.m_cmbAddress->view()->isVisible());

    // 03 is silent a third time: it goes, and the drop-down with it.
    dlg.m_byMisses[3] = kMissesToLeave - 1;
    CHECKED(RequestTick(rig, line, "03RXP0", "68"), "poll of 03");
    dlg.OnTimer(0);
    QCOMPARE(rig.List(), QString("05*"));
    QVERIFY(!dlg.m_cmbAddress->view()->isVisible());
    dlg.m_cmbAddress->showPopup();
    QVERIFY(dlg.m_cmbAddress->view()->isVisible());
    QCOMPARE(dlg.m_cmbAddress->view()->model()->rowCount(), 1);
}

void TestPollingCycle::otherTimerIdOnlyRedraws() {
    ScriptedLine line;
    ConsoleRig rig(line.Path());
    CTestDlg& dlg = rig.Dlg();
    std::strcpy(dlg.m_szPV, "  12.3");
    std::strcpy(dlg.m_szSV, "  -4.5");
    line.Send(Hex(k03Pv246));
    QVERIFY(WaitQueuedAtConsole(line.Path(), 16));

    dlg.OnTimer(1);
    QVERIFY(rig.Shows(ROW_GREEN, PV_X, PV_Y, "  12.3"));
    QVERIFY(rig.Shows(ROW_RED, SV_X, SV_Y, "  -4.5"));
    QCOMPARE(int(dlg.m_bAnswerDue), 0);
    QCOMPARE(QueuedAtConsole(line.Path()), 16);
    QVERIFY(line.TakeQueued().isEmpty());
    QCOMPARE(rig.List(), QString());
}

void TestPollingCycle::readoutsBelongToOneController_data() {
    QTest::addColumn<QString>("list"); // 03's PV and SV are on the panel before
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("listAfter");
    QTest::addColumn<bool>("kept"); // 03's values stay; else both readouts go blank
    QTest::addColumn<QByteArray>("reply"); // to the next poll of the selected address
    QTest::addColumn<QByteArray>("pv");    // then
    QTest::addColumn<QByteArray>("sv");

    const QByteArray sv03 = "  30.0", blank;
    QTest::newRow("the user picks 05") << "03*,05" << "pick 05" << "03,05*" << false << Hex(k05Pv112)
                                       << QByteArray("  112") << blank;
    QTest::newRow("03 silent three times: removed, 05 selected")
        << "03*,05" << "silence 03" << "05*" << false << Hex(k05Pv112) << QByteArray("  112") << blank;
    QTest::newRow("05 leaves while 03 is selected: the selection stays on 03")
        << "03*,05" << "silence 05" << "03*" << true << Hex(k03Pv247) << QByteArray("  24.7") << sv03;
    QTest::newRow("07 joins while 03 is selected") << "03*,05" << "answer 07" << "03*,05,07" << true
                                                   << Hex(k03Pv247) << QByteArray("  24.7") << sv03;
    QTest::newRow("the last item leaves: the list is empty")
        << "03*" << "silence 03" << "" << false << QByteArray() << blank << blank;
}

// When the selected address changes, neither readout keeps the previous controller's value; each
// shows the new one's only once that controller has answered for it.
void TestPollingCycle::readoutsBelongToOneController() {
    QFETCH(QString, list);
    QFETCH(QString, change);
    QFETCH(QString, listAfter);
    QFETCH(bool, kept);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, pv);
    QFETCH(QByteArray, sv);
    ScriptedLine line;
    ConsoleRig rig(line.Path());
    CTestDlg& dlg = rig.Dlg();
    dlg.m_chkPnp->setChecked(false);
    rig.SetList(list);
    CHECKED(RequestTick(rig, line, "03RXP0", "68"), "03 PV");
    CHECKED(AnswerTick(rig, line, Hex(k03Pv246)), "03 PV");
    CHECKED(RequestTick(rig, line, "03RXS0", "6B"), "03 SV");
    CHECKED(AnswerTick(rig, line, Hex(k03Sv300)), "03 SV");
    CHECKED(CheckShown(rig, list, LAMP_ON, "  24.6", "  30.0"), "03 shown");

    const int address = change.right(2).toInt();
    if (change.startsWith("pick")) {
        dlg.m_cmbAddress->setCurrentIndex(dlg.m_cmbAddress->findText(change.right(2)));
    } else if (change.startsWith("answer")) {
        dlg.UpdateAddressList(address, 1);
    } else {
        for (int i = 0; i < kMissesToLeave; ++i)
            dlg.UpdateAddressList(address, 0);
    }
    QCOMPARE(rig.List(), listAfter);
    const QByteArray pvNow = kept ? "  24.6" : "", svNow = kept ? "  30.0" : "";
    CHECKED(CheckShown(rig, listAfter, LAMP_ON, pvNow, svNow), "after the change");
    QCOMPARE(dlg.ReadoutAddress(), rig.List().isEmpty() ? 0 : dlg.m_cmbAddress->currentText().toInt());
    if (listAfter.isEmpty())
        return;

    // The next poll asks the selected controller; its answer fills its own readout only.
    g_bPollSV = 1;
    dlg.OnTimer(0);
    QCOMPARE(line.Take(POLL_BLOCK_LENGTH).mid(1, 2), dlg.m_cmbAddress->currentText().toLatin1());
    CHECKED(AnswerTick(rig, line, reply), "next answer");
    CheckShown(rig, listAfter, LAMP_ON, pv, sv);
}

// After a wide reading a narrower one leaves no digit of it behind (18.5 never reads 18.54).
void TestPollingCycle::shorterReadingLeavesNoStaleDigit() {
    ScriptedLine line;
    ConsoleRig rig(line.Path());
    CTestDlg& dlg = rig.Dlg();
    dlg.m_chkPnp->setChecked(false);
    rig.SetList("03*");
    CHECKED(RequestTick(rig, line, "03RXP0", "68"), "first PV");
    CHECKED(AnswerTick(rig, line, Hex("06 02 30 33 52 44 50 30 20 31 32 33 34 35 03 63")), "first PV");
    CHECKED(CheckShown(rig, "03*", LAMP_ON, "0.01234", ""), "wide");
    g_bPollSV = 1;
    CHECKED(RequestTick(rig, line, "03RXP0", "68"), "second PV");
    CHECKED(AnswerTick(rig, line, Hex("06 02 30 33 52 44 50 30 20 30 31 38 35 31 03 6F")), "second PV");
    CheckShown(rig, "03*", LAMP_ON, "  18.5", "");
    // The sixth cell the wide reading used is the printed picture again.
    QVERIFY(rig.ShowsPrinted(PV_X + 5 * 24, PV_Y));
}

// A request that never went out (the port closed under the cycle) is on record as not sent, and
// its empty answer tick costs the controller nothing.
void TestPollingCycle::requestNotSentIsNoSilence() {
    ScriptedLine line;
    Journal journal;
    ConsoleRig rig(line.Path());
    CTestDlg& dlg = rig.Dlg();
    dlg.m_report.m_pJournal = &journal;
    dlg.m_chkPnp->setChecked(false);
    rig.SetList("03*");
    dlg.m_byMisses[3] = kMissesToLeave - 1;
    dlg.m_port.Close();

    dlg.OnTimer(0);
    QCOMPARE(journal.Newest(), uint64_t(1));
    Transaction t;
    QVERIFY(journal.Read(1, t));
    QCOMPARE(VerdictOf(t), TransactionVerdict::NotSent);
    QCOMPARE(QByteArray(t.notSent), QByteArray("port closed"));
    QCOMPARE(t.address, int8_t(3));
    dlg.OnTimer(0);
    QCOMPARE(journal.Newest(), uint64_t(1)); // no "no answer" after it
    CheckShown(rig, "03*", LAMP_YELLOW, kBlank, kBlank);
    QCOMPARE(int(dlg.m_byMisses[3]), kMissesToLeave - 1);
}

void TestPollingCycle::answerJudgeDelay_data() {
    QTest::addColumn<uint>("speed");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopCode");
    QTest::addColumn<qint64>("delayUs"); // after the write began; 0: the next tick judges

    // 24 request bytes and a 16-byte answer, 10 bits each for 8N1, plus 50 ms.
    QTest::newRow("110 8N1") << 110u << 8 << 0 << 0 << qint64(3636364 + 50000);
    QTest::newRow("300 8N1") << 300u << 8 << 0 << 0 << qint64(1333334 + 50000);
    QTest::newRow("600 8N1") << 600u << 8 << 0 << 0 << qint64(666667 + 50000);
    // Exactly one tick on the wire leaves no time to answer in.
    QTest::newRow("600 7N1") << 600u << 7 << 0 << 0 << qint64(600000 + 50000);
    QTest::newRow("1200 8E2, the slowest framing: within a tick") << 1200u << 8 << 2 << 2 << qint64(0);
    QTest::newRow("9600 8N1") << 9600u << 8 << 0 << 0 << qint64(0);
}

void TestPollingCycle::answerJudgeDelay() {
    QFETCH(uint, speed);
    QFETCH(int, dataBits);
    QFETCH(int, parity);
    QFETCH(int, stopCode);
    QFETCH(qint64, delayUs);
    QCOMPARE(qint64(AnswerJudgeDelay(POLL_BLOCK_LENGTH, speed, CharacterBits(dataBits, parity, stopCode), kPollPeriod)
                        .count()),
             delayUs);
}

void TestPollingCycle::slowSpeedWaitsForTheWholeAnswer_data() {
    QTest::addColumn<int>("speedPosition");
    QTest::newRow("300 bit/s") << 1;
    QTest::newRow("9600 bit/s") << 6;
}

// On a pseudo-terminal the bytes come at once whatever the speed; the console must still leave a
// slow line the time its bytes would take, and judge at the first tick after it.
void TestPollingCycle::slowSpeedWaitsForTheWholeAnswer() {
    QFETCH(int, speedPosition);
    ScriptedLine line;
    ConsoleRig rig(line.Path());
    CTestDlg& dlg = rig.Dlg();
    dlg.CloseLink();
    dlg.m_nSpeed = speedPosition;
    dlg.OpenLink();
    QVERIFY(dlg.m_port.IsOpen());
    dlg.m_chkPnp->setChecked(false);
    rig.SetList("03*");
    const auto due = dlg.AnswerDelay(POLL_BLOCK_LENGTH);
    QCOMPARE(due > 0us, speedPosition < 3);

    const auto start = std::chrono::steady_clock::now();
    CHECKED(RequestTick(rig, line, "03RXP0", "68"), "request");
    line.Send(Hex(k03Pv246));
    QVERIFY(WaitQueuedAtConsole(line.Path(), 16));
    // Ticks until the answer is judged; each one before that leaves everything as it was.
    int ticks = 0;
    QElapsedTimer deadline;
    deadline.start();
    while (dlg.m_bAnswerDue && deadline.elapsed() < 5000) {
        dlg.OnTimer(0);
        ++ticks;
        if (dlg.m_bAnswerDue) {
            QCOMPARE(QueuedAtConsole(line.Path()), 16);
            QCOMPARE(rig.Lamp(RX_LAMP_Y), LAMP_OFF);
            QTest::qWait(50);
        }
    }
    QCOMPARE(int(dlg.m_bAnswerDue), 0);
    QVERIFY(std::chrono::steady_clock::now() - start >= due);
    QCOMPARE(ticks == 1, due == 0us);
    CheckShown(rig, "03*", LAMP_ON, "  24.6", kBlank);
}

QTEST_MAIN(TestPollingCycle)
#include "tst_polling_cycle.moc"
