// SPDX-License-Identifier: GPL-3.0-or-later
// orvelctl against the simulated bus and scripted lines on pseudo-terminals: each command's
// output and exit status, silence, corrupted and misaddressed answers, an echo, a missing or busy
// device, a device that hangs up, bad arguments, and poll's CSV and JSON lines read back.
#include <csv.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "line_filler.h"
#include "device_server.h"
#include "orvelctl_process.h"
#include "protocol.h"
#include "pty_pair.h"
#include "serial_port.h"
#include "com_map.h"

namespace {

// Answered requests are given ten minutes: a command that finishes at all took the answer the
// moment it was whole. Where silence is expected too, the wait is short but leaves a loaded
// machine ample time for the answers that do come.
const QString kNoRush = QStringLiteral("600000");
const QString kShort = QStringLiteral("200");

QString Block(const char* text) {
    FrameBuffer buf;
    const int length = FormatTypedCommand(buf, text);
    SealTypedCommand(buf, length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(buf), RequestBlockLength(length)).toHex(' ').toUpper());
}

// Parses CSV text with libcsv; every record as a list of fields.
QList<QStringList> ParseCsv(const QByteArray& text) {
    struct Sink {
        QList<QStringList> rows;
        QStringList row;
    } sink;
    csv_parser parser;
    csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI);
    const auto field = [](void* data, size_t size, void* self) {
        static_cast<Sink*>(self)->row << QString::fromUtf8(static_cast<const char*>(data), static_cast<qsizetype>(size));
    };
    const auto record = [](int, void* self) {
        auto* s = static_cast<Sink*>(self);
        s->rows << s->row;
        s->row.clear();
    };
    const size_t used = csv_parse(&parser, text.constData(), static_cast<size_t>(text.size()), field, record, &sink);
    const int finished = csv_fini(&parser, field, record, &sink);
    const int error = csv_error(&parser);
    csv_free(&parser);
    if (used != static_cast<size_t>(text.size()) || finished != 0 || error != CSV_SUCCESS)
        return {};
    return sink.rows;
}

// A line that hears its own transmitter: every request block comes back before the answer.
class EchoingLine {
public:
    explicit EchoingLine(std::vector<unsigned char> answer) : m_answer(std::move(answer)) {
        m_thread = std::thread([this] { Serve(); });
    }
    ~EchoingLine() {
        m_stop = true;
        m_thread.join();
    }
    EchoingLine(const EchoingLine&) = delete;
    EchoingLine& operator=(const EchoingLine&) = delete;
    [[nodiscard]] const std::string& Path() const { return m_pty.Path(); }

private:
    void Serve() {
        std::vector<unsigned char> pending;
        while (!m_stop) {
            pollfd watch{m_pty.Master(), POLLIN, 0};
            if (poll(&watch, 1, 20) <= 0)
                continue;
            unsigned char chunk[256];
            const ssize_t n = read(m_pty.Master(), chunk, sizeof chunk);
            if (n <= 0)
                continue;
            pending.insert(pending.end(), chunk, chunk + n);
            // A request block ends with fourteen 0xFF after 0x00.
            if (pending.size() >= POLL_BLOCK_LENGTH && pending.back() == 0xFF &&
                pending[pending.size() - REQUEST_TRAILER] == 0x00) {
                std::vector<unsigned char> reply = pending;
                reply.insert(reply.end(), m_answer.begin(), m_answer.end());
                [[maybe_unused]] const ssize_t w = write(m_pty.Master(), reply.data(), reply.size());
                pending.clear();
            }
        }
    }

    PtyPair m_pty;
    std::vector<unsigned char> m_answer;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::vector<unsigned char> Bytes(std::initializer_list<int> values) {
    std::vector<unsigned char> bytes;
    for (const int v : values)
        bytes.push_back(static_cast<unsigned char>(v));
    return bytes;
}

} // namespace

class TestOrvelctl : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { m_bus = StartTestBus(); }
    void cleanupTestCase() { m_bus.reset(); }

    void commands_data();
    void commands();
    void writeChangesTheController();
    void sendExplainsRejection();
    void badArguments_data();
    void badArguments();
    void helpAndVersion();
    void scanKeepsWhatItPrintedOnCtrlC();
    void scanOfANoisyBus_data();
    void scanOfANoisyBus();
    void sweepFindsTheLineSpeed_data();
    void sweepFindsTheLineSpeed();
    void portFailures();
    void timeoutCountsToTheFirstByte();
    void echoIsSkipped();
    void pollCsvReadsBack();
    void pollJsonLines();
    void pollEndsOnCtrlC();
    void deviceHangsUpWhilePolling();
    void requestThatNeverLeaves();

private:
    QStringList OnBus(const QString& timeout, const QStringList& args) const {
        return QStringList{"--device", QString::fromStdString(m_bus->DevicePath()), "--timeout", timeout} + args;
    }

    std::unique_ptr<SimServer> m_bus;
};

void TestOrvelctl::commands_data() {
    QTest::addColumn<QString>("timeout");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out"); // exact
    QTest::addColumn<QString>("err"); // a regular expression that stderr must match

    QTest::newRow("read pv") << kNoRush << QStringList{"read", "01", "pv"} << 0 << "-12.3\n" << "^$";
    QTest::newRow("read sv learns decimals") << kNoRush << QStringList{"read", "1", "sv"} << 0 << "25.0\n" << "^$";
    QTest::newRow("read without decimals") << kNoRush << QStringList{"read", "03", "sv"} << 0 << "200\n" << "^$";
    // A pseudo-terminal has no RS485 mode: the refusal is named and the read goes on with RTS keying.
    QTest::newRow("read with --rs485 refused") << kNoRush << QStringList{"read", "01", "pv", "--rs485"} << 0 << "-12.3\n"
                                               << "^orvelctl: \\S+ refuses kernel RS485 mode .*\\n$";
    QTest::newRow("read split answer") << kNoRush << QStringList{"read", "11", "sv"} << 0 << "45.67\n" << "^$";
    QTest::newRow("read silent") << kShort << QStringList{"read", "05", "pv"} << 1 << "" << "05 PV: no answer: 0 bytes";
    QTest::newRow("read sv of silent") << kShort << QStringList{"read", "05", "sv"} << 1 << "" << "05 PV .*no answer";
    QTest::newRow("read corrupted") << kNoRush << QStringList{"read", "07", "pv"} << 4 << ""
                                     << "07 PV: rejected: block check [0-9A-F]{2}, expected [0-9A-F]{2}\n";
    QTest::newRow("read misaddressed") << kNoRush << QStringList{"read", "09", "pv"} << 4 << ""
                                       << "09 PV: rejected: answer from \\d\\d, asked 09";
    // The console would show -333.3; a script must never get a fault text as a number.
    QTest::newRow("read fault text") << kNoRush << QStringList{"read", "13", "pv"} << 4 << ""
                                     << "13 PV: rejected: value byte 9 '-' is no digit\n";
    QTest::newRow("read nobody") << kShort << QStringList{"read", "42", "pv"} << 1 << "" << "42 PV: no answer";

    // 07 and 09 answer, but never so that it passes: the scan cannot be trusted to be complete.
    QTest::newRow("scan") << kShort << QStringList{"scan", "--from", "1", "--to", "10"} << 4
                          << "01 -12.3 25.0\n03 150 200\n"
                          << "07 PV: rejected.*\n.*09 PV: rejected: answer from.*\n"
                             "orvelctl: 07, 09 answered, but every answer was rejected \\(3 tries each\\)\n$";
    QTest::newRow("scan nobody") << kShort << QStringList{"scan", "--from", "40", "--to", "45"} << 1 << ""
                                 << "^orvelctl: no controller answered at 9600 8N1; scan --sweep tries every speed "
                                    "and framing\n$";
    QTest::newRow("scan only rejects") << kShort << QStringList{"scan", "--from", "7", "--to", "7"} << 4 << ""
                                       << "07 PV: rejected";

    QTest::newRow("write out of range") << kNoRush << QStringList{"write", "03", "sv", "10000"} << 2 << ""
                                        << "does not fit four digits at 0 decimals";
    QTest::newRow("write too many decimals") << kNoRush << QStringList{"write", "01", "sv", "30.05"} << 2 << ""
                                             << "more decimals than the controller's 1";
    QTest::newRow("write silent") << kShort << QStringList{"write", "05", "sv", "1"} << 1 << "" << "no answer";
    QTest::newRow("write corrupted") << kNoRush << QStringList{"write", "07", "sv", "1.0"} << 4 << "" << "rejected";

    const QString pv01 = Block("01RXP0");
    QTest::newRow("send accepted") << kNoRush << QStringList{"send", "01RXP0"} << 0
                                   << "request  " + pv01 + "\nanswer   06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C\n"
                                      "verdict  accepted: 01 PV -12.3\n"
                                   << "^$";
    QTest::newRow("send fault text") << kNoRush << QStringList{"send", "13RXP0"} << 4
                                     << "request  " + Block("13RXP0") +
                                            "\nanswer   06 02 31 33 52 44 50 30 20 2D 2D 2D 2D 31 03 62\n"
                                            "verdict  rejected: value byte 9 '-' is no digit\n"
                                     << "^$";
    QTest::newRow("send silent") << kShort << QStringList{"send", "05RXP0"} << 1
                                 << "request  " + Block("05RXP0") + "\nanswer   \nverdict  no answer: 0 bytes\n" << "^$";
    QTest::newRow("send not a command") << kShort << QStringList{"send", "01rxp0"} << 2 << "" << "no command";
    // As shell users write them: items in any case, a command's words without quotes, address
    // lists with ranges, scan's formats, and the frames on stderr with -v.
    QTest::newRow("read item in capitals") << kNoRush << QStringList{"read", "01", "PV"} << 0 << "-12.3\n" << "^$";
    QTest::newRow("send joins its words") << kNoRush << QStringList{"send", "03WXS0", "0200"} << 0
                                          << "request  " + Block("03WXS0 0200") +
                                                 "\nanswer   06 02 30 33 57 44 53 30 20 30 32 30 30 03 56\n"
                                                 "verdict  accepted: 03 SV 200 (scaled with 0 decimals)\n"
                                          << "^$";
    // An SV answer carries no decimal count: send asks the controller's PV for it first, or is told
    // it, and says when neither gave one (09's PV answer names another address).
    QTest::newRow("send SV at its PV's count") << kNoRush << QStringList{"send", "01RXS0"} << 0
                                               << "request  " + Block("01RXS0") +
                                                      "\nanswer   06 02 30 31 52 44 53 30 20 30 32 35 30 30 03 64\n"
                                                      "verdict  accepted: 01 SV 25.0 (scaled with 1 decimal)\n"
                                               << "^$";
    QTest::newRow("send write at its PV's count") << kNoRush << QStringList{"send", "01WXS0", "0250"} << 0
                                                  << "request  " + Block("01WXS0 0250") + "\nanswer   06 02 30 31 57 44 53 30 20 30 32 35 30 03 51\n"
                                                         "verdict  accepted: 01 SV 25.0 (scaled with 1 decimal)\n"
                                                  << "^$";
    QTest::newRow("send with the count given") << kNoRush << QStringList{"send", "--decimals", "2", "03RXS0"} << 0
                                               << "request  " + Block("03RXS0") + "\nanswer   06 02 30 33 52 44 53 30 20 30 32 30 30 30 03 63\n"
                                                      "verdict  accepted: 03 SV 2.00 (scaled with 2 decimals)\n"
                                               << "^$";
    QTest::newRow("send with the count unknown") << kNoRush << QStringList{"send", "09RXS0"} << 0
                                                 << "request  " + Block("09RXS0") +
                                                        "\nanswer   06 02 31 33 52 44 53 30 20 30 30 32 30 30 03 62\n"
                                                        "verdict  accepted: 13 SV 20 (scaled with 0 decimals, its count "
                                                        "unknown: its PV answer was rejected; --decimals gives it)\n"
                                                 << "^$";
    QTest::newRow("scan list with a backward range") << kShort << QStringList{"scan", "1-3,11,2:1"} << 2 << "" << "backwards";
    QTest::newRow("scan list in its order") << kShort << QStringList{"scan", "11,1:3,1"} << 0
                                            << "11 12.34 45.67\n01 -12.3 25.0\n03 150 200\n" << "^$";
    QTest::newRow("scan csv") << kShort << QStringList{"scan", "1-5", "--format", "csv"} << 0
                              << "address,pv,sv\n01,-12.3,25.0\n03,150,200\n" << "^$";
    QTest::newRow("scan jsonl") << kShort << QStringList{"scan", "03,11", "--format", "JSONL"} << 0
                                << "{\"address\":3,\"pv\":150,\"sv\":200,\"decimals\":0}\n"
                                   "{\"address\":11,\"pv\":12.34,\"sv\":45.67,\"decimals\":2}\n"
                                << "^$";
    const QString time = QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d");
    QTest::newRow("verbose trace") << kNoRush << QStringList{"-v", "read", "01", "pv"} << 0 << "-12.3\n"
                                   << "^" + time + " > " + QRegularExpression::escape(pv01) + "\n" + time +
                                          " < 06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C\n$";
    QTest::newRow("verbose silence") << kShort << QStringList{"--verbose", "read", "05", "pv"} << 1 << ""
                                     << "^" + time + " > .*\n" + time + " < \\(nothing\\)\norvelctl: 05 PV: no answer";
    QTest::newRow("send too long") << kShort << QStringList{"send", "01RX" + QString(60, 'P')} << 2 << ""
                                   << "longer than 60";
}

void TestOrvelctl::commands() {
    QFETCH(QString, timeout);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const CtlResult r = RunCtl(OnBus(timeout, args));
    QVERIFY2(QRegularExpression(err).match(r.err).hasMatch(), qPrintable(r.err));
    QCOMPARE(r.out, out);
    QCOMPARE(r.status, status);
}

void TestOrvelctl::writeChangesTheController() {
    const CtlResult r = RunCtl(OnBus(kNoRush, {"write", "01", "sv", "-3.5"}));
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out, QStringLiteral("-3.5\n"));
    QCOMPARE(m_bus->Controller(1).sv, -3.5);
    // The frame sent: sign character and four digits at the controller's one decimal.
    const CtlResult sent = RunCtl(OnBus(kNoRush, {"send", "03WXS0 0300"}));
    QCOMPARE(sent.status, 0);
    QVERIFY2(sent.out.contains("request  " + Block("03WXS0 0300")), qPrintable(sent.out));
    QVERIFY2(sent.out.contains("verdict  accepted: 03 SV 300"), qPrintable(sent.out));
    QCOMPARE(m_bus->Controller(3).sv, 300.0);
    QCOMPARE(RunCtl(OnBus(kNoRush, {"write", "01", "sv", "25"})).out, QStringLiteral("25.0\n"));
    QCOMPARE(RunCtl(OnBus(kNoRush, {"write", "3", "sv", "200"})).status, 0);
}

void TestOrvelctl::sendExplainsRejection() {
    // 07 answers SV 2.5 at one decimal with a wrong block check; the check's bytes are drawn.
    const CtlResult r = RunCtl(OnBus(kNoRush, {"send", "07RXS0"}));
    QCOMPARE(r.status, 4);
    const QRegularExpression shown("^request  " + Block("07RXS0") +
                                   "\nanswer   06 02 30 37 52 44 53 30 20 30 30 32 35 30 03 ([0-9A-F]{2})\n"
                                   "verdict  rejected: block check ([0-9A-F]{2}), expected 62\n$");
    const QRegularExpressionMatch match = shown.match(r.out);
    QVERIFY2(match.hasMatch(), qPrintable(r.out));
    QCOMPARE(match.captured(1), match.captured(2));
}

void TestOrvelctl::badArguments_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("err");
    const QString dev = QStringLiteral("/dev/null");
    QTest::newRow("no command") << QStringList{"--demo"} << "no command given: scan, read, write, send or poll";
    QTest::newRow("unknown command") << QStringList{"--demo", "dance"} << "unknown command 'dance'\n";
    QTest::newRow("mistyped command") << QStringList{"sacn"} << "unknown command 'sacn'; did you mean 'scan'?";
    QTest::newRow("mistyped command after options") << QStringList{"--demo", "--speed", "19200", "raed", "1", "pv"}
                                                    << "unknown command 'raed'; did you mean 'read'?";
    QTest::newRow("no device") << QStringList{"read", "01", "pv"} << "--device PATH, or --demo";
    QTest::newRow("device and demo") << QStringList{"--demo", "--device", dev, "read", "1", "pv"} << "excludes";
    QTest::newRow("address 0") << QStringList{"--demo", "read", "0", "pv"} << "not in range";
    QTest::newRow("address 100") << QStringList{"--demo", "read", "100", "pv"} << "not in range";
    QTest::newRow("address not a number") << QStringList{"--demo", "read", "1a", "pv"} << "not a whole number";
    QTest::newRow("item") << QStringList{"--demo", "read", "01", "xv"} << "xv";
    QTest::newRow("write pv") << QStringList{"--demo", "write", "01", "pv", "3"} << "pv";
    QTest::newRow("parity") << QStringList{"--demo", "--parity", "mark", "scan"} << "mark";
    QTest::newRow("data bits") << QStringList{"--demo", "--data", "9", "scan"} << "9";
    QTest::newRow("timeout 0") << QStringList{"--demo", "--timeout", "0", "scan"} << "not in range";
    const QString speeds = "110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200, "
                           "128000, 256000";
    QTest::newRow("speed off the table") << QStringList{"--demo", "--speed", "12345", "scan"}
                                         << "12345 is not one of the controllers' speeds: " + speeds;
    // The kernel has 1800 and 230400; the controllers do not.
    QTest::newRow("a line's speed, not a controller's") << QStringList{"--demo", "--speed", "230400", "scan"}
                                                          << "230400 is not one of";
    QTest::newRow("scan range reversed") << QStringList{"--demo", "scan", "--from", "50", "--to", "10"} << "past --to";
    QTest::newRow("poll address list") << QStringList{"--demo", "poll", "1,x"} << "'x' is no address";
    QTest::newRow("poll range past 99") << QStringList{"--demo", "poll", "90-100"} << "'90-100' is no address";
    QTest::newRow("poll range backwards") << QStringList{"--demo", "poll", "5-1"} << "'5-1' runs backwards";
    QTest::newRow("scan list and --from") << QStringList{"--demo", "scan", "1-5", "--from", "2"} << "not both";
    QTest::newRow("scan format") << QStringList{"--demo", "scan", "--format", "xml"} << "xml";
    QTest::newRow("poll format") << QStringList{"--demo", "poll", "1", "--format", "xml"} << "xml";
    QTest::newRow("poll bus name") << QStringList{"--demo", "poll", "1", "--bus", "a/b"} << "topic level";
    QTest::newRow("mqtt port") << QStringList{"--demo", "poll", "1", "--mqtt", "localhost:70000"} << "port number";
    QTest::newRow("password alone") << QStringList{"--demo", "poll", "1", "--mqtt", "localhost", "-P", "x"}
                                    << "--pw needs --username";
    QTest::newRow("tls without ca") << QStringList{"--demo", "poll", "1", "--mqtt", "localhost", "--insecure"}
                                    << "--cafile";
}

void TestOrvelctl::badArguments() {
    QFETCH(QStringList, args);
    QFETCH(QString, err);
    const CtlResult r = RunCtl(args);
    QCOMPARE(r.status, 2);
    QVERIFY2(r.err.contains(err), qPrintable(r.err));
    QCOMPARE(r.out, QString());
    // Every line names the program, as in any shell tool's complaint.
    for (const QString& errLine : r.err.split('\n', Qt::SkipEmptyParts))
        QVERIFY2(errLine.startsWith("orvelctl: "), qPrintable(r.err));
}

void TestOrvelctl::helpAndVersion() {
    // Help and version are not errors; -V is the version on every program, -v the frame trace.
    for (const char* flag : {"--version", "-V"}) {
        const CtlResult version = RunCtl({flag});
        QCOMPARE(version.status, 0);
        QCOMPARE(version.out, QStringLiteral("orvelctl " ORVEL_VERSION "\n"));
    }
    const CtlResult main = RunCtl({"--help"});
    QCOMPARE(main.status, 0);
    QVERIFY2(main.out.contains("-v,--verbose") && main.out.contains("--device PATH"), qPrintable(main.out));
    for (const char* command : {"scan", "read", "write", "send", "poll"}) {
        const CtlResult help = RunCtl({command, "--help"});
        QCOMPARE(help.status, 0);
        QVERIFY(help.out.contains("Exit status"));
        // None of the option library's own notation: types, ranges, exclusions, REQUIRED.
        static const QRegularExpression notation(
            QStringLiteral("(--?[\\w-]+|\\b[A-Z]+) (INT|UINT|TEXT|FLOAT)\\b|\\b(REQUIRED|Excludes|Needs)\\b|in \\[|:\\{"));
        QVERIFY2(!notation.match(help.out).hasMatch(), qPrintable(help.out));
    }
    const CtlResult poll = RunCtl({"poll", "--help"});
    QVERIFY2(poll.out.contains("--count N") && poll.out.contains("until stopped"), qPrintable(poll.out));
}

void TestOrvelctl::scanKeepsWhatItPrintedOnCtrlC() {
    // 05 is silent: the scan waits there for ten minutes after printing 01 and 03.
    auto process = StartCtl(OnBus(kNoRush, {"scan", "1,3,5"}));
    QString out;
    QVERIFY(WaitForLines(*process, 2, &out));
    Signal(*process, SIGINT);
    QVERIFY(process->waitForFinished(10000));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 130);
    out += QString::fromUtf8(process->readAllStandardOutput());
    QCOMPARE(out, QStringLiteral("01 -12.3 25.0\n03 150 200\n"));
}

void TestOrvelctl::scanOfANoisyBus_data() {
    QTest::addColumn<quint64>("seed");
    QTest::addColumn<QString>("listed"); // addresses and SVs, "-" for an SV that was not read
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("err");    // a regular expression that stderr must match

    // Three in ten answers of the default bus (01, 03, 05, 12) carry a wrong block check. The
    // simulator's draws follow from the seed, so each row is one fixed run of corruptions.
    QTest::newRow("seed 1") << quint64(1) << "01 25.0 03 200 05 36.60 12 -5.0" << 0 << "^$";
    QTest::newRow("seed 2: an SV rejected three times") << quint64(2) << "01 25.0 03 - 05 36.60 12 -5.0" << 0
                                                       << "^orvelctl: 03 SV: rejected: block check";
    QTest::newRow("seed 3") << quint64(3) << "01 25.0 03 200 05 36.60 12 -5.0" << 0 << "^$";
    QTest::newRow("seed 4") << quint64(4) << "01 25.0 03 - 05 36.60 12 -5.0" << 0 << "03 SV: rejected";
    // One controller in 37 sends three corrupt answers running (0.3 to the third): it is named, and
    // the scan does not pass for complete.
    QTest::newRow("seed 5: three PV answers rejected") << quint64(5) << "01 25.0 05 36.60 12 -5.0" << 4
                                                       << "^orvelctl: 03 PV: rejected: block check [0-9A-F]{2}, "
                                                          "expected [0-9A-F]{2}\norvelctl: 03 answered, but every answer "
                                                          "was rejected \\(3 tries each\\)\n$";
}

void TestOrvelctl::scanOfANoisyBus() {
    QFETCH(quint64, seed);
    QFETCH(QString, listed);
    QFETCH(int, status);
    QFETCH(QString, err);
    SimOptions options;
    options.pvMoves = false;
    options.seed = seed;
    options.busFaults.badBcc = 0.3;
    SimServer noisy(options);
    std::string error;
    QVERIFY2(noisy.Start(&error), error.c_str());
    const CtlResult r =
        RunCtl({"--device", QString::fromStdString(noisy.DevicePath()), "--timeout", kNoRush, "scan", "1,3,5,12"});
    QStringList rows;
    for (const QString& row : r.out.split('\n', Qt::SkipEmptyParts)) {
        const QStringList fields = row.split(' ');
        QCOMPARE(fields.size(), 3);
        rows << fields[0] + " " + fields[2];
    }
    QCOMPARE(rows.join(' '), listed);
    QVERIFY2(QRegularExpression(err).match(r.err).hasMatch(), qPrintable(r.err));
    QCOMPARE(r.status, status);
}

void TestOrvelctl::sweepFindsTheLineSpeed_data() {
    QTest::addColumn<bool>("throughServer");
    QTest::newRow("pseudo-terminal") << false;
    // Each setting is a connection of its own, whose speed RFC 2217 hands to the server's line.
    QTest::newRow("RFC 2217 through ser2net") << true;
}

// Controllers set to 19200 bit/s hear nothing at any other speed: only 19200 is printed, with each
// framing, as a pseudo-terminal carries no parity or data bits.
void TestOrvelctl::sweepFindsTheLineSpeed() {
    QFETCH(bool, throughServer);
    SimOptions options;
    options.controllers = {{2, 20.5, 30.0, 1}, {7, -3.25, 10.5, 2}};
    options.pvMoves = false;
    options.strictLine = true;
    options.speed = 19200;
    SimServer strict(options);
    std::string error;
    QVERIFY2(strict.Start(&error), error.c_str());
    DeviceServer server(strict.DevicePath());
    QVERIFY2(!throughServer || server.Start(&error), error.c_str());
    const QString device = QString::fromStdString(throughServer ? server.TelnetName() : strict.DevicePath());
    // One address: every speed's wire time is waited out, about 50 s in all, most at 110 bit/s.
    const CtlResult r = RunCtl({"--device", device, "scan", "--sweep", "7"}, 240000);
    QCOMPARE(r.err, QString());
    QCOMPARE(r.out, QStringLiteral("19200 8N1 07\n19200 8E1 07\n19200 8O1 07\n19200 8N2 07\n19200 7E1 07\n"
                                   "19200 7O1 07\n"));
    QCOMPARE(r.status, 0);
}

// On a line with real byte timing a request takes its wire time before the controller even starts
// answering (24 bytes at 4800 bit/s: 50 ms), then the answer its own. A timeout shorter than all
// of that still finds every controller: it counts to the answer's first byte only.
void TestOrvelctl::timeoutCountsToTheFirstByte() {
    SimOptions options;
    options.controllers = {{2, 20.5, 30.0, 1}, {5, 150, 200, 0}, {7, -3.25, 10.5, 2}};
    options.pvMoves = false;
    // At 4800 a whole answer takes 38 ms after the request, past the 30 ms timeout, while its first
    // byte comes at 5 ms: room for a simulator thread kept waiting on a busy machine.
    options.pace = true;
    options.speed = 4800;
    options.turnaroundMs = 5;
    SimServer paced(options);
    std::string error;
    QVERIFY2(paced.Start(&error), error.c_str());
    // A scan counts only when no request cut in on an answer: a simulator thread kept from running
    // for longer than that room loses an answer that orvelctl is right to give up on. Giving up on
    // answers that are merely long, the fault this looks for, cuts in on them in every scan.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const uint64_t cutsBefore = paced.AnswersCutIn();
        const CtlResult r = RunCtl({"--device", QString::fromStdString(paced.DevicePath()), "--speed", "4800",
                                    "--timeout", "30", "scan", "--from", "1", "--to", "9"});
        if (paced.AnswersCutIn() != cutsBefore) {
            qInfo("scan %d not counted: a request cut in on an answer", attempt);
            continue;
        }
        QCOMPARE(r.status, 0);
        QCOMPARE(r.out, QString("02 20.5 30.0\n05 150 200\n07 -3.25 10.50\n"));
        QVERIFY2(!r.err.contains("answer from"), qPrintable(r.err)); // no late answer taken for the next address's
        return;
    }
    QFAIL("in every scan a request cut in on an answer: orvelctl gave up on answers in time, or the simulator was "
          "kept from answering in time");
}

void TestOrvelctl::portFailures() {
    const CtlResult missing = RunCtl({"--device", "/dev/no-such-tty", "read", "01", "pv"});
    QCOMPARE(missing.status, 3);
    QVERIFY2(missing.err.contains("No such device: /dev/no-such-tty"), qPrintable(missing.err));

    const CtlResult notSerial = RunCtl({"--device", "/dev/null", "scan"});
    QCOMPARE(notSerial.status, 3);
    QVERIFY2(notSerial.err.contains("/dev/null"), qPrintable(notSerial.err));

    // Held by another program: the port is opened exclusively, so this one is turned away.
    PtyPair pty;
    SetComDevicePath(2, pty.Path());
    CSerialPort holder;
    QVERIFY(holder.Open(2, 9600, 8, 0, 0) != nullptr);
    const CtlResult busy = RunCtl({"--device", QString::fromStdString(pty.Path()), "read", "01", "pv"});
    QCOMPARE(busy.status, 3);
    QVERIFY2(busy.err.contains("busy"), qPrintable(busy.err));
}

void TestOrvelctl::echoIsSkipped() {
    // PV of 01, -12.3 at one decimal, after the request heard back in full.
    EchoingLine line(Bytes({0x06, 0x02, 0x30, 0x31, 0x52, 0x44, 0x50, 0x30, 0x2D, 0x30, 0x31, 0x32, 0x33, 0x31, 0x03, 0x6C}));
    const QString device = QString::fromStdString(line.Path());
    const CtlResult read = RunCtl({"--device", device, "--timeout", kNoRush, "read", "01", "pv"});
    QCOMPARE(read.status, 0);
    QCOMPARE(read.out, QStringLiteral("-12.3\n"));

    const CtlResult sent = RunCtl({"--device", device, "--timeout", kNoRush, "send", "01RXP0"});
    QCOMPARE(sent.status, 0);
    QVERIFY2(sent.out.contains("echo     " + Block("01RXP0") + "\n"), qPrintable(sent.out));
    QVERIFY2(sent.out.contains("verdict  accepted: 01 PV -12.3; echo 24 bytes"), qPrintable(sent.out));
}

void TestOrvelctl::pollCsvReadsBack() {
    const CtlResult r = RunCtl(OnBus(kShort, {"poll", "1,05,7,1", "--count", "2", "--interval", "0", "--format", "csv"}));
    QCOMPARE(r.status, 4); // a rejected answer (07) outranks the silent 05
    const QList<QStringList> rows = ParseCsv(r.out.toUtf8());
    QCOMPARE(rows.size(), 1 + 2 * 3 * 2); // an address given twice is polled once
    QCOMPARE(rows[0], (QStringList{"time", "address", "item", "value", "verdict", "detail"}));
    const QRegularExpression iso(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)");
    const QStringList expected[] = {
        {"01", "pv", "-12.3", "accepted"}, {"01", "sv", "25.0", "accepted"},  {"05", "pv", "", "no answer"},
        {"05", "sv", "", "no answer"},     {"07", "pv", "", "rejected"},      {"07", "sv", "", "rejected"},
        {"11", "pv", "12.34", "accepted"}, {"11", "sv", "45.67", "accepted"},
    };
    for (int i = 1; i < rows.size(); ++i) {
        const QStringList& row = rows[i];
        QCOMPARE(row.size(), 6);
        QVERIFY2(iso.match(row[0]).hasMatch(), qPrintable(row[0]));
        QCOMPARE(row.mid(1, 4), expected[(i - 1) % 6]);
    }
    QCOMPARE(rows[3][5], QStringLiteral("0 bytes"));
}

void TestOrvelctl::pollJsonLines() {
    const CtlResult r = RunCtl(OnBus(kShort, {"poll", "01,03", "--count", "1", "--format", "jsonl"}));
    QVERIFY2(r.status == 0, qPrintable(r.out));
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    const auto pv = nlohmann::json::parse(lines[0].toStdString());
    QCOMPARE(pv["address"].get<int>(), 1);
    QCOMPARE(pv["item"].get<std::string>(), std::string("pv"));
    QCOMPARE(pv["value"].get<double>(), -12.3);
    QCOMPARE(pv["decimals"].get<int>(), 1);
    QCOMPARE(pv["verdict"].get<std::string>(), std::string("accepted"));
    const auto sv3 = nlohmann::json::parse(lines[3].toStdString());
    QVERIFY(sv3["value"].is_number_integer());
    QCOMPARE(sv3["value"].get<int>(), 200);
}

void TestOrvelctl::pollEndsOnCtrlC() {
    auto process = StartCtl(OnBus(kShort, {"poll", "01", "--interval", "100000", "--format", "csv"}));
    QString out;
    QVERIFY(WaitForLines(*process, 3, &out)); // header, PV, SV; then a long pause before the next round
    Signal(*process, SIGINT);
    QVERIFY(process->waitForFinished(10000));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 0);
    // The port was given back: it opens again at once.
    QCOMPARE(RunCtl(OnBus(kNoRush, {"read", "01", "pv"})).status, 0);
}

void TestOrvelctl::deviceHangsUpWhilePolling() {
    std::optional<PtyPair> line(std::in_place);
    auto process = StartCtl({"--device", QString::fromStdString(line->Path()), "--timeout", "20", "poll", "01",
                             "--interval", "10", "--format", "csv"});
    QString out;
    QVERIFY(WaitForLines(*process, 2, &out)); // nobody answers on this line, but polling runs
    line.reset();                             // the far end goes, as a pulled USB adapter does
    QVERIFY(process->waitForFinished(10000));
    QCOMPARE(process->exitCode(), 3);
    const QString err = QString::fromUtf8(process->readAllStandardError());
    QVERIFY2(err.contains("hung up"), qPrintable(err));
}

// The far end stops reading and the line fills (a wedged adapter): the request never leaves, which
// is the port's failure, not the controller's silence.
void TestOrvelctl::requestThatNeverLeaves() {
    PtyPair line;
    // Opened before orvelctl, whose exclusive open turns later opens away.
    const int filler = open(line.Path().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(filler >= 0);
    auto process = StartCtl({"--device", QString::fromStdString(line.Path()), "--timeout", "20", "poll", "01",
                             "--interval", "10", "--format", "csv"});
    QString out;
    // Open and polling (its open flushes what the line held): only now can the line be wedged.
    QVERIFY(WaitForLines(*process, 2, &out));
    QVERIFY(FillUntilFull(filler));
    QVERIFY(process->waitForFinished(20000));
    close(filler);
    QCOMPARE(process->exitCode(), 3);
    const QString err = QString::fromUtf8(process->readAllStandardError());
    QVERIFY2(err.contains(QString::fromStdString(line.Path()) + ": not sent: line full: "), qPrintable(err));
    QVERIFY2(!err.contains("hung up"), qPrintable(err));
}

QTEST_GUILESS_MAIN(TestOrvelctl)
#include "tst_orvelctl.moc"
