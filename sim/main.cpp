// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-sim: a simulated bus of controllers for the console, for other programs or behind a
// real converter. Prints the device path, serves until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "iso_time.h"
#include "sim_cli.h"
#include "sim_server.h"

namespace {

void LogLine(const std::string& line) {
    char stamp[ISO_TIME_SIZE];
    WriteIsoTime(std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count(),
                 stamp);
    std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
}

} // namespace

int main(int argc, char** argv) {
    SimCommandLine line;
    std::string error;
    if (!ParseSimCommandLine(std::vector<std::string>(argv + 1, argv + argc), &line, &error)) {
        std::fprintf(stderr, "orvel-sim: %s\nTry 'orvel-sim --help'.\n", error.c_str());
        return 2;
    }
    if (line.help) {
        std::fputs(SimUsage(), stdout);
        return 0;
    }
    if (line.version) {
        std::puts("orvel-sim " ORVEL_VERSION);
        return 0;
    }
    if (line.verbose)
        line.options.log = LogLine;

    // Blocked before the serving thread exists, so that it inherits the mask and only the wait
    // below takes these signals; the link is then always removed on the way out. SIGUSR1 is the
    // serving thread telling this one that the line failed.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const pthread_t mainThread = pthread_self();
    line.options.failed = [mainThread] { pthread_kill(mainThread, SIGUSR1); };

    SimServer server(line.options);
    if (!server.Start(&error)) {
        std::fprintf(stderr, "orvel-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", server.DevicePath().c_str());
    std::fflush(stdout);

    // Asleep until a stop signal, or the serving thread's word that the line failed (a failure
    // before this wait leaves its signal pending, so it is not missed).
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    const std::string failure = server.Running() ? std::string() : server.LastError();
    server.Stop();
    if (!failure.empty()) {
        std::fprintf(stderr, "orvel-sim: %s\n", failure.c_str());
        return 1;
    }
    return 0;
}
