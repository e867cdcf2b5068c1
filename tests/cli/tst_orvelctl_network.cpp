// SPDX-License-Identifier: GPL-3.0-or-later
// orvelctl through a serial device server: Debian's ser2net serving the simulated bus, raw and
// over RFC 2217, as a plant engineer points orvelctl at one; and the server going away mid-poll.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <QtTest>

#include "device_server.h"
#include "orvelctl_process.h"

namespace {

// Passed as --timeout in the mid-poll test: far longer than the test waits for the process, so
// running out of time for an answer cannot be what ends the poll. It is text because it goes
// straight into the argument list.
const QString kNoRush = QStringLiteral("600000");

// The simulated test bus (orvelctl_process.h) behind ser2net.
struct Served {
    // Declared before server, whose initializer reads bus->DevicePath(). Destruction runs the
    // other way round, so the server goes while its bus still exists.
    std::unique_ptr<SimServer> bus = StartTestBus();
    DeviceServer server{bus->DevicePath()};

    QString Name(bool telnet) const {
        return QString::fromStdString(telnet ? server.TelnetName() : server.RawName());
    }
};

} // namespace

// Tests that need a server build their own Served, so no bus state passes from one test or data
// row to the next.
class TestOrvelctlNetwork : public QObject {
    Q_OBJECT

private slots:
    void commands_data();
    void commands();
    void speedReachesTheLine();
    void refusedIsExit3_data();
    void refusedIsExit3();
    void serverGoneMidPollIsExit3_data();
    void serverGoneMidPollIsExit3();
    void networkNameRefusedAsUsage_data();
    void networkNameRefusedAsUsage();
};

void TestOrvelctlNetwork::commands_data() {
    QTest::addColumn<bool>("telnet");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");  // a regular expression stdout must match
    QTest::addColumn<QString>("err");  // text stderr must hold; empty: stderr empty
    // Every case runs over both transports with the same expectations. The mode is part of the row
    // name, which keeps the names distinct.
    for (bool telnet : {false, true}) {
        const char* mode = telnet ? "RFC 2217" : "raw";
        QTest::newRow(qPrintable(QString("read PV, %1").arg(mode)))
            << telnet << QStringList{"read", "01", "pv"} << 0 << "^-12\\.3\\n$" << "";
        QTest::newRow(qPrintable(QString("answer split in two, %1").arg(mode)))
            << telnet << QStringList{"read", "11", "sv"} << 0 << "^45\\.67\\n$" << "";
        QTest::newRow(qPrintable(QString("silent controller, %1").arg(mode)))
            << telnet << QStringList{"--timeout", "300", "read", "05", "pv"} << 1 << "^$" << "no answer";
        QTest::newRow(qPrintable(QString("rejected answer, %1").arg(mode)))
            << telnet << QStringList{"read", "07", "pv"} << 4 << "^$" << "block check";
        QTest::newRow(qPrintable(QString("write then read, %1").arg(mode)))
            << telnet << QStringList{"write", "03", "sv", "210"} << 0 << "" << "";
        // The dot does not match a newline, so the pattern also proves that 02 gets no line:
        // 1-3,11 asks for four addresses, and only 01, 03 and 11 may appear, in that order.
        QTest::newRow(qPrintable(QString("scan, %1").arg(mode)))
            << telnet << QStringList{"--timeout", "300", "scan", "1-3,11"} << 0 << "^01 .*\\n03 .*\\n11 .*\\n$" << "";
        // The option is not an error here: the reading is still printed with status 0, and stderr
        // carries the notice.
        QTest::newRow(qPrintable(QString("RS485 mode asked for, %1").arg(mode)))
            << telnet << QStringList{"--rs485", "read", "03", "pv"} << 0 << "^150\\n$"
            << "RS485 mode and RTS keying belong to the device server";
    }
}

void TestOrvelctlNetwork::commands() {
    QFETCH(bool, telnet);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
    Served s;
    std::string why;
    QVERIFY2(s.server.Start(&why), why.c_str());
    const CtlResult r = RunCtl(QStringList{"--device", s.Name(telnet)} + args);
    // QVERIFY2 rather than QCOMPARE, so that a wrong status is reported together with what
    // orvelctl wrote to stderr.
    QVERIFY2(r.status == status, qPrintable(QString::number(r.status) + ": " + r.err));
    // match() searches anywhere in the text, so a row that means the whole output has to bring its
    // own ^ and $.
    QVERIFY2(QRegularExpression(out).match(r.out).hasMatch(), qPrintable(r.out));
    if (err.isEmpty()) {
        QVERIFY2(r.err.isEmpty(), qPrintable(r.err));
    } else {
        QVERIFY2(r.err.contains(err), qPrintable(r.err));
    }
    // A second orvelctl process reads the value back through the same server, which shows that the
    // write reached the controller. The check looks at the first argument, so a write row must not
    // put options before the command.
    if (args.first() == "write") {
        const CtlResult back = RunCtl({"--device", s.Name(telnet), "read", "03", "sv"});
        QCOMPARE(back.out, QString("210\n"));
    }
}

// The speed asked for reaches the line behind the server, as a panel set to 19200 needs it.
void TestOrvelctlNetwork::speedReachesTheLine() {
    Served s;
    std::string why;
    QVERIFY2(s.server.Start(&why), why.c_str());
    // Needs the RFC 2217 name: a raw TCP stream has no way to carry line settings.
    const CtlResult r = RunCtl({"--device", s.Name(true), "--speed", "19200", "read", "01", "pv"});
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QCOMPARE(r.out, QString("-12.3\n"));
    termios tio{};
    // Terminal settings belong to the device, not to a descriptor, so a second open sees the speed
    // set through the server. O_NOCTTY keeps the terminal from becoming the test's controlling
    // one, and O_NONBLOCK keeps open from waiting for a carrier.
    const int fd = open(s.bus->DevicePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    QVERIFY(fd >= 0);
    QCOMPARE(tcgetattr(fd, &tio), 0);
    close(fd);
    QCOMPARE(cfgetospeed(&tio), speed_t{B19200});
}

void TestOrvelctlNetwork::refusedIsExit3_data() {
    QTest::addColumn<QString>("scheme");
    QTest::newRow("raw") << "tcp";
    QTest::newRow("RFC 2217") << "rfc2217";
}

void TestOrvelctlNetwork::refusedIsExit3() {
    QFETCH(QString, scheme);
    const QString name = scheme + "://127.0.0.1:" + QString::number(UnusedLoopbackPort());
    const CtlResult r = RunCtl({"--device", name, "read", "01", "pv"});
    QCOMPARE(r.status, 3);
    QVERIFY2(r.err.contains(name + " refused the connection"), qPrintable(r.err));
}

void TestOrvelctlNetwork::serverGoneMidPollIsExit3_data() {
    // The same scheme column and rows serve both tests, so a scheme added there is also tested for
    // a server lost mid-poll.
    refusedIsExit3_data();
}

// As a pulled adapter: the poll ends with the port's status, not with rows of "no answer".
void TestOrvelctlNetwork::serverGoneMidPollIsExit3() {
    QFETCH(QString, scheme);
    Served s;
    std::string why;
    QVERIFY2(s.server.Start(&why), why.c_str());
    auto poll = StartCtl({"--device", s.Name(scheme == "rfc2217"), "--timeout", kNoRush, "poll", "--interval", "50", "01"});
    QString out;
    // Output must be flowing before the server stops. Otherwise orvelctl might not have connected
    // yet, and a refused connection, which also exits with 3, would pass for a lost one.
    QVERIFY2(WaitForLines(*poll, 4, &out), qPrintable(out));
    s.server.Stop();
    QVERIFY(poll->waitForFinished(30000));
    QCOMPARE(poll->exitCode(), 3);
    const QString err = QString::fromUtf8(poll->readAllStandardError());
    QVERIFY2(err.contains(s.Name(scheme == "rfc2217")), qPrintable(err));
}

void TestOrvelctlNetwork::networkNameRefusedAsUsage_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("said");
    QTest::newRow("socket://") << "socket://127.0.0.1:4001" << "unknown kind of device \"socket://\"";
    QTest::newRow("no port") << "tcp://127.0.0.1" << "no port";
    QTest::newRow("port 0") << "rfc2217://127.0.0.1:0" << "not a number from 1 to 65535";
}

// No server is started: the name itself is rejected, with status 2, where a well-formed name that
// nobody answers gives 3.
void TestOrvelctlNetwork::networkNameRefusedAsUsage() {
    QFETCH(QString, name);
    QFETCH(QString, said);
    const CtlResult r = RunCtl({"--device", name, "read", "01", "pv"});
    QCOMPARE(r.status, 2);
    QVERIFY2(r.err.contains(said), qPrintable(r.err));
}

QTEST_MAIN(TestOrvelctlNetwork)
#include "tst_orvelctl_network.moc"
