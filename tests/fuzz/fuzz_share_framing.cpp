// SPDX-License-Identifier: GPL-3.0-or-later
// The share's framing against anything a client may send. The first byte chooses whether the
// share takes writes and the sizes of the pieces the rest arrives in (and whether the filler wait
// passes between them). Rules:
// - every block that comes out is a run of the input, byte for byte, the runs in order and never
//   overlapping: STX, a first ETX within the longest request, the block check, then only filler;
// - every input byte is in a block, dropped and counted, or still held as part of a frame;
// - no more than the framer's capacity is ever held;
// - without writes, the share lets through only the RX frame, whatever its block check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "share_framer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const bool writes = (data[0] & 0x80) != 0;
    const bool waits = (data[0] & 0x40) != 0;
    const size_t piece = (data[0] & 0x3F) + 1u;
    const uint8_t* input = data + 1;
    const size_t length = size - 1;

    ShareFramer framer;
    auto now = ShareFramer::Clock::time_point{} + std::chrono::hours(1);
    size_t fed = 0;
    size_t cursor = 0; // where the next block may begin in the input
    size_t inBlocks = 0;
    std::vector<uint8_t> block;
    const auto check = [&](const std::vector<uint8_t>& b) {
        FUZZ_CHECK(!b.empty() && b[0] == STX, "a block begins with STX");
        const auto etx = std::find(b.begin() + 1, b.end(), ETX);
        FUZZ_CHECK(etx != b.end(), "a block holds an ETX");
        const size_t frame = static_cast<size_t>(etx - b.begin()) + 2;
        FUZZ_CHECK(frame <= static_cast<size_t>(ShareFramer::kLongestFrame), "no frame longer than the longest request");
        FUZZ_CHECK(std::find(b.begin() + 1, etx, STX) == etx, "no STX inside a frame");
        FUZZ_CHECK(b.size() >= frame && b.size() - frame <= static_cast<size_t>(REQUEST_TRAILER), "the filler at most");
        for (size_t i = frame; i < b.size(); ++i)
            FUZZ_CHECK(b[i] == (i == frame ? 0x00 : 0xFF), "only filler after the frame");
        const auto at = std::search(input + cursor, input + fed, b.begin(), b.end());
        FUZZ_CHECK(at != input + fed, "a block is a run of the input, in order");
        cursor = static_cast<size_t>(at - input) + b.size();
        inBlocks += b.size();
        if (ShareMaySend(b.data(), b.size(), writes) && !writes) {
            FUZZ_CHECK(frame == static_cast<size_t>(READ_FRAME_LENGTH) && b[3] == 'R' && b[4] == 'X',
                       "without writes only the RX frame reaches the line");
        }
    };
    while (fed < length) {
        fed += framer.Feed(input + fed, std::min(piece, length - fed), now);
        FUZZ_CHECK(framer.Held() <= ShareFramer::kCapacity, "memory bounded");
        if (waits)
            now += ShareFramer::kFillerWait;
        while (framer.Next(now, &block))
            check(block);
    }
    now += ShareFramer::kFillerWait;
    while (framer.Next(now, &block))
        check(block);
    FUZZ_CHECK(inBlocks + framer.Dropped() + framer.Held() == length, "every byte sent, dropped or held");
    FUZZ_CHECK(framer.Held() < static_cast<size_t>(ShareFramer::kLongestFrame), "only part of one frame is held");
    return 0;
}
