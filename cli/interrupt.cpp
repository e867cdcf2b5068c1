// SPDX-License-Identifier: GPL-3.0-or-later
#include "interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace {

volatile sig_atomic_t g_stopRequested = 0;
sigset_t g_waitMask; // the mask inside a wait: the stop signals let through

void OnStopSignal(int) {
    g_stopRequested = 1;
}

timespec ToTimespec(std::chrono::microseconds duration) {
    if (duration.count() < 0)
        duration = std::chrono::microseconds{0};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>((duration - seconds).count() * 1000)};
}

} // namespace

void InstallInterruptHandling() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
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

WaitResult WaitReadable(int fd, std::chrono::microseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (Interrupted())
            return WaitResult::Interrupted;
        pollfd watch{fd, POLLIN, 0};
        const timespec limit = ToTimespec(
            std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now()));
        const int n = ppoll(&watch, fd >= 0 ? 1 : 0, &limit, &g_waitMask);
        if (n < 0 && errno == EINTR)
            continue; // the flag decides; any other signal only shortened the wait
        if (n <= 0)
            return WaitResult::TimedOut;
        // A device that has gone reports POLLHUP (often with POLLIN) while reads give nothing;
        // waiting on would spin until the deadline.
        if ((watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            return WaitResult::HungUp;
        return WaitResult::Readable;
    }
}

bool Pause(std::chrono::microseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return !Interrupted();
        if (WaitReadable(-1, left) == WaitResult::Interrupted)
            return false;
    }
}
