// SPDX-License-Identifier: GPL-3.0-or-later
// A controller's answer times over the last five minutes, in a fixed amount of memory and at a
// few additions per answer: ten 30-second slots, each a histogram of 54 bins four to the octave
// (0.5 ms to 4.1 s, and one bin below), with the slot's count, sum, least and most.
// A slot older than the window is reused for the current one, so nothing is ever freed or grown:
// 1,440 bytes per controller.
//
// The 95th percentile is read from the histogram (the bin where 95 % of the answers are reached,
// interpolated within it) and then held within the window's least and most: within a quarter
// octave of the true value, exact when the answers all took the same time.
//
// Not thread-safe: its bus thread adds and summarises; others read summaries (figures.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

class AnswerWindow {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSlot{30};
    static constexpr int kSlots = 10; // the current slot and the nine before: 4.5 to 5 minutes
    static constexpr int kEdges = 53; // 0.5 ms * 2^(k/4), k = 0..52: the lower edges of bins 1..53
    static constexpr int kBins = kEdges + 1;

    struct Summary {
        uint32_t count = 0; // answers in the window; the times below are zero without any
        std::chrono::microseconds mean{0};
        std::chrono::microseconds p95{0};
        std::chrono::microseconds most{0};
    };

    void Add(Clock::time_point now, std::chrono::microseconds answer);
    [[nodiscard]] Summary Summarise(Clock::time_point now) const;

    // The bin an answer time falls in (0: below 0.5 ms; kBins - 1: 4.1 s or more), and a bin's
    // lower edge in microseconds (0 for the first).
    [[nodiscard]] static int Bin(std::chrono::microseconds answer);
    [[nodiscard]] static int64_t LowerEdge(int bin);

private:
    struct Slot {
        int64_t index = -1; // the 30-second period since the clock's epoch it counts; -1 unused
        uint32_t count = 0;
        uint32_t leastUs = 0;
        uint32_t mostUs = 0;
        uint64_t sumUs = 0;
        std::array<uint16_t, kBins> bins{}; // each saturates at 65535: 2,000 answers a second to one bin
    };
    [[nodiscard]] static int64_t IndexOf(Clock::time_point t);

    std::array<Slot, kSlots> m_slots{};
};
