// SPDX-License-Identifier: GPL-3.0-or-later
// The command line: what is accepted, what each mistake says, and the exit codes; once through
// the parser alone and once through the real program.
#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "command_line.h"
#include "desktop_session.h"

using Devices = std::map<int, std::string>;
// The map needs its alias here: the macro takes one argument, and the comma in std::map<int,
// std::string> would split it in two.
Q_DECLARE_METATYPE(Devices)

class TestCommandLine : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs each slot paired with a _data slot once per row of the table that the _data
    // slot fills; the names must match except for that suffix.
    void parses_data();
    void parses();
    void desktopSession_data();
    void desktopSession();
    void unreachableDisplay_data();
    void unreachableDisplay();
    void program_data();
    void program();
    void logReaderGoneLeavesTheConsoleRunning();
};

void TestCommandLine::parses_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("demo");
    QTest::addColumn<Devices>("devices");
    QTest::addColumn<QString>("output"); // a part of it, for an error the part that names the mistake

    const Devices none;
    QTest::newRow("nothing") << QStringList() << -1 << false << none << "";
    QTest::newRow("--demo") << QStringList{"--demo"} << -1 << true << none << "";
    QTest::newRow("one device") << QStringList{"--com", "1=/dev/ttyUSB0"} << -1 << false
                                << Devices{{1, "/dev/ttyUSB0"}} << "";
    QTest::newRow("several, with =") << QStringList{"--com=8=/dev/b", "--com", "3=/dev/a=x"} << -1 << false
                                     << Devices{{3, "/dev/a=x"}, {8, "/dev/b"}} << "";
    QTest::newRow("demo and another port") << QStringList{"--demo", "--com", "2=/dev/ttyUSB0"} << -1 << true
                                           << Devices{{2, "/dev/ttyUSB0"}} << "";
    QTest::newRow("--rs485") << QStringList{"--rs485", "--com", "1=/dev/ttyS4"} << -1 << false
                             << Devices{{1, "/dev/ttyS4"}} << "";
    QTest::newRow("--rs485 takes no value") << QStringList{"--rs485=yes"} << 2 << false << none
                                            << "Unexpected value after '--rs485'";
    QTest::newRow("--monitor and --log") << QStringList{"--monitor", "--log", "/tmp/bus, 1.csv", "--demo"} << -1
                                         << true << none << "";
    QTest::newRow("--log twice") << QStringList{"--log", "a.csv", "--log=b.csv"} << 2 << false << none
                                 << "--log takes one file name.";
    QTest::newRow("--log empty") << QStringList{"--log="} << 2 << false << none << "--log takes one file name.";
    QTest::newRow("--log without a file") << QStringList{"--log"} << 2 << false << none
                                          << "Missing value after '--log'";
    QTest::newRow("--version") << QStringList{"--version"} << 0 << false << none << "OrvelSeries 1.0.0.1\n";
    QTest::newRow("-v") << QStringList{"-v"} << 0 << false << none << "OrvelSeries 1.0.0.1\n";
    QTest::newRow("-V") << QStringList{"-V"} << 0 << false << none << "OrvelSeries 1.0.0.1\n";
    QTest::newRow("--help") << QStringList{"--help"} << 0 << false << none << "Usage: orvelseries [options]";
    QTest::newRow("-h wins over a bad --com")
        << QStringList{"-h", "--com", "9=x"} << 0 << false << none << "--com <N=DEVICE>";
    QTest::newRow("COM0") << QStringList{"--com", "0=/dev/x"} << 2 << false << none
                          << "N must be a COM number from 1 to 8";
    QTest::newRow("COM9") << QStringList{"--com", "9=/dev/x"} << 2 << false << none
                          << "N must be a COM number from 1 to 8";
    QTest::newRow("N too long for a number")
        << QStringList{"--com", "99999999999=/dev/x"} << 2 << false << none << "N must be a COM number";
    QTest::newRow("N not a number") << QStringList{"--com", "one=/dev/x"} << 2 << false << none
                                    << "--com expects N=DEVICE";
    QTest::newRow("device servers") << QStringList{"--com", "1=tcp://10.0.0.5:4001", "--com", "2=rfc2217://[::1]:4002"}
                                    << -1 << false
                                    << Devices{{1, "tcp://10.0.0.5:4001"}, {2, "rfc2217://[::1]:4002"}} << "";
    QTest::newRow("a device server's unknown scheme")
        << QStringList{"--com", "1=socket://10.0.0.5:4001"} << 2 << false << none
        << "--com 1=socket://10.0.0.5:4001: \"socket://10.0.0.5:4001\": unknown kind of device \"socket://\"";
    QTest::newRow("a device server without port") << QStringList{"--com", "3=tcp://10.0.0.5"} << 2 << false << none
                                                   << "no port after the host";
    QTest::newRow("no device") << QStringList{"--com", "1="} << 2 << false << none
                               << "--com expects N=DEVICE";
    QTest::newRow("no N") << QStringList{"--com", "/dev/ttyUSB0"} << 2 << false << none
                          << "--com expects N=DEVICE";
    QTest::newRow("no value") << QStringList{"--com"} << 2 << false << none << "Missing value after '--com'";
    QTest::newRow("a port twice") << QStringList{"--com", "2=/dev/a", "--com", "2=/dev/b"} << 2 << false
                                  << none << "COM2 is given more than once";
    QTest::newRow("demo and COM1") << QStringList{"--com", "1=/dev/a", "--demo"} << 2 << false << none
                                   << "--demo puts the simulated bus on COM1";
    QTest::newRow("unknown option") << QStringList{"--baud", "9600"} << 2 << false << none
                                    << "Unknown option 'baud'";
    QTest::newRow("stray argument") << QStringList{"/dev/ttyUSB0"} << 2 << false << none
                                    << "unexpected argument '/dev/ttyUSB0'";
}

void TestCommandLine::parses() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(bool, demo);
    QFETCH(Devices, devices);
    QFETCH(QString, output);

    // The first element stands for the program's own path, as in argv, and must not be taken for a
    // stray argument.
    const CommandLine result =
        ParseCommandLine(QStringList{QStringLiteral("/usr/bin/orvelseries")} + arguments);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.demo, demo);
    // The expected flag is derived from the arguments instead of a column. contains() compares
    // whole elements, so "--rs485=yes" does not count as "--rs485".
    QCOMPARE(result.rs485, exitCode == -1 && arguments.contains(QStringLiteral("--rs485")));
    QVERIFY(result.devices == devices);
    QCOMPARE(result.monitor, exitCode == -1 && arguments.contains(QStringLiteral("--monitor")));
    // Finds the separate form "--log FILE" alone. For {"--monitor", "--log", "/tmp/bus, 1.csv",
    // "--demo"} the index is 1 and the path is element 2. An accepted row written as "--log=FILE"
    // would give -1 here and so wrongly expect an empty path.
    const qsizetype log = arguments.indexOf(QStringLiteral("--log"));
    QCOMPARE(QString::fromStdString(result.logPath), exitCode == -1 && log >= 0 ? arguments.value(log + 1) : QString());
    // Every usage error is framed alike: the program's name in front, the hint at --help as the
    // last line. The output column then needs to hold just the part in between that names the
    // mistake.
    if (exitCode == 2) {
        QVERIFY2(result.output.startsWith(QStringLiteral("orvelseries: ")), qPrintable(result.output));
        QVERIFY2(result.output.endsWith(QStringLiteral("Try 'orvelseries --help' for more information.\n")),
                 qPrintable(result.output));
    }
    // An accepted command line must have nothing to print, so the output column is not looked at
    // for -1. For the other codes it must not be left empty, because contains("") is true for any
    // text.
    if (exitCode == -1)
        QVERIFY(result.output.isEmpty());
    else
        QVERIFY2(result.output.contains(output), qPrintable(result.output));
}

using Environment = QList<std::pair<QString, QString>>;
// As with Devices, the alias keeps the comma of std::pair out of the macro's argument.
Q_DECLARE_METATYPE(Environment)

void TestCommandLine::desktopSession_data() {
    // missing is true where MissingDesktopSession must return a message, and false where it must
    // return an empty string.
    QTest::addColumn<Environment>("environment");
    QTest::addColumn<bool>("missing");
    QTest::newRow("nothing set") << Environment{} << true;
    // A variable that is set but empty counts the same as one that is not set.
    QTest::newRow("all set but empty")
        << Environment{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}} << true;
    QTest::newRow("only unrelated variables")
        << Environment{{"TERM", "xterm"}, {"XDG_SESSION_TYPE", "tty"}} << true;
    QTest::newRow("X11") << Environment{{"DISPLAY", ":0"}} << false;
    QTest::newRow("X11 over SSH") << Environment{{"DISPLAY", "localhost:10.0"}} << false;
    QTest::newRow("Wayland") << Environment{{"WAYLAND_DISPLAY", "wayland-0"}} << false;
    // A chosen platform is enough by itself, even one such as offscreen that needs no display.
    QTest::newRow("platform forced") << Environment{{"QT_QPA_PLATFORM", "offscreen"}} << false;
}

void TestCommandLine::desktopSession() {
    QFETCH(Environment, environment);
    QFETCH(bool, missing);
    // Starts empty, not from the system's environment, so a DISPLAY on the test machine cannot
    // change the result.
    QProcessEnvironment env;
    for (const auto& [name, value] : environment)
        env.insert(name, value);
    const QString text = MissingDesktopSession(QStringLiteral("orvelseries"), env);
    QCOMPARE(!text.isEmpty(), missing);
    if (missing) {
        QVERIFY2(text.startsWith(QStringLiteral("orvelseries: ")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("desktop session")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("orvelctl")), qPrintable(text));
        QVERIFY(text.endsWith(QLatin1Char('\n')));
    }
}

void TestCommandLine::unreachableDisplay_data() {
    QTest::addColumn<Environment>("environment");
    QTest::addColumn<bool>("unreachable");
    // No X server listens on display 998 of this machine.
    QTest::newRow("dead X display") << Environment{{"DISPLAY", ":998"}} << true;
    QTest::newRow("dead X display, xcb asked for") << Environment{{"DISPLAY", ":998"}, {"QT_QPA_PLATFORM", "xcb"}}
                                                   << true;
    // The offscreen platform does not use the X server, so the dead DISPLAY beside it must not
    // stop the program.
    QTest::newRow("dead X display, another platform asked for")
        << Environment{{"DISPLAY", ":998"}, {"QT_QPA_PLATFORM", "offscreen"}} << false;
    QTest::newRow("dead X display beside a Wayland one, which Qt may take")
        << Environment{{"DISPLAY", ":998"}, {"WAYLAND_DISPLAY", "wayland-0"}} << false;
    // With no variables set, MissingDesktopSession gives the message (its "nothing set" row), and
    // this check must stay silent so that the user is not told twice.
    QTest::newRow("no display at all: the other check's to say") << Environment{} << false;
}

void TestCommandLine::unreachableDisplay() {
    QFETCH(Environment, environment);
    QFETCH(bool, unreachable);
    QProcessEnvironment env;
    for (const auto& [name, value] : environment)
        env.insert(name, value);
    const QString text = UnreachableDisplay(QStringLiteral("orvelseries"), env);
    QCOMPARE(!text.isEmpty(), unreachable);
    if (unreachable) {
        // The display is spelled out here, so a new unreachable row with a display other than :998
        // needs this line changed too.
        QVERIFY2(text.startsWith(QStringLiteral("orvelseries: cannot open the display ':998'")), qPrintable(text));
        QVERIFY(text.endsWith(QLatin1Char('\n')));
    }
}

// Unlike in parses(), out and err are compared whole, so a row must give every character of both
// streams, newlines included.
void TestCommandLine::program_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::addColumn<QString>("display"); // DISPLAY for the run; empty: none
    QTest::newRow("--version") << QStringList{"--version"} << 0 << "OrvelSeries 1.0.0.1\n"
                               << "" << "";
    QTest::newRow("bad N") << QStringList{"--com", "9=/dev/ttyUSB0"} << 2 << ""
                           << "orvelseries: --com 9=/dev/ttyUSB0: N must be a COM number from 1 to 8.\n"
                              "Try 'orvelseries --help' for more information.\n"
                           << "";
    // Ends at once with its own words instead of Qt's about platform plugins, before the
    // simulated bus is started.
    const QString noSession = MissingDesktopSession(QStringLiteral("orvelseries"), QProcessEnvironment());
    // The expected text comes from the same function that desktopSession() tests for wording; what
    // is checked here is that the program prints it to standard error and ends with 1, not the 2
    // of a usage error.
    QTest::newRow("no display") << QStringList() << 1 << "" << noSession << "";
    QTest::newRow("no display, --demo") << QStringList{"--demo"} << 1 << "" << noSession << "";
    // A display that cannot be opened ends the same way, not in Qt's abort (status 134).
    QProcessEnvironment dead;
    // Must be the same display as in the row's last column, since the message names it.
    dead.insert(QStringLiteral("DISPLAY"), QStringLiteral(":998"));
    QTest::newRow("dead display, --demo") << QStringList{"--demo"} << 1 << ""
                                          << UnreachableDisplay(QStringLiteral("orvelseries"), dead) << ":998";
}

// Run without a display (or with one that cannot be opened): the command line is answered
// before any window system is touched.
void TestCommandLine::program() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(QString, display);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The rest of the environment is kept for the program to start with; these three go because
    // they decide whether a display is found, and the test may itself run inside a desktop
    // session.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    if (!display.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), display);
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(ORVELSERIES_PATH), arguments);
    // Also false when the program could not be started, so a wrong path fails here and not at the
    // comparisons below.
    QVERIFY(program.waitForFinished(30000));
    // Comes before the exit code, which means nothing after a crash; an abort in Qt would show up
    // here.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), exitCode);
    QCOMPARE(QString::fromLocal8Bit(program.readAllStandardOutput()), out);
    QCOMPARE(QString::fromLocal8Bit(program.readAllStandardError()), err);
}

// `orvelseries --demo --log /dev/stdout | head -3`: the reader goes after three lines. The write
// that meets the closed pipe once ended the program (SIGPIPE, status 141); now the log says so and
// the console polls on.
void TestCommandLine::logReaderGoneLeavesTheConsoleRunning() {
    int out[2] = {-1, -1};
    // Close-on-exec keeps both ends out of the started program. If it inherited the read end, the
    // pipe would still have a reader after the test closes its own, and the write would not fail.
    QCOMPARE(pipe2(out, O_CLOEXEC), 0);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(env);
    // Runs in the child between fork and exec, where just async-signal-safe calls such as dup2 are
    // allowed. The copy made by dup2 does not carry close-on-exec, so standard output stays open
    // in the program, while standard error still goes to QProcess.
    program.setChildProcessModifier([&out] { dup2(out[1], STDOUT_FILENO); });
    program.start(QStringLiteral(ORVELSERIES_PATH), {"--demo", "--log", "/dev/stdout"});
    // The child has its own copy by now. With this one left open, read() would not report the end
    // of the pipe if the program died early.
    close(out[1]);
    // A failing QVERIFY or QCOMPARE returns from the function at once, so the clean-up sits in a
    // guard. It is declared after program and therefore runs before program is destroyed.
    const auto end = qScopeGuard([&] {
        if (out[0] >= 0)
            close(out[0]);
        program.kill();
        program.waitForFinished(10000);
    });
    QVERIFY(program.waitForStarted(10000));

    // As head -3 does: three lines, then the reader is gone.
    QDeadlineTimer deadline(30000);
    int lines = 0;
    while (lines < 3 && !deadline.hasExpired()) {
        // Waits at most a second at a time so that the deadline is looked at again; a bare read()
        // could block for good on a silent program.
        pollfd in{out[0], POLLIN, 0};
        if (poll(&in, 1, 1000) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        // One chunk may hold several lines or a part of one, so newlines are counted, and the
        // total may pass three.
        lines += int(std::count(chunk, chunk + n, '\n'));
    }
    QVERIFY2(lines >= 3, program.readAllStandardError().constData());
    close(out[0]);
    // Tells the guard that this end is closed already; a second close could hit a descriptor that
    // has since been given the same number.
    out[0] = -1;

    QByteArray err;
    // Ends on the message, on the program's exit or at the deadline, which is the same 30 seconds
    // that the reading above has drawn on. The text is gathered in err because the message may
    // arrive in pieces.
    while (!err.contains("the reader has gone") && !deadline.hasExpired() && program.state() == QProcess::Running) {
        program.waitForReadyRead(1000);
        err += program.readAllStandardError();
    }
    QVERIFY2(err.contains("log: /dev/stdout: the reader has gone; no more rows can be written"), err.constData());
    // The message alone does not prove survival: the program could have written it and then ended.
    QCOMPARE(program.state(), QProcess::Running);
}

// Creates a QCoreApplication and no GUI one, so the tests themselves run on a machine without a
// display.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
