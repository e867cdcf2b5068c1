// SPDX-License-Identifier: GPL-3.0-or-later
#include "answer_timing.h"

#include <QSocketNotifier>

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

int CharacterBits(int dataBits, int parity, int stopCode) {
    return 1 + dataBits + (parity != 0 ? 1 : 0) + (stopCode == 2 ? 2 : 1);
}

std::chrono::microseconds WireTime(int length, uint32_t speed, int charBits) {
    if (speed == 0 || length <= 0)
        return std::chrono::microseconds(0);
    const long long bits = static_cast<long long>(length) * charBits;
    return std::chrono::microseconds((bits * 1'000'000 + speed - 1) / speed);
}

std::chrono::microseconds AnswerJudgeDelay(int requestLength, uint32_t speed, int charBits,
                                           std::chrono::milliseconds tick) {
    const std::chrono::microseconds due = WireTime(requestLength + FULL_ANSWER_LENGTH, speed, charBits) + kAnswerMargin;
    return due > tick ? due : std::chrono::microseconds(0);
}

ArrivalWatch::ArrivalWatch(QObject* parent) : QObject(parent) {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0)
        return; // no times then; the answers are judged all the same
    // Enabled for good: being edge-triggered, the epoll descriptor wakes the loop once per
    // arrival, so the notifier needs no turning on and off around each request.
    m_notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { Collect(0); });
}

ArrivalWatch::~ArrivalWatch() {
    delete m_notifier;
    if (m_epoll >= 0)
        close(m_epoll);
}

void ArrivalWatch::Watch(int fd) {
    if (m_epoll < 0)
        return;
    if (m_fd >= 0)
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_fd, nullptr); // fails harmlessly when it was closed
    m_fd = -1;
    if (fd < 0)
        return;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET; // reported once per arrival, however long it stays unread
    event.data.fd = fd;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) == 0 ||
        (errno == EEXIST && epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) == 0))
        m_fd = fd;
}

bool ArrivalWatch::Collect(int timeoutMs) {
    if (m_epoll < 0)
        return false;
    epoll_event events[4];
    int n = 0;
    do {
        n = epoll_wait(m_epoll, events, 4, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    if (m_bNoting)
        m_last = Clock::now();
    return true;
}

void ArrivalWatch::Start() {
    m_bNoting = false;
    Collect(0); // what came before the request is no part of its answer
    m_last.reset();
    m_bNoting = m_fd >= 0;
    int queued = 0;
    if (m_bNoting && ioctl(m_fd, FIONREAD, &queued) == 0 && queued > 0)
        m_last = Clock::now();
}

void ArrivalWatch::Stop() {
    if (m_bNoting)
        Collect(0);
    m_bNoting = false;
}

void ArrivalWatch::WaitUntil(Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return;
        if (m_epoll < 0 || m_fd < 0 || !m_bNoting) {
            std::this_thread::sleep_until(deadline);
            return;
        }
        Collect(static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
}
