// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-gateway where a plant runs it: installed from its packages on a booted Debian 12 system
// (systemd-nspawn), started, reloaded, stopped, restarted by its watchdog and removed through
// systemd, as a user would, with simulated controllers on a device the sandbox must admit.
// tools/service-test.sh makes the system and installs the packages; without it, or without root,
// these tests are skipped.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

namespace {

constexpr int kWaitMs = 60000;

// The shipped example's device, as udev would name the adapter: a simulated bus takes its place.
const QString kExampleDevice = "/dev/serial/by-id/usb-FTDI_USB-RS485_Cable_FT0ABCDE-if00-port0";

struct Result {
    int status = -1;
    QString out;
};

} // namespace

class TestService : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void readyAndServing();
    void reload_data();
    void reload();
    void configurationThatCannotBeRead_data();
    void configurationThatCannotBeRead();
    void stalledBusRestarts();
    void busBehindDeviceServer();
    void journalPriorities();
    void securityRating();
    void stopPublishesOffline();
    void upgradeRestartsAndRemovalDisables();
    void cleanupTestCase();

private:
    // A shell command inside the booted system, as root.
    Result Inside(const QString& command, int waitMs = kWaitMs);
    void Write(const QString& path, const QString& text, int mode = 0644);
    // Polls `command` inside until its output contains `what`.
    bool WaitInside(const QString& command, const QString& what, int waitMs = kWaitMs);
    QString Property(const QString& unit, const QString& name);

    QString m_root;
    QProcess m_container;
    qint64 m_leader = 0; // the container's process 1, as the host sees it
};

Result TestService::Inside(const QString& command, int waitMs) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("nsenter", {"-t", QString::number(m_leader), "-a", "/bin/sh", "-c", command});
    Result r;
    if (!p.waitForFinished(waitMs)) {
        p.kill();
        p.waitForFinished();
        r.out = "(timed out) " + QString::fromUtf8(p.readAll());
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAll());
    return r;
}

void TestService::Write(const QString& path, const QString& text, int mode) {
    const QString full = m_root + path;
    QDir().mkpath(QFileInfo(full).path());
    QFile file(full);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(full));
    file.write(text.toUtf8());
    file.close();
    QVERIFY(chmod(full.toLocal8Bit().constData(), static_cast<mode_t>(mode)) == 0);
}

bool TestService::WaitInside(const QString& command, const QString& what, int waitMs) {
    QDeadlineTimer deadline(waitMs);
    while (!deadline.hasExpired()) {
        if (Inside(command).out.contains(what))
            return true;
        QThread::msleep(200);
    }
    return false;
}

QString TestService::Property(const QString& unit, const QString& name) {
    return Inside("systemctl show -P " + name + " " + unit).out.trimmed();
}

void TestService::initTestCase() {
    if (geteuid() != 0)
        QSKIP("booting a container needs root");
    m_root = qEnvironmentVariable("ORVEL_SERVICE_ROOT");
    if (m_root.isEmpty() || !QFile::exists(m_root + "/usr/bin/orvel-gateway"))
        QSKIP("no system with the packages installed: bash tools/service-test.sh makes one and runs this");

    // The simulated bus as a unit of its own: controllers 03 and 04 of the shipped example, its
    // device handed to dialout with mode 0660 as udev hands a real adapter.
    const QString sim = "[Unit]\nDescription=Simulated bus %i\n[Service]\n"
                        "ExecStartPre=/bin/mkdir -p /dev/serial/by-id\n"
                        "ExecStart=/usr/bin/orvel-sim --controller 3:pv=24.7,sv=25.0,dec=1 "
                        "--controller 4:pv=151.5,sv=30.0,dec=1 --controller 9:pv=20.0,sv=21.0,dec=1 --link %I\n"
                        "ExecStartPost=/bin/sh -c 'while [ ! -e %I ]; do sleep 0.1; done; "
                        "chgrp dialout $(readlink -f %I); chmod 0660 $(readlink -f %I)'\n";
    Write("/etc/systemd/system/orvel-sim@.service", sim);
    // Simulated buses are pseudo-terminals: a device group the unit does not list, added the way
    // orvel-gateway.conf(5) says.
    Write("/etc/systemd/system/orvel-gateway@.service.d/pty.conf", "[Service]\nDeviceAllow=char-pts rw\n");

    // A device server as a plant has one, on the plant network's address 10.0.0.5 (added once the
    // system runs), the bus of /run/line7 on raw TCP. ser2net cannot listen before that: glibc's
    // lookup, even of a number, finds nothing on a network of 127.0.0.1 alone, and ser2net then
    // serves nothing and ignores SIGTERM. So it is enabled once the address is there, as a plant's
    // server is set up once its network is.
    Write("/etc/ser2net.yaml", "connection: &line7\n"
                               "  accepter: tcp,10.0.0.5,4001\n"
                               "  connector: serialdev,/run/line7,9600n81,local\n"
                               "  options:\n"
                               "    kickolduser: true\n");
    QFile::remove(m_root + "/etc/systemd/system/multi-user.target.wants/ser2net.service");

    m_container.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_container.setStandardOutputFile(QProcess::nullDevice());
    m_container.start("systemd-nspawn", {"-q", "-D", m_root, "--register=no", "--keep-unit", "--private-network", "-b"});
    QVERIFY(m_container.waitForStarted());
    // Its process 1 is nspawn's child once that has become systemd (an intermediate child comes
    // and goes before).
    QDeadlineTimer deadline(kWaitMs);
    while (m_leader == 0 && !deadline.hasExpired()) {
        QFile children(QString("/proc/%1/task/%1/children").arg(m_container.processId()));
        if (children.open(QIODevice::ReadOnly)) {
            const qint64 child = QString::fromUtf8(children.readAll()).section(' ', 0, 0).toLongLong();
            QFile comm(QString("/proc/%1/comm").arg(child));
            if (child > 0 && comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "systemd")
                m_leader = child;
        }
        if (m_leader == 0)
            QThread::msleep(100);
    }
    QVERIFY(m_leader > 0);
    QVERIFY(WaitInside("systemctl is-system-running", "running", 120000) ||
            Inside("systemctl is-system-running").out.contains("degraded"));
    const Result sims = Inside("systemctl start \"$(systemd-escape --path --template=orvel-sim@.service " + kExampleDevice +
                               ")\" orvel-sim@run-line9.service");
    QVERIFY2(sims.status == 0, qPrintable(sims.out + Inside("journalctl -n 30 --no-pager").out));
}

// The shipped example with [modbus], as it is: active only once ready, then readings at the
// broker, Modbus input registers, and an SV write carried out.
void TestService::readyAndServing() {
    QVERIFY(Inside("install -d -m 0755 /etc/orvelseries/gateway && "
                   "install -m 0644 /usr/share/doc/orvelseries/gateway/example.toml /etc/orvelseries/gateway/demo.toml")
                .status == 0);
    const Result enabled = Inside("systemctl enable --now orvel-gateway@demo 2>&1");
    QVERIFY2(enabled.status == 0, qPrintable(enabled.out + Inside("journalctl -u orvel-gateway@demo --no-pager").out));
    qInfo().noquote() << "$ systemctl enable --now orvel-gateway@demo\n" + enabled.out;
    QCOMPARE(Property("orvel-gateway@demo", "Type"), QString("notify"));
    QCOMPARE(Property("orvel-gateway@demo", "SubState"), QString("running"));
    // systemd said it started only after the gateway had said it was polling.
    const QString journal = Inside("journalctl -u orvel-gateway@demo -o cat --no-pager").out;
    const qsizetype polling = journal.indexOf("gateway hall2 started");
    const qsizetype started = journal.indexOf(QRegularExpression("^Started .*demo", QRegularExpression::MultilineOption));
    QVERIFY2(polling >= 0 && started > polling, qPrintable(journal));
    // The Modbus thread lowered its priority: the unit's system call filter let it.
    QVERIFY2(!journal.contains("runs at the bus threads' priority"), qPrintable(journal));

    const Result pv = Inside("mosquitto_sub -h 127.0.0.1 -t orvelseries/hall2/line4/03/pv -C 1 -W 30");
    QVERIFY2(pv.status == 0 && pv.out.contains("\"decimals\":1"), qPrintable(pv.out));
    // Once 03 has answered: PV, its decimal count, online.
    const QString mbpoll = "mbpoll -m tcp -p 1502 -a 3 -t 3 -r 1 -c 5 -1 127.0.0.1";
    QVERIFY2(WaitInside(mbpoll, "[3]: \t1"), qPrintable(Inside(mbpoll).out));
    const Result modbus = Inside(mbpoll);
    QVERIFY2(modbus.status == 0 && modbus.out.contains(QRegularExpression(R"(\[1\]:\s+24\d\s.*\[2\]:\s+1\s)",
                                                                          QRegularExpression::DotMatchesEverythingOption)),
             qPrintable(modbus.out));

    // The write, once the subscription holds (the retained SV arrived), then the SV read back.
    const Result write = Inside("rm -f /run/sv; (mosquitto_sub -h 127.0.0.1 -t orvelseries/hall2/line4/04/sv/result -C 1 -W 40 "
                                "> /run/sv &) ; mosquitto_sub -h 127.0.0.1 -t orvelseries/hall2/line4/04/sv -C 1 -W 20 >/dev/null && "
                                "mosquitto_pub -h 127.0.0.1 -t orvelseries/hall2/line4/04/sv/set -m 42.5 && "
                                "while ! grep -q value /run/sv; do sleep 0.1; done; cat /run/sv",
                                60000);
    QVERIFY2(write.out.contains("\"value\":42.5,\"ok\":true"), qPrintable(write.out));
    QCOMPARE(Property("orvel-gateway@demo", "NRestarts"), QString("0"));
    qInfo().noquote() << "$ journalctl -u orvel-gateway@demo\n" + Inside("journalctl -u orvel-gateway@demo --no-pager -n 12").out;
}

void TestService::reload_data() {
    QTest::addColumn<QString>("edit"); // sed expression applied to the running file
    QTest::addColumn<bool>("good");
    QTest::addColumn<QString>("says"); // in the journal, a pattern
    QTest::newRow("broken") << "s/^speed = 9600/speed = \"fast\"/" << false
                            << R"(/etc/orvelseries/gateway/demo.toml:\d+:9: bus\[0\]\.speed: must be a whole number)";
    QTest::newRow("good") << "s/^name = \"Oven 3\"/name = \"Oven 3 east\"/" << true
                          << "configuration reloaded from /etc/orvelseries/gateway/demo.toml";
    // 04 answered with one decimal before: the service's state says so to the reload's check.
    QTest::newRow("bounds beyond the decimals learnt") << "s/^max = 250.0/max = 2000/" << true
                                                        << "warning: bus line4, controller 04: max 2000 is above 999.9";
}

// A broken file fails the reload where systemctl shows it, the old configuration polling on; a
// good one runs.
void TestService::reload() {
    QFETCH(QString, edit);
    QFETCH(bool, good);
    QFETCH(QString, says);
    const QString pid = Property("orvel-gateway@demo", "MainPID");
    QVERIFY(Inside("cp /usr/share/doc/orvelseries/gateway/example.toml /etc/orvelseries/gateway/demo.toml && sed -i '" +
                   edit + "' /etc/orvelseries/gateway/demo.toml")
                .status == 0);
    const Result reload = Inside("systemctl reload orvel-gateway@demo");
    QVERIFY2((reload.status == 0) == good, qPrintable(reload.out + Inside("journalctl -u orvel-gateway@demo -n 20 --no-pager").out));
    QDeadlineTimer told(kWaitMs);
    while (!Inside("journalctl -u orvel-gateway@demo -o cat --no-pager").out.contains(QRegularExpression(says)) &&
           !told.hasExpired())
        QThread::msleep(200);
    QVERIFY2(!told.hasExpired(), qPrintable(says));
    QCOMPARE(Property("orvel-gateway@demo", "MainPID"), pid);
    QCOMPARE(Property("orvel-gateway@demo", "SubState"), QString("running"));
    // Polling goes on: 03's reading is fresh (its age, input register 4, back to 0 s). A steady
    // reading is published only once a heartbeat, so the broker cannot tell it within a test.
    const QString age = "mbpoll -m tcp -p 1502 -a 3 -t 3 -r 4 -c 1 -1 127.0.0.1";
    QVERIFY2(WaitInside(age, "[4]: \t0"), qPrintable(Inside(age).out));
}

void TestService::configurationThatCannotBeRead_data() {
    QTest::addColumn<QString>("instance");
    QTest::addColumn<QString>("prepare");
    QTest::addColumn<QString>("says");
    QTest::newRow("missing") << "nofile" << "true" << "/etc/orvelseries/gateway/nofile.toml: No such file or directory";
    QTest::newRow("root's alone") << "locked"
                                  << "install -m 0600 /usr/share/doc/orvelseries/gateway/example.toml "
                                     "/etc/orvelseries/gateway/locked.toml"
                                  << "/etc/orvelseries/gateway/locked.toml: Permission denied";
}

// Fails once, saying which file and why, and stays failed: no restart every 5 s.
void TestService::configurationThatCannotBeRead() {
    QFETCH(QString, instance);
    QFETCH(QString, prepare);
    QFETCH(QString, says);
    const QString unit = "orvel-gateway@" + instance;
    QVERIFY(Inside(prepare).status == 0);
    QVERIFY(Inside("systemctl start " + unit).status != 0);
    QCOMPARE(Property(unit, "ActiveState"), QString("failed"));
    QCOMPARE(Property(unit, "ExecMainStatus"), QString("2"));
    QCOMPARE(Property(unit, "NRestarts"), QString("0"));
    const QString journal = Inside("journalctl -u " + unit + " -o cat --no-pager").out;
    QVERIFY2(journal.contains(says), qPrintable(journal));
    QVERIFY2(!journal.contains(":0:0"), qPrintable(journal));
    Inside("systemctl reset-failed " + unit);
}

// A bus thread that stops coming round (held where it is, as a thread stuck in a driver would
// be) is named once in the journal, and the watchdog restarts the service.
void TestService::stalledBusRestarts() {
    Write("/etc/orvelseries/gateway/dog.toml",
          "[mqtt]\nhost = \"127.0.0.1\"\n[[bus]]\nname = \"line9\"\ndevice = \"/run/line9\"\n"
          "[[bus.controller]]\naddress = 9\n");
    Write("/etc/systemd/system/orvel-gateway@dog.service.d/watchdog.conf", "[Service]\nWatchdogSec=10s\n");
    Inside("systemctl daemon-reload");
    const Result start = Inside("systemctl start orvel-gateway@dog");
    QVERIFY2(start.status == 0, qPrintable(Inside("journalctl -u orvel-gateway@dog --no-pager").out));
    QVERIFY(Inside("mosquitto_sub -h 127.0.0.1 -t orvelseries/dog/line9/09/pv -C 1 -W 30").status == 0);
    const qint64 pid = Property("orvel-gateway@dog", "MainPID").toLongLong();
    QVERIFY(pid > 0);
    // The host's number of that process: the container's namespace sees its own.
    qint64 hostPid = 0;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        QFile status("/proc/" + entry + "/status");
        if (!entry.toLongLong() || !status.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(status.readAll());
        const QRegularExpressionMatch nspid = QRegularExpression("NSpid:\\s+\\d+\\s+(\\d+)\\n").match(text);
        QFile cgroup("/proc/" + entry + "/cgroup");
        if (nspid.hasMatch() && nspid.captured(1).toLongLong() == pid && cgroup.open(QIODevice::ReadOnly) &&
            cgroup.readAll().contains("orvel-gateway@dog.service"))
            hostPid = entry.toLongLong();
    }
    QVERIFY(hostPid > 0);
    pid_t thread = 0;
    for (const QString& tid : QDir(QString("/proc/%1/task").arg(hostPid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QString("/proc/%1/task/%2/comm").arg(hostPid).arg(tid));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "bus line9")
            thread = static_cast<pid_t>(tid.toLong());
    }
    QVERIFY(thread > 0);
    // Only that thread stops; the rest of the gateway runs on.
    QVERIFY(ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) == 0);
    QVERIFY(ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) == 0);
    const bool restarted = WaitInside("systemctl show -P NRestarts orvel-gateway@dog", "1", 90000);
    ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
    waitpid(thread, nullptr, __WALL | WNOHANG);
    const QString journal = Inside("journalctl -u orvel-gateway@dog -o cat --no-pager").out;
    QVERIFY2(restarted, qPrintable(journal));
    QCOMPARE(journal.count("bus line9 has stopped coming round its loop"), 1);
    QVERIFY2(journal.contains("Watchdog timeout"), qPrintable(journal));
    QVERIFY(WaitInside("systemctl is-active orvel-gateway@dog", "active"));
    Inside("systemctl stop orvel-gateway@dog");
}

// A bus reached through the system's own device server (Debian's ser2net and its unit, set up
// on the plant network's address, given as a number as a private network needs), the
// gateway's unit as shipped: readings at the broker; the server stopped and started again, the
// bus named gone and back in the journal and readings flowing again.
void TestService::busBehindDeviceServer() {
    const Result sim = Inside("systemctl start orvel-sim@run-line7.service");
    QVERIFY2(sim.status == 0, qPrintable(sim.out));
    QProcess address;
    address.setProcessChannelMode(QProcess::MergedChannels);
    address.start("nsenter", {"-t", QString::number(m_leader), "-n", "ip", "addr", "add", "10.0.0.5/32", "dev", "lo"});
    QVERIFY2(address.waitForFinished() && address.exitCode() == 0, address.readAll().constData());
    const Result server = Inside("systemctl enable --now ser2net 2>&1");
    QVERIFY2(server.status == 0, qPrintable(server.out));
    QCOMPARE(Property("ser2net", "SubState"), QString("running"));
    // Every reading published: one heard after the server's restart is a fresh one, not the retained.
    Write("/etc/orvelseries/gateway/plant.toml",
          "[gateway]\nname = \"plant\"\npublish = \"every\"\n[mqtt]\nhost = \"127.0.0.1\"\n[[bus]]\nname = "
          "\"line7\"\n"
          "device = \"tcp://10.0.0.5:4001\"\nspeed = 9600\n"
          "[[bus.controller]]\naddress = 9\n");
    const Result start = Inside("systemctl start orvel-gateway@plant");
    QVERIFY2(start.status == 0,
             qPrintable(start.out + Inside("journalctl -u orvel-gateway@plant --no-pager").out));
    const QString reading = "mosquitto_sub -h 127.0.0.1 -t orvelseries/plant/line7/09/pv -R -C 1 -W 30";
    const QRegularExpression drifting(R"("value":2[01]\.\d,)"); // 09's PV, from 20.0 toward its SV
    const Result pv = Inside(reading);
    QVERIFY2(pv.status == 0 && pv.out.contains(drifting),
             qPrintable(pv.out + Inside("journalctl -u orvel-gateway@plant --no-pager").out));

    const QString journal = "journalctl -u orvel-gateway@plant -o cat --no-pager";
    QVERIFY(Inside("systemctl stop ser2net").status == 0);
    QVERIFY2(WaitInside(journal, "bus line7: tcp://10.0.0.5:4001 has gone"),
             qPrintable(Inside(journal).out));
    QVERIFY(Inside("systemctl start ser2net").status == 0);
    QVERIFY2(WaitInside(journal, "bus line7: tcp://10.0.0.5:4001 is back"), qPrintable(Inside(journal).out));
    const Result again = Inside(reading);
    QVERIFY2(again.status == 0 && again.out.contains(drifting), qPrintable(again.out + Inside(journal).out));
    QCOMPARE(Property("orvel-gateway@plant", "NRestarts"), QString("0"));
    Inside("systemctl stop orvel-gateway@plant");
}

// Every line the gateway wrote is in the journal at its own level, its prefix taken off.
void TestService::journalPriorities() {
    // The gateway's lines, and those of its --check that a reload runs through the shell.
    const QStringList lines = Inside("journalctl -u 'orvel-gateway@*' -o json --no-pager").out.split('\n', Qt::SkipEmptyParts);
    const QList<QPair<QString, int>> levels = {{"started:", 6},
                                               {"configuration reloaded", 5},
                                               {"has stopped coming round", 3},
                                               {"tcp://10.0.0.5:4001 has gone", 3},
                                               {"tcp://10.0.0.5:4001 is back", 5},
                                               {"No such file or directory", 3},
                                               {"Permission denied", 3},
                                               {": bus[0].speed: must be a whole number", 3},
                                               {"write of SV 42.5 to 04 done", 5}};
    QSet<QString> seen;
    for (const QString& line : lines) {
        const QJsonObject entry = QJsonDocument::fromJson(line.toUtf8()).object();
        const QString from = entry.value("SYSLOG_IDENTIFIER").toString();
        if (from != "orvel-gateway" && from != "sh")
            continue;
        const QString message = entry.value("MESSAGE").toString();
        QVERIFY2(!message.startsWith('<'), qPrintable(message));
        for (const auto& [text, level] : levels) {
            if (message.contains(text)) {
                QVERIFY2(entry.value("PRIORITY").toString().toInt() == level, qPrintable(line));
                seen.insert(text);
            }
        }
    }
    QCOMPARE(seen.size(), levels.size());
}

void TestService::securityRating() {
    const Result r = Inside("systemd-analyze security --no-pager orvel-gateway@demo.service");
    const QRegularExpressionMatch rating = QRegularExpression(R"(Overall exposure level for \S+: (\d+\.\d))").match(r.out);
    QVERIFY2(rating.hasMatch(), qPrintable(r.out));
    QVERIFY2(rating.captured(1).toDouble() <= 2.0, qPrintable(r.out));
}

// A stop is quick and tells the broker the gateway is offline.
void TestService::stopPublishesOffline() {
    const Result r = Inside("rm -f /run/status; (mosquitto_sub -h 127.0.0.1 -t orvelseries/hall2/status -C 2 -W 30 > /run/status &); "
                            "while ! grep -q online /run/status 2>/dev/null; do sleep 0.1; done; "
                            "start=$(date +%s%N); systemctl stop orvel-gateway@demo; end=$(date +%s%N); "
                            "while ! grep -q offline /run/status; do sleep 0.1; done; "
                            "echo stop took $(( (end - start) / 1000000 )) ms",
                            60000);
    const QRegularExpressionMatch took = QRegularExpression("stop took (\\d+) ms").match(r.out);
    QVERIFY2(took.hasMatch(), qPrintable(r.out));
    QVERIFY2(took.captured(1).toInt() < 2000, qPrintable(r.out)); // the issue's bound; well within TimeoutStopSec
    QCOMPARE(Property("orvel-gateway@demo", "Result"), QString("success"));
    QVERIFY(Inside("systemctl start orvel-gateway@demo").status == 0);
}

// The package's life, as Debian's own service packages live it.
void TestService::upgradeRestartsAndRemovalDisables() {
    const QString before = Property("orvel-gateway@demo", "MainPID");
    // A changed unit file is read again: the package's install runs daemon-reload.
    Inside("touch /lib/systemd/system/orvel-gateway@.service && systemctl daemon-reload && "
           "echo '# changed' >> /lib/systemd/system/orvel-gateway@.service");
    QCOMPARE(Property("orvel-gateway@demo", "NeedDaemonReload"), QString("yes"));
    const Result upgrade = Inside("DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall /debs/orvelseries-gateway_*.deb 2>&1",
                                  120000);
    QVERIFY2(upgrade.status == 0, qPrintable(upgrade.out));
    QCOMPARE(Property("orvel-gateway@demo", "NeedDaemonReload"), QString("no"));
    QCOMPARE(Property("orvel-gateway@demo", "SubState"), QString("running"));
    QVERIFY2(Property("orvel-gateway@demo", "MainPID") != before, "not restarted by the upgrade");

    const Result removal = Inside("DEBIAN_FRONTEND=noninteractive apt-get remove -y orvelseries-gateway 2>&1", 120000);
    QVERIFY2(removal.status == 0, qPrintable(removal.out));
    QVERIFY(Property("orvel-gateway@demo", "ActiveState") != "active");
    const Result dangling = Inside("find -L /etc/systemd/system -type l; ls /etc/systemd/system/*.wants");
    QVERIFY2(!dangling.out.contains("orvel-gateway"), qPrintable(dangling.out));

    // Removal keeps an instance's state for a reinstall; purging takes it away, wherever the
    // dynamic user's state directory put it.
    const QString stateFiles = "find /var/lib/orvelseries/ /var/lib/private/orvelseries/ -mindepth 1 2>/dev/null";
    const Result kept = Inside(stateFiles);
    QVERIFY2(kept.out.contains("gateway/demo"), qPrintable(kept.out));
    const Result purge = Inside("DEBIAN_FRONTEND=noninteractive apt-get purge -y orvelseries-gateway 2>&1", 120000);
    QVERIFY2(purge.status == 0, qPrintable(purge.out));
    const Result left = Inside(stateFiles + "; ls -ld /var/lib/orvelseries /var/lib/private/orvelseries 2>&1");
    QVERIFY2(!left.out.contains("gateway") && left.out.count("No such file") == 2, qPrintable(left.out));
}

void TestService::cleanupTestCase() {
    if (m_container.state() == QProcess::NotRunning)
        return;
    m_container.terminate(); // SIGTERM: the system inside shuts down
    if (!m_container.waitForFinished(60000)) {
        m_container.kill();
        m_container.waitForFinished();
    }
}

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
