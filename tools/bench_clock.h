// SPDX-License-Identifier: GPL-3.0-or-later
// The clocks the benchmarks read, and an event loop run for a set time.
#pragma once

#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <ctime>

// The whole process's CPU time, user and system, every thread.
inline double CpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The calling thread's CPU time.
inline double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// A loop of its own: quitting the application's loop would also close every window.
inline void RunEventLoop(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}
