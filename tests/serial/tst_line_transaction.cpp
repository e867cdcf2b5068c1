// SPDX-License-Identifier: GPL-3.0-or-later
// The line transaction over a real pseudo-terminal, against the simulated bus (answers whole,
// echoed, split, late or missing, the bus going away) and against a line whose far end stopped
// reading (the request never leaves).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QtTest>

#include <optional>
#include <thread>

#include "answer_judge.h"
#include "line_filler.h"
#include "line_transaction.h"
#include "protocol.h"
#include "pty_pair.h"
#include "sim_server.h"

namespace {

using namespace std::chrono_literals;

enum class Scene {
    Whole,   // the answer comes in one piece
    Echo,    // the request comes back first, as from a 2-wire adapter
    Split,   // the answer stops short, then the rest comes
    Silent,  // nobody answers
    Stale,   // a late answer to an earlier request waits on the line
    Full,    // the far end stopped reading: the line takes no bytes
    Lost,    // the bus goes away during the wait
    Stopped, // the owner's stop descriptor is set
};

const SerialLine kLine{9600, 8, 0, 0};

AnswerPolicy Policy(std::chrono::microseconds firstByte) {
    AnswerPolicy policy;
    policy.firstByte = firstByte;
    policy.character = std::chrono::microseconds(1042); // 10 bits at 9600 bit/s
    return policy;
}

struct Request {
    FrameBuffer block;
    int length = POLL_BLOCK_LENGTH;
    explicit Request(int address) { BuildPollRequest(block, address, 0); }
};

} // namespace

Q_DECLARE_METATYPE(Scene)
Q_DECLARE_METATYPE(WriteOutcome)

class TestLineTransaction : public QObject {
    Q_OBJECT

private slots:
    void exchange_data();
    void exchange();
    void halves_data();
    void halves();
    void unknownDeviceKindIsRefused();
};

void TestLineTransaction::exchange_data() {
    QTest::addColumn<Scene>("scene");
    QTest::addColumn<WriteOutcome>("sent");
    QTest::addColumn<int>("answeredBy"); // the address of the accepted answer; 0: none accepted
    QTest::addColumn<int>("echo");
    QTest::addColumn<bool>("lost");

    QTest::newRow("answer whole") << Scene::Whole << WriteOutcome::Sent << 1 << 0 << false;
    QTest::newRow("echo, then the answer")
        << Scene::Echo << WriteOutcome::Sent << 1 << int(POLL_BLOCK_LENGTH) << false;
    QTest::newRow("answer split") << Scene::Split << WriteOutcome::Sent << 1 << 0 << false;
    QTest::newRow("no answer") << Scene::Silent << WriteOutcome::Sent << 0 << 0 << false;
    QTest::newRow("stale bytes discarded") << Scene::Stale << WriteOutcome::Sent << 3 << 0 << false;
    QTest::newRow("line full: not sent") << Scene::Full << WriteOutcome::GaveUp << 0 << 0 << false;
    QTest::newRow("device lost") << Scene::Lost << WriteOutcome::Sent << 0 << 0 << true;
    QTest::newRow("stopped") << Scene::Stopped << WriteOutcome::Sent << 0 << 0 << false;
}

void TestLineTransaction::exchange() {
    QFETCH(Scene, scene);
    QFETCH(WriteOutcome, sent);
    QFETCH(int, answeredBy);
    QFETCH(int, echo);
    QFETCH(bool, lost);

    SimOptions options;
    options.pvMoves = false;
    if (scene == Scene::Echo)
        options.busFaults.echo = true;
    if (scene == Scene::Split) {
        options.busFaults.split = 1;
        options.busFaults.splitPauseMs = 20; // within the rest of an answer's byte gap
    }
    if (scene == Scene::Silent || scene == Scene::Lost || scene == Scene::Stopped)
        options.busFaults.silence = 1;
    if (scene == Scene::Stale) {
        options.controllerFaults[1].delay = 1;
        options.controllerFaults[1].delayMs = 300;
    }
    std::optional<SimServer> sim;
    std::optional<PtyPair> wedged;
    int filler = -1;
    std::string path;
    if (scene == Scene::Full) {
        wedged.emplace();
        path = wedged->Path();
        // Opened before the line, whose exclusive open turns later opens away.
        filler = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(filler >= 0);
    } else {
        sim.emplace(options);
        std::string error;
        QVERIFY2(sim->Start(&error), error.c_str());
        path = sim->DevicePath();
    }

    TransportLine line;
    LineOpenReport report;
    QVERIFY2(line.Open(path, kLine, LineOpenOptions{}, &report), report.errorText.c_str());
    QCOMPARE(std::string(line.Transport()->name), std::string("serial"));
    LineTransaction transaction(line);
    AnswerPolicy policy = Policy(std::chrono::seconds(5)); // ample: a whole answer ends the wait
    const int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    QVERIFY(stop >= 0);
    policy.stop.fd = stop;
    if (scene == Scene::Silent)
        policy.firstByte = 200ms;
    if (scene == Scene::Full)
        QVERIFY(FillUntilFull(filler)); // after the open, which flushed the line
    if (scene == Scene::Stale) {
        // 01 answers only after its asker gave up; its answer waits on the line.
        const Request early(1);
        const LineExchange missed = transaction.Transact(early.block, early.length, Policy(50ms));
        QCOMPARE(missed.count, 0);
        QVERIFY(sim->WaitForAnswers(1, 10s));
    }
    std::thread ending;
    if (scene == Scene::Lost || scene == Scene::Stopped) {
        ending = std::thread([&sim, scene, stop] {
            if (!sim->WaitForRequests(1, 10s))
                return;
            if (scene == Scene::Lost) {
                sim->Stop();
            } else {
                const uint64_t one = 1;
                [[maybe_unused]] const ssize_t n = write(stop, &one, sizeof one);
            }
        });
    }

    const Request request(answeredBy == 3 ? 3 : 1);
    const LineExchange x = transaction.Transact(request.block, request.length, policy);
    if (ending.joinable())
        ending.join();
    close(stop);
    if (filler >= 0)
        close(filler);

    QCOMPARE(x.sent, sent);
    QCOMPARE(x.notSent.empty(), sent == WriteOutcome::Sent);
    if (scene == Scene::Full) {
        QVERIFY2(x.notSent.rfind("line full: ", 0) == 0, x.notSent.c_str());
        QCOMPARE(x.looks, 0); // nothing is waited for after a request that did not leave
    }
    QCOMPARE(x.lost, lost);
    QCOMPARE(x.stopped, scene == Scene::Stopped);
    QCOMPARE(x.echo, echo);
    const Judgement judged = JudgeAnswer(x.Answer(), std::min(x.AnswerCount(), ANSWER_READ_MAX), nullptr, 0,
                                         nullptr, DigitRule::Required);
    QCOMPARE(judged.outcome == AnswerOutcome::Accepted ? judged.reading.nAddress : 0, answeredBy);
    // An answer taken ends the wait at its last byte: nothing after it was read, nothing of it left.
    QCOMPARE(x.settled, answeredBy != 0);
    if (answeredBy != 0)
        QCOMPARE(x.AnswerCount(), int(READ_ANSWER_LENGTH));
    else if (scene == Scene::Silent)
        QCOMPARE(x.count, 0);
}

// The halves as a caller whose wait is its own calls them: Send, then whatever the far end sent
// meanwhile, then one Collect. A pseudo-terminal's master plays the far end byte for byte.
void TestLineTransaction::halves_data() {
    QTest::addColumn<QByteArray>("heard"); // what the line holds at the Collect
    QTest::addColumn<int>("maximum");
    QTest::addColumn<bool>("forget"); // the exchange ended before the Collect
    QTest::addColumn<int>("echo");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("settled");

    const Request request(1);
    const QByteArray block(reinterpret_cast<const char*>(request.block), request.length);
    // 01's PV, -12.3 at one decimal.
    const QByteArray answer("\x06\x02" "01RDP0-01231\x03\x6C", 16);
    const int length = request.length;
    QTest::newRow("answer alone") << answer << ANSWER_READ_MAX << false << 0 << 16 << true;
    QTest::newRow("answer cut at the maximum") << answer << 10 << false << 0 << 10 << false;
    QTest::newRow("echo, then the whole answer") << block + answer << ANSWER_READ_MAX << false << length << length + 16 << true;
    // The first read stops inside the echo; each round reads on, up to the maximum past the echo.
    QTest::newRow("echo longer than the maximum, in rounds") << block + answer << 5 << false << length << length + 5 << false;
    QTest::newRow("the request only in part") << block.left(5) << ANSWER_READ_MAX << false << 5 << 5 << false;
    // Once the exchange is over, what begins like the request is no echo of it, and as an answer
    // no byte more could save it.
    QTest::newRow("after the exchange ended") << block + answer << ANSWER_READ_MAX << true << 0
                                              << std::min(length + 16, int(ANSWER_READ_MAX)) << true;
}

void TestLineTransaction::halves() {
    QFETCH(QByteArray, heard);
    QFETCH(int, maximum);
    QFETCH(bool, forget);
    QFETCH(int, echo);
    QFETCH(int, count);
    QFETCH(bool, settled);

    PtyPair pair;
    TransportLine line;
    LineOpenReport report;
    QVERIFY2(line.Open(pair.Path(), kLine, LineOpenOptions{}, &report), report.errorText.c_str());
    LineTransaction transaction(line);
    const Request request(1);
    const LineExchange& sent = transaction.Send(request.block, request.length, false);
    QCOMPARE(sent.sent, WriteOutcome::Sent);
    QVERIFY(sent.notSent.empty());
    QByteArray written(request.length, '\0');
    for (int got = 0; got < request.length;) {
        const ssize_t n = read(pair.Master(), written.data() + got, static_cast<size_t>(request.length - got));
        QVERIFY(n > 0);
        got += static_cast<int>(n);
    }
    QCOMPARE(written, QByteArray(reinterpret_cast<const char*>(request.block), request.length));
    if (forget)
        transaction.Forget();

    QCOMPARE(write(pair.Master(), heard.constData(), static_cast<size_t>(heard.size())), ssize_t(heard.size()));
    const auto pending = [&line] {
        int n = 0;
        return ioctl(line.Descriptor(), FIONREAD, &n) == 0 ? n : -1;
    };
    QTRY_COMPARE_WITH_TIMEOUT(pending(), int(heard.size()), 5000);

    const LineExchange& x = transaction.Collect(maximum);
    QCOMPARE(x.echo, echo);
    QCOMPARE(x.count, count);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(x.received), x.count), heard.left(count));
    QCOMPARE(x.settled, settled);
    QCOMPARE(x.looks, 1);
}

void TestLineTransaction::unknownDeviceKindIsRefused() {
    TransportLine line;
    LineOpenReport report;
    QVERIFY(!line.Open("nosuch://10.0.0.5:4001", kLine, LineOpenOptions{}, &report));
    QVERIFY2(report.errorText.find("nosuch://") != std::string::npos, report.errorText.c_str());
    QVERIFY(!line.IsOpen());
    std::string why;
    QCOMPARE(line.Write(reinterpret_cast<const uint8_t*>("x"), 1, &why), WriteOutcome::NotOpen);
    QCOMPARE(line.Read(nullptr, 0), size_t(0));
}

QTEST_GUILESS_MAIN(TestLineTransaction)
#include "tst_line_transaction.moc"
