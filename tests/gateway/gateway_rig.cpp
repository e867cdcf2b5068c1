// SPDX-License-Identifier: GPL-3.0-or-later
#include "gateway_rig.h"

#include <QDeadlineTimer>
#include <QFile>

// Writes configuration files, runs the gateway as a separate process, and brings up a simulated
// bus or a RabbitMQ broker for it to talk to. Configuration files go into a temporary directory
// first, since the processes are given their paths. StartGateway hands back a running process and
// RunGateway waits for the end and collects the output. Set-up errors outside the broker end the
// test program through qFatal, while RabbitBroker reports its own through a bool and a reason.
QString WriteFile(const QTemporaryDir& dir, const QString& name, const QString& text) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(text.toUtf8());
    return path;
}

std::unique_ptr<QProcess> StartGateway(const QStringList& args, const QStringList& environment) {
    auto process = std::make_unique<QProcess>();
    if (!environment.isEmpty())
        process->setEnvironment(QProcess::systemEnvironment() + environment);
    // As systemd runs it: stderr is the journal's stream, named in JOURNAL_STREAM, so that each
    // line carries its priority. The shell hands its process over to the gateway.
    process->start("/bin/sh", QStringList{"-c",
                                          "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) && exec \"$0\" \"$@\"",
                                          GATEWAY_EXE} +
                                  args);
    // Only the shell's start is awaited here; a test that needs the gateway further along waits
    // for its output or for bus answers.
    if (!process->waitForStarted())
        qFatal("orvel-gateway did not start");
    return process;
}

CtlResult RunGateway(const QStringList& args, const QStringList& environment) {
    QProcess process;
    if (!environment.isEmpty())
        process.setEnvironment(QProcess::systemEnvironment() + environment);
    process.start(GATEWAY_EXE, args);
    CtlResult r;
    // On a timeout the result goes back without exit code or output, and the QProcess destructor
    // kills what still runs.
    if (!process.waitForFinished(30000))
        return r;
    r.status = process.exitCode();
    r.out = QString::fromUtf8(process.readAllStandardOutput());
    r.err = QString::fromUtf8(process.readAllStandardError());
    return r;
}

// A simulated bus with fixed values, each controller's faults given.
std::unique_ptr<SimServer> StartBus(std::vector<SimController> controllers, std::map<int, SimFaults> faults) {
    SimOptions options;
    options.controllers = std::move(controllers);
    options.controllerFaults = std::move(faults);
    // The PV stays as given, so a test can expect exactly -12.3 over MQTT and -123 in a Modbus
    // register.
    options.pvMoves = false;
    auto bus = std::make_unique<SimServer>(options);
    std::string error;
    if (!bus->Start(&error))
        qFatal("simulated bus: %s", error.c_str());
    return bus;
}

// The MQTT port is picked here, so Port() is valid before Start and stays the same over a restart.
RabbitBroker::RabbitBroker() : m_port(FreeLoopbackPort()) {
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    m_epmd.setProcessChannelMode(QProcess::MergedChannels);
}

RabbitBroker::~RabbitBroker() {
    // m_dir is declared first and so destroyed last, after the processes that use its files have
    // ended.
    Stop();
}

bool RabbitBroker::Start(QString* why) {
    const QString server = QStringLiteral("/usr/lib/rabbitmq/bin/rabbitmq-server");
    if (!QFile::exists(server)) {
        *why = "RabbitMQ is not installed (" + server + "; Debian's rabbitmq-server)";
        return false;
    }
    const int amqpPort = FreeLoopbackPort();
    const int epmdPort = FreeLoopbackPort();
    const int distributionPort = FreeLoopbackPort();
    WriteFile(m_dir, "rabbitmq.conf",
              QStringLiteral("listeners.tcp.default = 127.0.0.1:%1\nmqtt.listeners.tcp.default = 127.0.0.1:%2\n"
                             "mqtt.allow_anonymous = true\nloopback_users = none\n")
                  .arg(amqpPort)
                  .arg(m_port));
    WriteFile(m_dir, "enabled_plugins", "[rabbitmq_mqtt].\n");
    // The epmd must be up before the server, which is pointed at it by ERL_EPMD_PORT below.
    m_epmd.start(QStringLiteral("epmd"), {"-port", QString::number(epmdPort)});
    if (!m_epmd.waitForStarted()) {
        *why = "epmd did not start";
        return false;
    }
    QStringList environment = QProcess::systemEnvironment();
    environment << "HOME=" + m_dir.path() // its Erlang cookie
                << "RABBITMQ_CONFIG_FILE=" + m_dir.filePath("rabbitmq.conf")
                << "RABBITMQ_ENABLED_PLUGINS_FILE=" + m_dir.filePath("enabled_plugins")
                << "RABBITMQ_MNESIA_BASE=" + m_dir.filePath("mnesia") << "RABBITMQ_LOG_BASE=" + m_dir.filePath("log")
                << "RABBITMQ_LOGS=-" << QStringLiteral("RABBITMQ_NODENAME=test%1@localhost").arg(m_port)
                << QStringLiteral("RABBITMQ_NODE_PORT=%1").arg(amqpPort)
                << QStringLiteral("RABBITMQ_DIST_PORT=%1").arg(distributionPort)
                << QStringLiteral("ERL_EPMD_PORT=%1").arg(epmdPort)
                // The script then hands over to the broker itself, which SIGTERM stops.
                << "RUNNING_UNDER_SYSTEMD=true";
    m_server.setEnvironment(environment);
    m_server.setWorkingDirectory(m_dir.path());
    m_server.start(server, {});
    if (!m_server.waitForStarted()) {
        *why = "rabbitmq-server did not start";
        return false;
    }
    QString log;
    QDeadlineTimer deadline(90000);
    // The log is gathered over all reads, because the awaited text may arrive split between two of
    // them.
    while (!log.contains(QStringLiteral("Server startup complete"))) {
        // A server that exits early fails at once instead of using up the 90 s; processes still
        // running are left to Stop.
        if (m_server.state() != QProcess::Running || deadline.hasExpired()) {
            *why = "RabbitMQ did not come up: " + log.right(2000);
            return false;
        }
        // At least 1 ms is waited, and the result is ignored because the loop checks state and
        // deadline itself.
        m_server.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
        log += QString::fromLocal8Bit(m_server.readAll());
    }
    return true;
}

void RabbitBroker::Stop() {
    // The server goes first, so that its epmd is still there while it shuts down.
    for (QProcess* p : {&m_server, &m_epmd}) {
        // Skipping processes that do not run lets Stop be called twice, or after a Start that
        // failed halfway.
        if (p->state() == QProcess::NotRunning)
            continue;
        p->terminate();
        if (!p->waitForFinished(30000)) {
            p->kill();
            p->waitForFinished();
        }
    }
}
