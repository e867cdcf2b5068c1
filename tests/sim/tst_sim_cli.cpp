// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-sim's command line, and the executable run the way a user runs it.
#include <signal.h>

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "protocol.h"
#include "sim_cli.h"
#include "sim_test_util.h"

namespace {

QString Faults(const SimFaults& f) {
    const SimFaults d;
    QStringList parts;
    // Integers come through here as doubles too. Exact comparison is enough, since an untouched
    // field holds the very value of the default. QString::arg prints up to six significant digits
    // without trailing zeros, so 1.0 appears as "1" in the expected texts. An option given its own
    // default value leaves no trace.
    const auto add = [&parts](const char* name, double value, double standard) {
        if (value != standard)
            parts << QString("%1=%2").arg(name).arg(value);
    };
    add("delay", f.delay, d.delay);
    add("silence", f.silence, d.silence);
    add("badBcc", f.badBcc, d.badBcc);
    add("garbage", f.garbage, d.garbage);
    add("split", f.split, d.split);
    add("flood", f.flood, d.flood);
    add("wrongAddress", f.wrongAddress, d.wrongAddress);
    add("delayMs", f.delayMs, d.delayMs);
    add("splitPauseMs", f.splitPauseMs, d.splitPauseMs);
    add("garbageBytes", f.garbageBytes, d.garbageBytes);
    add("floodBytes", f.floodBytes, d.floodBytes);
    if (f.echo)
        parts << "echo";
    // Shown in hex because the text may hold spaces and bytes that do not print.
    if (!f.valueText.empty())
        parts << "text=" + QByteArray::fromStdString(f.valueText).toHex(' ');
    return parts.join(' ');
}

// What differs from the defaults, in a fixed order; empty when nothing does.
QString Summary(const SimCommandLine& line) {
    const SimOptions& o = line.options;
    const SimOptions d;
    QStringList parts;
    // The form of std::equal used below takes both end iterators, so lists of different length
    // count as different even when one is the start of the other. Two lists in another order
    // differ as well.
    const auto same = [](const SimController& a, const SimController& b) {
        return a.address == b.address && a.pv == b.pv && a.sv == b.sv && a.decimals == b.decimals;
    };
    if (!std::equal(o.controllers.begin(), o.controllers.end(), d.controllers.begin(), d.controllers.end(),
                    same)) {
        QStringList controllers;
        // Address, PV, SV and decimals: 3 with 24.7, 25.0 and 1 becomes "3:24.7/25/1".
        for (const SimController& c : o.controllers)
            controllers << QString("%1:%2/%3/%4").arg(c.address).arg(c.pv).arg(c.sv).arg(c.decimals);
        parts << "controllers=" + controllers.join(',');
    }
    if (!Faults(o.busFaults).isEmpty())
        parts << "bus{" + Faults(o.busFaults) + "}";
    // These sets are also compared with the plain defaults, not with the bus-wide set. A fault
    // inherited from the bus therefore shows up again inside the controller's braces, which is how
    // the rows check the inheritance. An entry that differs in nothing would still print, as
    // "3{}".
    for (const auto& [address, faults] : o.controllerFaults)
        parts << QString("%1{%2}").arg(address).arg(Faults(faults));
    if (o.seed != d.seed)
        parts << QString("seed=%1").arg(o.seed);
    if (!o.pvMoves)
        parts << "static";
    if (!o.device.empty())
        parts << "device=" + QString::fromStdString(o.device);
    if (o.speed != d.speed)
        parts << QString("speed=%1").arg(o.speed);
    if (!o.symlink.empty())
        parts << "link=" + QString::fromStdString(o.symlink);
    if (o.pace)
        parts << "pace";
    if (o.strictLine)
        parts << "strict-line";
    if (line.verbose)
        parts << "verbose";
    if (line.help)
        parts << "help";
    if (line.version)
        parts << "version";
    return parts.join(' ');
}

// Turns a row's list into what ParseSimCommandLine takes: the arguments alone, with no program
// name in front.
std::vector<std::string> Args(const QStringList& list) {
    std::vector<std::string> args;
    for (const QString& arg : list)
        args.push_back(arg.toStdString());
    return args;
}

} // namespace

// Qt Test runs the private slots in the order declared and calls a test once for each row of the
// slot with the same name plus _data. The parse tests call the parser within this process;
// runAsUser and exitStatus start the built executable and see just its streams, exit code and
// link.
class TestSimCli : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void parseRefuses_data();
    void parseRefuses();
    void runAsUser_data();
    void runAsUser();
    void exitStatus_data();
    void exitStatus();
};

// Each row pairs a command line with the Summary it must produce. As Summary lists differences
// from the defaults, a row also checks that the other options it knows stayed untouched. A new
// option needs a line in Summary, or a row here cannot see it.
void TestSimCli::parse_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("summary");

    QTest::newRow("nothing: the default bus") << QStringList{} << "";
    QTest::newRow("one controller replaces the defaults")
        << QStringList{"--controller", "3:pv=24.7,sv=25.0,dec=1"} << "controllers=3:24.7/25/1";
    // With only SV given, PV takes the same value, hence -5/-5. "08" must be read as decimal 8,
    // where octal reading would fail. A bare address gets 0 for both values and one decimal.
    QTest::newRow("controller defaults, = form, leading zero")
        << QStringList{"--controller=7:sv=-5", "--controller", "08"} << "controllers=7:-5/-5/1,8:0/0/1";
    // The fault for 3 comes before both the bus-wide silence and the controller itself. The parser
    // can merge the sets and look for the address only once it has read all the arguments.
    // Controller 3 ends up with its own garbage=1 plus the bus's silence, delay time and flood
    // size.
    QTest::newRow("a controller's faults build on the bus-wide ones, wherever given")
        << QStringList{"--fault", "3:garbage=1", "--fault", "silence=0.25",    "--controller",
                       "3",       "--delay-ms",  "50",      "--flood-bytes=10"}
        << "controllers=3:0/0/1 bus{silence=0.25 delayMs=50 floodBytes=10} "
           "3{silence=0.25 garbage=1 delayMs=50 floodBytes=10}";
    // The seven probabilities differ from one another, so a value stored in the wrong field
    // changes the summary. A split pause of 0 is accepted, unlike a flood of 0 bytes.
    QTest::newRow("every fault name") << QStringList{"--fault",     "delay=0.1",       "--fault",
                                                     "silence=0.2", "--fault",         "bad-bcc=0.3",
                                                     "--fault",     "garbage=0.4",     "--fault",
                                                     "split=0.5",   "--fault",         "flood=0.6",
                                                     "--fault",     "wrong-address=1", "--split-pause-ms",
                                                     "0",           "--garbage-bytes", "3"}
                                      << "bus{delay=0.1 silence=0.2 badBcc=0.3 garbage=0.4 split=0.5 "
                                         "flood=0.6 wrongAddress=1 splitPauseMs=0 "
                                         "garbageBytes=3}";
    QTest::newRow("echo, for the whole line")
        << QStringList{"--fault", "echo", "--fault=3:silence=1"} << "bus{echo} 3{silence=1 echo}";
    QTest::newRow("value text, with a byte by its code")
        << QStringList{"--controller", "3", "--value-text", "3= \\xFF\\xff--\\\\", "--fault", "3:delay=1"}
        << "controllers=3:0/0/1 3{delay=1 text=20 ff ff 2d 2d 5c}";
    QTest::newRow("line and run options")
        << QStringList{"--static", "--seed", "42",     "--device", "/dev/ttyUSB0",
                       "--speed",  "19200",  "--link", "/tmp/bus", "--verbose"}
        << "seed=42 static device=/dev/ttyUSB0 speed=19200 link=/tmp/bus verbose";
    QTest::newRow("a pseudo-terminal held to a speed")
        << QStringList{"--strict-line", "--speed", "19200"} << "speed=19200 strict-line";
    QTest::newRow("help") << QStringList{"-h"} << "help";
    QTest::newRow("version") << QStringList{"--version"} << "version";
    QTest::newRow("-V") << QStringList{"-V"} << "version";
}

void TestSimCli::parse() {
    QFETCH(QStringList, args);
    QFETCH(QString, summary);
    SimCommandLine line;
    std::string error;
    QVERIFY2(ParseSimCommandLine(Args(args), &line, &error), error.c_str());
    QCOMPARE(Summary(line), summary);
}

// The message is a fragment that the error must contain, so the wording around it may change
// without breaking a row.
void TestSimCli::parseRefuses_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown option") << QStringList{"--bogus"} << "unknown option --bogus";
    QTest::newRow("stray argument") << QStringList{"stray"} << "unexpected argument stray";
    QTest::newRow("value missing at the end") << QStringList{"--seed"} << "--seed needs a value";
    QTest::newRow("value given to a flag") << QStringList{"--static=1"} << "--static takes no value";
    // A value that starts with a dash is still taken as the option's value: the complaint is about
    // the number, not about an unknown option -1.
    QTest::newRow("negative seed") << QStringList{"--seed", "-1"} << "--seed -1: expected a number";
    QTest::newRow("seed with trailing text")
        << QStringList{"--seed", "12x"} << "--seed 12x: expected a number";
    QTest::newRow("address 100") << QStringList{"--controller", "100"} << "address 1 to 99";
    QTest::newRow("address 0") << QStringList{"--controller", "0:pv=1"} << "address 1 to 99";
    QTest::newRow("PV not a number") << QStringList{"--controller", "3:pv=abc"} << "'pv=abc'";
    QTest::newRow("decimals 10") << QStringList{"--controller", "3:dec=10"} << "'dec=10'";
    QTest::newRow("key twice") << QStringList{"--controller", "3:pv=1,pv=2"} << "'pv=2'";
    QTest::newRow("unknown key") << QStringList{"--controller", "3:temp=1"} << "'temp=1'";
    // Duplicates are found by number, not by spelling: "3" and "03" are the same address.
    QTest::newRow("address twice") << QStringList{"--controller", "3", "--controller", "03"} << "given twice";
    // One decimal turns 1000 into 10000, five digits on the wire; 999.9 would become 9999 and fit.
    QTest::newRow("value too wide") << QStringList{"--controller", "3:pv=1000,dec=1"} << "four digits";
    // 1e300 is a valid double that no integer type can hold. The range has to be checked before
    // any conversion to an integer, which would be undefined behaviour in C++.
    QTest::newRow("value beyond any integer") << QStringList{"--controller", "3:sv=1e300"} << "four digits";
    QTest::newRow("probability above 1")
        << QStringList{"--fault", "silence=1.5"} << "probability from 0 to 1";
    QTest::newRow("probability missing") << QStringList{"--fault", "silence"} << "probability from 0 to 1";
    QTest::newRow("unknown fault") << QStringList{"--fault", "noise=0.5"} << "'noise' is no fault";
    QTest::newRow("echo of one controller")
        << QStringList{"--fault", "3:echo"} << "echo is a fault of the whole line";
    QTest::newRow("echo with a probability")
        << QStringList{"--fault", "echo=0.5"} << "echo is a fault of the whole line";
    QTest::newRow("fault for a missing controller")
        << QStringList{"--fault", "7:silence=0.5"} << "no controller has address 7";
    // Blank, five digits and a slash make seven bytes, one more than allowed.
    QTest::newRow("value text too long") << QStringList{"--controller", "3", "--value-text", "3= 12345/"}
                                         << "the text has 1 to 6 bytes";
    QTest::newRow("value text empty") << QStringList{"--controller", "3", "--value-text", "3="}
                                      << "the text has 1 to 6 bytes";
    QTest::newRow("value text without address") << QStringList{"--value-text", "----"} << "not ADDR=TEXT";
    QTest::newRow("value text, escape cut short") << QStringList{"--controller", "3", "--value-text", "3=\\xF"}
                                                  << "a backslash starts";
    QTest::newRow("value text for a missing controller") << QStringList{"--value-text", "44=----"}
                                                         << "no controller has address 44";
    QTest::newRow("speed without a device") << QStringList{"--speed", "9600"} << "--speed needs --device";
    QTest::newRow("strict line without a speed") << QStringList{"--strict-line"} << "--strict-line needs --speed";
    QTest::newRow("strict line on a device")
        << QStringList{"--strict-line", "--device", "/dev/ttyS0", "--speed", "19200"}
        << "--strict-line is for a pseudo-terminal";
    QTest::newRow("speed the line cannot take")
        << QStringList{"--device", "/dev/ttyS0", "--speed", "14400"} << "--speed 14400: expected one of";
    QTest::newRow("delay too long") << QStringList{"--delay-ms", "70000"} << "from 0 to 60000";
    QTest::newRow("no flood") << QStringList{"--flood-bytes", "0"} << "from 1 to 65536";
    QTest::newRow("empty link") << QStringList{"--link="} << "--link : expected a path";
}

void TestSimCli::parseRefuses() {
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    SimCommandLine line;
    std::string error;
    QVERIFY(!ParseSimCommandLine(Args(args), &line, &error));
    QVERIFY2(QString::fromStdString(error).contains(message), error.c_str());
}

void TestSimCli::runAsUser_data() {
    QTest::addColumn<int>("stopSignal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// Follows one run from start to stop: the device path on standard output, the link, one answered
// poll, a stop by signal, then the exit code, the removed link and the log.
void TestSimCli::runAsUser() {
    QFETCH(int, stopSignal);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath("bus");

    QProcess sim;
    sim.start(ORVEL_SIM_EXE,
              {"--link", link, "--static", "--controller", "7:pv=24.7,sv=25.0,dec=1", "--verbose"});
    QVERIFY(sim.waitForStarted());
    // Waits for a complete line while the event loop runs, so that a path arriving in pieces is
    // not cut. The link is checked right after it, so the simulator must have made the link by the
    // time it prints the path.
    QTRY_VERIFY_WITH_TIMEOUT(sim.canReadLine(), 5000);
    const QString path = QString::fromLocal8Bit(sim.readLine()).trimmed();
    QVERIFY2(path.startsWith("/dev/pts/"), qPrintable(path));
    QCOMPARE(QFileInfo(link).symLinkTarget(), path);

    {
        LineEnd line(link.toStdString());
        QVERIFY(line.IsOpen());
        QVERIFY(line.WriteAll(PollBlock(7, false)));
        // A read answer has 16 bytes. On a timeout fewer come back, and the decoding below then
        // fails the test.
        const Bytes answer = line.ReadAtLeast(16, std::chrono::seconds(5));
        Reading reading;
        QCOMPARE(DecodeAnswer(answer.data(), static_cast<int>(answer.size()), &reading),
                 AnswerOutcome::Accepted);
        QCOMPARE(reading.nAddress, 7);
        QCOMPARE(reading.fValue, 24.7f);
    }

    QVERIFY(sim.processId() > 0); // kill(0, ...) would reach this test's whole process group
    // Sent with kill because QProcess::terminate can send SIGTERM but not SIGINT. A process that
    // left the signal to its default action would be reported as CrashExit, so NormalExit with
    // code 0 shows that it was handled.
    QCOMPARE(kill(static_cast<pid_t>(sim.processId()), stopSignal), 0);
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    // isSymLink is also true for a link whose target is gone, so a link left behind is noticed
    // although the device no longer exists.
    QVERIFY(!QFileInfo(link).isSymLink());
    const QString log = QString::fromLocal8Bit(sim.readAllStandardError());
    // Between 02 and 03 the answer reads "07RDP0 02471": the digits 0247, then 1 for one decimal,
    // which is 24.7. The last byte, 66, is the XOR of the fifteen before it, the leading 06
    // included.
    QVERIFY2(log.contains("07RXP0 -> 06 02 30 37 52 44 50 30 20 30 32 34 37 31 03 66"), qPrintable(log));
}

// The rows fix three exit codes: 0 for help and version, 2 for a command line that is refused, 1
// for a device that cannot be opened.
void TestSimCli::exitStatus_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("onStderr");
    QTest::addColumn<QString>("text");

    QTest::newRow("help") << QStringList{"--help"} << 0 << false << "--fault ADDR:NAME=PROB";
    QTest::newRow("version") << QStringList{"--version"} << 0 << false << "orvel-sim " ORVEL_VERSION "\n";
    QTest::newRow("-V") << QStringList{"-V"} << 0 << false << "orvel-sim " ORVEL_VERSION "\n";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << true
                                    << "orvel-sim: unknown option --bogus\nTry 'orvel-sim --help'.";
    QTest::newRow("bad value") << QStringList{"--fault", "silence=2"} << 2 << true
                               << "probability from 0 to 1";
    QTest::newRow("device that is not there") << QStringList{"--device", "/nonexistent/ttyX"} << 1 << true
                                              << "orvel-sim: cannot open /nonexistent/ttyX";
}

void TestSimCli::exitStatus() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(bool, onStderr);
    QFETCH(QString, text);

    QProcess sim;
    sim.start(ORVEL_SIM_EXE, args);
    // These runs must end by themselves. One that starts serving instead runs into the timeout,
    // and an executable that cannot be started fails here too.
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), code);
    // QProcess keeps the two streams apart by default, so a text sent to the wrong one is not
    // found.
    const QString out =
        QString::fromLocal8Bit(onStderr ? sim.readAllStandardError() : sim.readAllStandardOutput());
    QVERIFY2(out.contains(text), qPrintable(out));
}

// Runs the tests under a QCoreApplication, which gives QProcess its event loop without needing a
// display.
QTEST_GUILESS_MAIN(TestSimCli)
#include "tst_sim_cli.moc"
