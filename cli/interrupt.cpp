// SPDX-License-Identifier: GPL-3.0-or-later
#include "interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include "line_transport.h"

namespace {

// Turns SIGINT and SIGTERM into a flag that the waits check. InstallInterruptHandling must run
// first: it fills g_waitMask, which WaitReadable hands to ppoll. Pause is the same wait without a
// descriptor, repeated until its own deadline.
volatile sig_atomic_t g_stopRequested = 0;
sigset_t g_waitMask; // the mask inside a wait: the stop signals let through

void OnStopSignal(int) {
    g_stopRequested = 1;
}

} // namespace

void InstallInterruptHandling() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Saves the caller's old mask, so other signals it had blocked stay blocked during a wait. A
    // stop signal arriving before the handler is set stays pending until the first wait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, &g_waitMask);
    sigdelset(&g_waitMask, SIGINT);
    sigdelset(&g_waitMask, SIGTERM);

    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() {
    return g_stopRequested != 0;
}

const sigset_t* StopSignalsLetThrough() {
    return &g_waitMask;
}

bool Pause(std::chrono::microseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return !Interrupted();
        if (Interrupted())
            return false;
        const timespec limit = ToTimespec(left);
        ppoll(nullptr, 0, &limit, &g_waitMask); // a stop signal ends it, the flag says so
    }
}
