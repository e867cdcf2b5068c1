// SPDX-License-Identifier: GPL-3.0-or-later
#include "gateway_rig.h"

#include <QFile>

QString WriteFile(const QTemporaryDir& dir, const QString& name, const QString& text) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(text.toUtf8());
    return path;
}

std::unique_ptr<QProcess> StartGateway(const QStringList& args) {
    auto process = std::make_unique<QProcess>();
    // As systemd runs it: stderr is the journal's stream, named in JOURNAL_STREAM, so that each
    // line carries its priority. The shell hands its process over to the gateway.
    process->start("/bin/sh", QStringList{"-c",
                                          "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) && exec \"$0\" \"$@\"",
                                          GATEWAY_EXE} +
                                  args);
    if (!process->waitForStarted())
        qFatal("orvel-gateway did not start");
    return process;
}

CtlResult RunGateway(const QStringList& args) {
    QProcess process;
    process.start(GATEWAY_EXE, args);
    CtlResult r;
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
    options.pvMoves = false;
    auto bus = std::make_unique<SimServer>(options);
    std::string error;
    if (!bus->Start(&error))
        qFatal("simulated bus: %s", error.c_str());
    return bus;
}
