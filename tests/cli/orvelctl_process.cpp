// SPDX-License-Identifier: GPL-3.0-or-later
#include "orvelctl_process.h"

#include <signal.h>

#include <QDeadlineTimer>
#include <QtTest>

// Runs orvelctl as a child process for the tests and builds the simulated bus it talks to. A
// command that ends by itself is run and collected in one call; a long-running one is started,
// watched through its output, signalled and then waited for by the caller. The two waiting
// functions append to the caller's string, so text from earlier reads still counts when the same
// string is passed again.
CtlResult RunCtl(const QStringList& args, int waitMs) {
    QProcess process;
    process.start(QStringLiteral(ORVELCTL_EXE), args);
    CtlResult result;
    // On this path status keeps its initial -1, which no normal exit yields.
    if (!process.waitForStarted() || !process.waitForFinished(waitMs)) {
        process.kill();
        process.waitForFinished();
        result.err = QStringLiteral("did not finish in time");
        return result;
    }
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

std::unique_ptr<QProcess> StartCtl(const QStringList& args) {
    auto process = std::make_unique<QProcess>();
    process->start(QStringLiteral(ORVELCTL_EXE), args);
    process->waitForStarted();
    return process;
}

bool WaitForLines(QProcess& process, int lines, QString* out, int waitMs) {
    QDeadlineTimer deadline(waitMs);
    while (out->count(QLatin1Char('\n')) < lines) {
        // An ended process is given up only once its buffered output is used up, so last lines
        // printed just before exit still count.
        if (process.state() != QProcess::Running && process.bytesAvailable() == 0)
            return false;
        if (deadline.hasExpired())
            return false;
        process.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
        *out += QString::fromUtf8(process.readAllStandardOutput());
    }
    return true;
}

void Signal(QProcess& process, int sig) {
    const auto pid = static_cast<pid_t>(process.processId());
    if (pid > 0)
        kill(pid, sig);
}

bool WaitForError(QProcess& process, const QString& text, QString* err, int waitMs) {
    QDeadlineTimer deadline(waitMs);
    // waitForReadyRead() watches the current read channel only, so without the switch new stderr
    // text would not end the wait. The channel is set back below because WaitForLines() waits on
    // stdout.
    process.setReadChannel(QProcess::StandardError);
    bool found = false;
    for (;;) {
        *err += QString::fromUtf8(process.readAllStandardError());
        // Tested after the read and before the state check, so a message printed right before exit
        // is found.
        found = err->contains(text);
        if (found || process.state() != QProcess::Running || deadline.hasExpired())
            break;
        process.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
    process.setReadChannel(QProcess::StandardOutput);
    return found;
}

std::unique_ptr<SimServer> StartTestBus() {
    SimOptions options;
    // Each entry is address, PV, SV and decimals; the fault table below is keyed by the same
    // addresses.
    options.controllers = {{1, -12.3, 25.0, 1}, {3, 150, 200, 0}, {5, 1, 1, 0},
                           {7, 1.5, 2.5, 1},    {9, 10, 20, 0},   {11, 12.34, 45.67, 2}, {13, 1, 1, 1}};
    options.pvMoves = false;
    options.controllerFaults[5].silence = 1;
    options.controllerFaults[7].badBcc = 1;
    options.controllerFaults[9].wrongAddress = 1;
    options.controllerFaults[11].split = 1;
    options.controllerFaults[11].splitPauseMs = 20;
    // Six characters in place of the value: a blank sign, four dashes where the digits belong, and
    // 1 for the decimals.
    options.controllerFaults[13].valueText = " ----1";
    auto bus = std::make_unique<SimServer>(options);
    std::string error;
    if (!bus->Start(&error))
        qFatal("simulated bus: %s", error.c_str());
    return bus;
}
