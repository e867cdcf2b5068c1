// SPDX-License-Identifier: GPL-3.0-or-later
#include "answer_window.h"

#include <algorithm>
#include <limits>

namespace {

// 2^(k/4) for k = 0..3: the quarter octaves, so that the edges need no pow at run time.
constexpr double kQuarter[4] = {1.0, 1.189207115002721, 1.414213562373095, 1.681792830507429};

// Worked out at compile time, with 0.5 added so that the cast rounds to nearest: k = 0 gives 500
// us, k = 1 gives 595, k = 4 gives 1000 and k = 52 gives 4,096,000. The edges must ascend, since
// Bin searches them by halves.
constexpr std::array<int64_t, AnswerWindow::kEdges> MakeEdges() {
    std::array<int64_t, AnswerWindow::kEdges> edges{};
    for (int k = 0; k < AnswerWindow::kEdges; ++k)
        edges[static_cast<size_t>(k)] =
            static_cast<int64_t>(500.0 * static_cast<double>(int64_t{1} << (k / 4)) * kQuarter[k % 4] + 0.5);
    return edges;
}
constexpr std::array<int64_t, AnswerWindow::kEdges> kEdgesUs = MakeEdges();

uint32_t Clamp32(int64_t us) {
    return static_cast<uint32_t>(std::clamp<int64_t>(us, 0, std::numeric_limits<uint32_t>::max()));
}

} // namespace

// The number of edges at or below the answer is its bin, so an answer on an edge belongs to the
// bin above: 499 us falls in bin 0, 500 us in bin 1.
int AnswerWindow::Bin(std::chrono::microseconds answer) {
    return static_cast<int>(std::upper_bound(kEdgesUs.begin(), kEdgesUs.end(), answer.count()) - kEdgesUs.begin());
}

int64_t AnswerWindow::LowerEdge(int bin) {
    return bin <= 0 ? 0 : kEdgesUs[static_cast<size_t>(std::min(bin, kEdges) - 1)];
}

int64_t AnswerWindow::IndexOf(Clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count() / kSlot.count();
}

void AnswerWindow::Add(Clock::time_point now, std::chrono::microseconds answer) {
    const int64_t index = IndexOf(now);
    Slot& s = m_slots[static_cast<size_t>(index % kSlots)];
    // Periods ten apart share a slot, so the first answer of a new period wipes the old one's
    // figures.
    if (s.index != index)
        s = Slot{index};
    const uint32_t us = Clamp32(answer.count());
    // A fresh slot's least is zero, which would win every comparison; the first answer therefore
    // sets it outright.
    s.leastUs = s.count == 0 ? us : std::min(s.leastUs, us);
    s.mostUs = std::max(s.mostUs, us);
    ++s.count;
    s.sumUs += us;
    uint16_t& bin = s.bins[static_cast<size_t>(Bin(answer))];
    if (bin < std::numeric_limits<uint16_t>::max())
        ++bin;
}

AnswerWindow::Summary AnswerWindow::Summarise(Clock::time_point now) const {
    const int64_t current = IndexOf(now);
    Summary summary;
    uint64_t sum = 0;
    uint32_t least = std::numeric_limits<uint32_t>::max();
    uint32_t most = 0;
    std::array<uint64_t, kBins> bins{};
    for (const Slot& s : m_slots) {
        // Slots are wiped only by Add, so after a quiet spell old ones still hold counts. With
        // current = 100, periods 91 to 100 are taken.
        if (s.index < 0 || s.count == 0 || s.index > current || s.index <= current - kSlots)
            continue;
        summary.count += s.count;
        sum += s.sumUs;
        least = std::min(least, s.leastUs);
        most = std::max(most, s.mostUs);
        for (int b = 0; b < kBins; ++b)
            bins[static_cast<size_t>(b)] += s.bins[static_cast<size_t>(b)];
    }
    if (summary.count == 0)
        return summary;
    summary.mean = std::chrono::microseconds(static_cast<int64_t>(sum / summary.count));
    summary.most = std::chrono::microseconds(most);

    // A saturated bin holds fewer than it saw: the rank is taken among what the bins hold.
    uint64_t held = 0;
    for (uint64_t n : bins)
        held += n;
    // Rounded up: 20 answers give rank 19, 10 give rank 10. With at least one held, the rank is
    // never zero.
    const uint64_t rank = (95 * held + 99) / 100; // the answer at or below which 95 % lie
    uint64_t below = 0;
    int b = 0;
    while (b < kBins - 1 && below + bins[static_cast<size_t>(b)] < rank)
        below += bins[static_cast<size_t>(b++)];
    // Narrowing the bin to the window's extremes keeps the interpolation among times really seen.
    // Say rank 19 falls in bin 5 (1000 to 1189 us), with 15 answers below, 5 in it and a most of
    // 1100: the result is 1000 + 100 * 4 / 5 = 1080 us.
    const int64_t lower = std::max<int64_t>(LowerEdge(b), least);
    // The last bin has no upper edge, so the longest answer closes it.
    const int64_t upper = b == kBins - 1 ? most : std::min<int64_t>(LowerEdge(b + 1), most);
    const uint64_t inBin = std::max<uint64_t>(bins[static_cast<size_t>(b)], 1);
    const int64_t p95 = lower + static_cast<int64_t>(static_cast<double>(upper - lower) *
                                                     static_cast<double>(rank - below) / static_cast<double>(inBin));
    summary.p95 = std::chrono::microseconds(std::clamp<int64_t>(p95, least, most));
    return summary;
}
