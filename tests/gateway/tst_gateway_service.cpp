// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-gateway as a service meets it: files it must refuse at once, what its log looks like on a
// terminal and in the journal, the name it gets from its file, the watchdog's window, and what
// --check run as root says of files the service's dynamic user could not read.
#include <grp.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "gateway_rig.h"

using namespace std::chrono_literals;

namespace {

const QString kBus = QStringLiteral("[[bus]]\nname = \"line4\"\ndevice = \"/dev/ttyUSB9\"\n%1[[bus.controller]]\naddress = 3\n");

// Runs orvel-gateway through the shell, so that stderr can be the stream JOURNAL_STREAM names.
CtlResult RunShell(const QString& script, const QStringList& args, const QStringList& env = {}) {
    QProcess process;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.remove("JOURNAL_STREAM");
    for (const QString& pair : env)
        e.insert(pair.section('=', 0, 0), pair.section('=', 1));
    process.setProcessEnvironment(e);
    process.start("/bin/sh", QStringList{"-c", script, GATEWAY_EXE} + args);
    CtlResult r;
    if (!process.waitForFinished(30000)) { // a hang guard: each of these ends at once
        process.kill();
        process.waitForFinished();
        return r;
    }
    r.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    r.out = QString::fromUtf8(process.readAllStandardOutput());
    r.err = QString::fromUtf8(process.readAllStandardError());
    return r;
}

} // namespace

class TestGatewayService : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void logPrefixes_data();
    void logPrefixes();
    void unusableFiles_data();
    void unusableFiles();
    void listenRefused_data();
    void listenRefused();
    void nameFromTheFile();
    void watchdogHoldsTheBuses_data();
    void watchdogHoldsTheBuses();
    void longSpacingNeverLooksStalled();
    void checkWarnsOfUnreadableFiles_data();
    void checkWarnsOfUnreadableFiles();
    void deviceRefusalSaysWhatTheUserLacks();

private:
    QTemporaryDir m_dir;
    // Outside /tmp, which the service does not share, for what --check says of permissions.
    std::unique_ptr<QTemporaryDir> m_etc;
};

void TestGatewayService::initTestCase() {
    QVERIFY(m_dir.isValid());
    m_etc = std::make_unique<QTemporaryDir>(QDir::currentPath() + "/service-XXXXXX");
    QVERIFY(m_etc->isValid());
    QFile::setPermissions(m_etc->path(), QFile::permissions(m_etc->path()) | QFile::ReadOther | QFile::ExeOther);
}

void TestGatewayService::logPrefixes_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("prefixed");
    const QString exec = QStringLiteral("exec \"$0\" \"$@\"");
    QTest::newRow("terminal or pipe") << exec << false;
    QTest::newRow("stderr is the journal") << "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); " + exec << true;
    // A program started from a service inherits the variable, with stderr somewhere else.
    QTest::newRow("inherited, stderr elsewhere") << "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/1); " + exec
                                                 << false;
}

// Priority prefixes are for journald only: in a terminal they are noise.
void TestGatewayService::logPrefixes() {
    QFETCH(QString, script);
    QFETCH(bool, prefixed);
    const QString missing = m_dir.filePath("nowhere.toml");
    const CtlResult r = RunShell(script, {"--config", missing});
    QCOMPARE(r.status, 2);
    const QString line = (prefixed ? "<3>" : "") + missing + ": No such file or directory\n";
    QCOMPARE(r.err, line);
}

void TestGatewayService::unusableFiles_data() {
    QTest::addColumn<QString>("kind");     // what the file is
    QTest::addColumn<bool>("asPassword"); // the configuration's password_file rather than the configuration
    QTest::addColumn<QString>("says");
    for (const bool password : {false, true}) {
        const QString who = password ? " password" : " configuration";
        QTest::newRow(qPrintable("FIFO" + who)) << "fifo" << password << ": is a FIFO, not a file";
        QTest::newRow(qPrintable("directory" + who)) << "dir" << password << ": is a directory, not a file";
        QTest::newRow(qPrintable("device" + who)) << "device" << password << ": is a character device, not a file";
        QTest::newRow(qPrintable("missing" + who)) << "missing" << password << ": No such file or directory";
        QTest::newRow(qPrintable("5 MB" + who))
                << "huge" << password
                << QString(": is 5242880 bytes long, too long for ") + (password ? "a password file" : "a configuration");
    }
}

// Refused at once with the file's name and why, never ":0:0" and never a wait: a FIFO used to
// hold start-up for good, deaf to SIGTERM. Status 2 for a password file too, which a restart
// cannot mend any more than the configuration; and --check says what the start would.
void TestGatewayService::unusableFiles() {
    QFETCH(QString, kind);
    QFETCH(bool, asPassword);
    QFETCH(QString, says);
    const QString node = m_dir.filePath(QString("%1-%2").arg(kind).arg(asPassword));
    if (kind == "fifo")
        QVERIFY(mkfifo(node.toLocal8Bit().constData(), 0600) == 0);
    else if (kind == "dir")
        QVERIFY(QDir().mkpath(node));
    else if (kind == "huge")
        QVERIFY(QFile(node).open(QIODevice::WriteOnly) && QFile(node).resize(5 << 20));
    const QString path = kind == "device" ? QStringLiteral("/dev/zero") : node;
    QString config = path;
    if (asPassword)
        config = WriteFile(m_dir, QString("with-%1.toml").arg(kind),
                           QStringLiteral("[mqtt]\nport = %1\nusername = \"u\"\npassword_file = \"%2\"\n")
                                   .arg(FreeLoopbackPort())
                                   .arg(path) +
                               kBus.arg(""));
    for (const QString& option : {QStringLiteral("--config"), QStringLiteral("--check")}) {
        const CtlResult r = RunShell("exec \"$0\" \"$@\"", {option, config});
        QCOMPARE(r.status, 2);
        QVERIFY2(r.err.contains(path + says), qPrintable(option + ": " + r.err));
        QVERIFY2(!r.err.contains(":0:0"), qPrintable(r.err));
    }
}

void TestGatewayService::listenRefused_data() {
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QString>("says");
    QTest::newRow("no port") << "127.0.0.1" << "modbus.listen: no port in '127.0.0.1': write ADDRESS:PORT";
    QTest::newRow("IPv6 without port") << "[::1]" << "modbus.listen: no port in '[::1]'";
    QTest::newRow("unresolvable host") << "nosuch.invalid:1502" << "modbus.listen: 'nosuch.invalid' cannot be resolved";
}

void TestGatewayService::listenRefused() {
    QFETCH(QString, listen);
    QFETCH(QString, says);
    const QString path = WriteFile(m_dir, "listen.toml", "[modbus]\nlisten = \"" + listen + "\"\n" + kBus.arg(""));
    for (const QString& option : {QStringLiteral("--check"), QStringLiteral("--config")}) {
        const CtlResult r = RunGateway({option, path});
        QCOMPARE(r.status, 2);
        QVERIFY2(r.err.contains(path + ":2:10: " + says), qPrintable(r.err));
    }
}

// Two gateways are never both "gateway": without [gateway] name, the file's (the unit's instance).
void TestGatewayService::nameFromTheFile() {
    const CtlResult named = RunGateway({"--check", WriteFile(m_dir, "hall2.toml", kBus.arg(""))});
    QCOMPARE(named.status, 0);
    QVERIFY2(named.out.startsWith("gateway hall2\n"), qPrintable(named.out));
    QVERIFY2(named.out.contains("status orvelseries/hall2/status"), qPrintable(named.out));

    const QString odd = WriteFile(m_dir, "hall 2.toml", kBus.arg(""));
    const CtlResult refused = RunGateway({"--check", odd});
    QCOMPARE(refused.status, 2);
    QVERIFY2(refused.err.contains("gateway.name: not given, and the file's name 'hall 2' is no topic level"),
             qPrintable(refused.err));
    const CtlResult given = RunGateway({"--check", WriteFile(m_dir, "hall 3.toml", "[gateway]\nname = \"h3\"\n" + kBus.arg(""))});
    QVERIFY2(given.status == 0 && given.out.startsWith("gateway h3\n"), qPrintable(given.err));
}

void TestGatewayService::watchdogHoldsTheBuses_data() {
    QTest::addColumn<QString>("bus");        // keys added to the bus
    QTest::addColumn<QString>("watchdogUs"); // WATCHDOG_USEC, empty: the shipped unit's
    QTest::addColumn<bool>("held");
    QTest::newRow("defaults") << "" << "" << true;
    QTest::newRow("spacing within the unit's") << "spacing_ms = 10000\n" << "" << true;
    QTest::newRow("spacing beyond the unit's") << "spacing_ms = 20000\n" << "" << false;
    QTest::newRow("timeout beyond the unit's") << "timeout_ms = 20000\n" << "" << false;
    QTest::newRow("slow line and long timeout") << "speed = 110\ntimeout_ms = 10000\n" << "" << false;
    QTest::newRow("a longer watchdog holds it") << "spacing_ms = 20000\n" << "60000000" << true;
    QTest::newRow("a watchdog shorter than any window") << "" << "5000000" << false;
}

// A bus whose one request may outlast the watchdog would have the service restarted while it
// works: --check refuses it, and so does the service under systemd's watchdog.
void TestGatewayService::watchdogHoldsTheBuses() {
    QFETCH(QString, bus);
    QFETCH(QString, watchdogUs);
    QFETCH(bool, held);
    const QString path = WriteFile(m_dir, "paced.toml", kBus.arg(bus));
    const QStringList env = watchdogUs.isEmpty() ? QStringList{} : QStringList{"WATCHDOG_USEC=" + watchdogUs};
    const CtlResult r = RunShell("exec \"$0\" \"$@\"", {"--check", path}, env);
    QCOMPARE(r.status, held ? 0 : 2);
    if (!held) {
        QVERIFY2(r.err.contains("bus line4: one request may take") && r.err.contains("WatchdogSec="), qPrintable(r.err));
        // Started as the service with that watchdog: refused before anything starts.
        if (!watchdogUs.isEmpty()) {
            const CtlResult started = RunShell("exec \"$0\" \"$@\"", {"--config", path}, env);
            QCOMPARE(started.status, 2);
            QVERIFY2(started.err.contains("bus line4: one request may take"), qPrintable(started.err));
        }
    }
}

// A bus that waits longer between requests than the least stall window (10 s) is still alive: no
// stall is said while it waits, and systemd's watchdog goes on being told all is well every
// second (a window that ignored spacing_ms would hold the pings back for 5 s).
void TestGatewayService::longSpacingNeverLooksStalled() {
    auto bus = StartBus({{1, -12.3, 25.0, 1}});
    const std::string socketPath = m_dir.filePath("notify-spacing").toStdString();
    const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    QVERIFY(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    const QString path = WriteFile(m_dir, "spaced.toml",
                                   QStringLiteral("[mqtt]\nport = %1\n[[bus]]\nname = \"slow\"\ndevice = \"%2\"\n"
                                                  "spacing_ms = 15000\n[[bus.controller]]\naddress = 1\n")
                                       .arg(FreeLoopbackPort())
                                       .arg(QString::fromStdString(bus->DevicePath())));
    QProcess gateway;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("NOTIFY_SOCKET", QString::fromStdString(socketPath));
    env.insert("WATCHDOG_USEC", "60000000");
    gateway.setProcessEnvironment(env);
    gateway.start(GATEWAY_EXE, {"--config", path});
    QVERIFY(gateway.waitForStarted());
    // PV, then SV 15 s later. The pings are read as they come (a datagram socket holds only a few).
    int pings = 0;
    QElapsedTimer sincePing;
    qint64 longestQuiet = 0;
    const QDeadlineTimer deadline(40s);
    while (bus->AnswersSent() < 2 && !deadline.hasExpired()) {
        pollfd in{listener, POLLIN, 0};
        if (poll(&in, 1, 100) <= 0)
            continue;
        char datagram[256];
        const ssize_t n = recv(listener, datagram, sizeof datagram, 0);
        if (n <= 0 || !QByteArray(datagram, static_cast<int>(n)).contains("WATCHDOG=1"))
            continue;
        if (pings++ > 0)
            longestQuiet = std::max(longestQuiet, sincePing.elapsed());
        sincePing.start();
    }
    QVERIFY(bus->AnswersSent() >= 2);
    Signal(gateway, SIGTERM);
    QVERIFY(gateway.waitForFinished(10000));
    close(listener);
    const QString err = QString::fromUtf8(gateway.readAllStandardError());
    QVERIFY2(!err.contains("stopped coming round"), qPrintable(err));
    QVERIFY(pings > 10);
    QVERIFY2(longestQuiet < 4000, qPrintable(QString::number(longestQuiet))); // one a second, never held back
}

void TestGatewayService::checkWarnsOfUnreadableFiles_data() {
    QTest::addColumn<QString>("which");  // "config" or "password"
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("dialout");   // the file's group is dialout
    QTest::addColumn<int>("folderMode"); // of the folder both are in
    QTest::addColumn<QString>("warning"); // empty: none
    QTest::newRow("0644") << "config" << 0644 << false << 0755 << "";
    QTest::newRow("0600 root's") << "config" << 0600 << false << 0755 << "is root:root 0600: the service's dynamic user";
    QTest::newRow("0640 group dialout") << "config" << 0640 << true << 0755 << "";
    QTest::newRow("folder closed") << "config" << 0644 << false << 0700 << "the service's user cannot enter";
    QTest::newRow("password 0600") << "password" << 0600 << false << 0755 << "secret.password is root:root 0600";
}

// Root reads any file; the service's dynamic user (no file's owner, in group dialout) does not.
// --check as root says so, beforehand, instead of the service failing later.
void TestGatewayService::checkWarnsOfUnreadableFiles() {
    if (geteuid() != 0)
        QSKIP("only root's --check warns, and only root makes files of another owner");
    QFETCH(QString, which);
    QFETCH(int, mode);
    QFETCH(bool, dialout);
    QFETCH(int, folderMode);
    QFETCH(QString, warning);
    const group* dialoutGroup = getgrnam("dialout");
    if (dialout && dialoutGroup == nullptr)
        QSKIP("no dialout group here");
    const QString folder = m_etc->filePath(QTest::currentDataTag());
    // There the service would not see the file at all (PrivateTmp=yes), which is what --check says.
    const QString real = QDir(m_etc->path()).canonicalPath() + "/";
    if (real.startsWith("/tmp/") || real.startsWith("/var/tmp/"))
        QSKIP("the build tree is under /tmp (a clone in mktemp -d): --check warns of the folder first");
    QVERIFY(QDir().mkpath(folder));
    const QString password = folder + "/secret.password";
    QFile secret(password);
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("pw\n");
    secret.close();
    QFile file(folder + "/gw.toml");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("[mqtt]\nusername = \"u\"\npassword_file = \"%1\"\n").arg(password).toUtf8() +
               kBus.arg("").toUtf8());
    file.close();
    const QString target = which == "config" ? file.fileName() : password;
    QVERIFY(chown(target.toLocal8Bit().constData(), 0, dialout ? dialoutGroup->gr_gid : 0) == 0);
    QVERIFY(chmod(target.toLocal8Bit().constData(), static_cast<mode_t>(mode)) == 0);
    if (which == "config")
        QVERIFY(chmod(password.toLocal8Bit().constData(), 0644) == 0);
    QVERIFY(chmod(folder.toLocal8Bit().constData(), static_cast<mode_t>(folderMode)) == 0);
    const CtlResult r = RunGateway({"--check", file.fileName()});
    QCOMPARE(r.status, 0); // a warning: the file is right, only who may read it is not
    if (warning.isEmpty())
        QVERIFY2(r.err.isEmpty(), qPrintable(r.err));
    else
        QVERIFY2(r.err.startsWith("orvel-gateway: warning: ") && r.err.contains(warning), qPrintable(r.err));
}

// A device the service's user may not open: what that user lacks, not advice for a login user.
void TestGatewayService::deviceRefusalSaysWhatTheUserLacks() {
    if (geteuid() != 0 || QStandardPaths::findExecutable("runuser").isEmpty())
        QSKIP("needs root to run the gateway as another user");
    auto bus = StartBus({{1, -12.3, 25.0, 1}});
    const QString device = QString::fromStdString(bus->DevicePath());
    struct stat node {};
    QVERIFY(stat(device.toLocal8Bit().constData(), &node) == 0);
    const group* owner = getgrgid(node.st_gid);
    QVERIFY(owner != nullptr);
    const QString path = WriteFile(*m_etc, "nobody.toml",
                                   QStringLiteral("[mqtt]\nport = %1\n[[bus]]\nname = \"line\"\ndevice = \"%2\"\n"
                                                  "[[bus.controller]]\naddress = 1\n")
                                       .arg(FreeLoopbackPort())
                                       .arg(device));
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ReadOther);
    if (QProcess::execute("runuser", {"-u", "nobody", "--", "test", "-x", GATEWAY_EXE}) != 0)
        QSKIP("user nobody cannot reach the gateway in this build tree (a private folder such as mktemp -d makes)");
    QProcess gateway;
    gateway.start("runuser", {"-u", "nobody", "--", GATEWAY_EXE, "--config", path});
    QVERIFY(gateway.waitForStarted());
    QString err;
    QVERIFY2(WaitForError(gateway, "Retrying every 2 s.", &err), qPrintable(err));
    Signal(gateway, SIGTERM);
    QVERIFY(gateway.waitForFinished(10000));
    QVERIFY2(err.contains("bus line: Permission denied on " + device + " for user nobody (uid "), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("the device is root:%1 0%2, a group this user is not in; give it to group "
                                         "dialout with mode 0660")
                              .arg(owner->gr_name)
                              .arg(node.st_mode & 0777, 0, 8)),
             qPrintable(err));
    QVERIFY2(!err.contains("adduser"), qPrintable(err));
}

QTEST_GUILESS_MAIN(TestGatewayService)
#include "tst_gateway_service.moc"
