// SPDX-License-Identifier: GPL-3.0-or-later
// When the console may judge an answer, and when the bytes of one arrived.
//
// Principles of operation:
// - A poll tick gives a controller one tick period to answer. At slow speeds the request and a
//   whole answer alone take longer than that on the wire, so the answer is judged only once their
//   wire time plus a margin has passed since the write began (AnswerJudgeDelay).
// - The answer time is measured from the request's last byte leaving the port (after the drain)
//   to the answer's last byte arriving. ArrivalWatch notes the time of each arrival without
//   reading a byte: the answer tick still reads what has come, as before. The port's descriptor
//   is watched edge-triggered through an epoll descriptor, which is readable only when new bytes
//   have come since the last look, so bytes left unread never keep the event loop busy.
#pragma once

#include <QObject>

#include <chrono>
#include <cstdint>
#include <optional>

class QSocketNotifier;

// A whole answer frame: ACK, STX, address, "RD", item, sign, four digits, decimals, ETX, BCC.
inline constexpr int FULL_ANSWER_LENGTH = 16;
// What an answer is given beyond the wire time of the request and a whole answer.
inline constexpr std::chrono::milliseconds kAnswerMargin{50};

// Bits of one character on the line: start, data, parity (0 none, else one) and stop bits
// (stop code 2: two, else one).
[[nodiscard]] int CharacterBits(int dataBits, int parity, int stopCode);
// The time length bytes take on the wire; zero for speed 0.
[[nodiscard]] std::chrono::microseconds WireTime(int length, uint32_t speed, int charBits);
// How long after the write of a requestLength-byte request began its answer may be judged:
// zero when the request's and a whole answer's wire time plus kAnswerMargin fit in one tick
// (every speed from 1200 bit/s), else that time.
[[nodiscard]] std::chrono::microseconds AnswerJudgeDelay(int requestLength, uint32_t speed, int charBits,
                                                         std::chrono::milliseconds tick);

class ArrivalWatch : public QObject {
public:
    using Clock = std::chrono::steady_clock;

    explicit ArrivalWatch(QObject* parent = nullptr);
    ~ArrivalWatch() override;
    ArrivalWatch(const ArrivalWatch&) = delete;
    ArrivalWatch& operator=(const ArrivalWatch&) = delete;

    // Watches the open port's descriptor from now on; -1 watches nothing.
    void Watch(int fd);
    // A request has just gone out: forgets earlier arrivals and notes every later one. Bytes
    // already queued count as arrived now.
    void Start();
    // Notes arrivals that the event loop has not yet reported, and stops noting until the next
    // Start.
    void Stop();
    // Blocks the calling thread until deadline, noting each arrival as it comes (for a wait that
    // keeps the event loop out on purpose).
    void WaitUntil(Clock::time_point deadline);
    // The last arrival since Start; empty when nothing arrived.
    [[nodiscard]] std::optional<Clock::time_point> LastArrival() const { return m_last; }

private:
    // Takes the arrivals reported so far, waiting up to timeoutMs for one; true when there was one.
    bool Collect(int timeoutMs);

    int m_epoll = -1;
    int m_fd = -1;
    bool m_bNoting = false;
    QSocketNotifier* m_notifier = nullptr;
    std::optional<Clock::time_point> m_last;
};
