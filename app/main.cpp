// SPDX-License-Identifier: GPL-3.0-or-later
// orvelseries: the command line, the optional simulated bus, then the console.
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStringList>

#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include "com_map.h"
#include "command_line.h"
#include "csv_log.h"
#include "desktop_session.h"
#include "journal.h"
#include "port_settings.h"
#include "sim_server.h"
#include "application.h"

int main(int argc, char** argv) {
    // The command line is read before any window system is touched, so --help, --version and
    // mistakes are answered on a machine without a display too.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine options = ParseCommandLine(arguments);
    if (options.exitCode >= 0) {
        std::fputs(options.output.toLocal8Bit().constData(), options.exitCode == 0 ? stdout : stderr);
        return options.exitCode;
    }
    // A log to a pipe whose reader has gone, or to a file past its size limit, gets an error
    // from write, which the log reports; the default actions would end the console on the spot.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    // Before the simulated bus starts and before Qt looks for a window system.
    const QString program = QFileInfo(arguments.first()).fileName();
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString noSession = MissingDesktopSession(program, environment);
    if (noSession.isEmpty())
        noSession = UnreachableDisplay(program, environment);
    if (!noSession.isEmpty()) {
        std::fputs(noSession.toLocal8Bit().constData(), stderr);
        return kNoDesktopSession;
    }
    for (const auto& [port, device] : options.devices)
        SetComDevicePath(port, device);

    // Outlives the application object, so the bus is still there when the console closes its port.
    std::unique_ptr<SimServer> bus;
    if (options.demo) {
        bus = std::make_unique<SimServer>(SimOptions{});
        std::string error;
        if (!bus->Start(&error)) {
            std::fprintf(stderr, "orvelseries: the simulated bus did not start: %s\n", error.c_str());
            return 1;
        }
        SetComDevicePath(1, bus->DevicePath());
    }

    // The journal outlives the console, which reports to it up to its end, and the CSV log,
    // which writes what is left when it stops.
    Journal journal;
    for (int port = 1; port <= kPortCount; ++port)
        journal.SetDevice(port, ComDevicePath(port));
    CsvLog log(journal);
    if (!options.logPath.empty()) {
        std::string error;
        if (!log.Open(options.logPath, &error)) {
            std::fprintf(stderr, "orvelseries: --log: %s\n", error.c_str());
            return 1;
        }
    }

    CTestApp app(argc, argv);
    app.m_pJournal = &journal;
    app.m_bOpenMonitor = options.monitor;
    app.m_bKernelRs485 = options.rs485;
    app.m_bDemo = options.demo;
    if (!options.logPath.empty())
        app.m_pLog = &log;
    app.InitInstance();
    // The log gets a bounded time for what is still to be written, whatever its file does.
    if (const uint64_t lost = log.Close(); lost != 0)
        std::fprintf(stderr, "orvelseries: log: %llu %s not written to %s\n", static_cast<unsigned long long>(lost),
                     lost == 1 ? "row" : "rows", options.logPath.c_str());
    return 0;
}
