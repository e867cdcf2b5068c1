// SPDX-License-Identifier: GPL-3.0-or-later
#include "answer_timing.h"

#include <algorithm>

#include "protocol.h"

// Rounds up, so a wait built on it is never a fraction short: 10 bits at 9600 give 1042
// microseconds, not 1041. A speed of 0 counts as 1, which keeps the division defined.
std::chrono::microseconds CharacterTime(uint32_t speed, int dataBits, int parity, int stopBits) {
    const int bits = 1 + dataBits + (parity != 0 ? 1 : 0) + stopBits;
    const uint32_t bps = speed > 0 ? speed : 1;
    return std::chrono::microseconds{(bits * 1000000LL + bps - 1) / bps};
}

std::chrono::microseconds DefaultFirstByteTimeout(std::chrono::microseconds character) {
    return character * READ_ANSWER_LENGTH + std::chrono::microseconds{100000};
}

std::chrono::microseconds RestOfAnswer(int have, std::chrono::microseconds character) {
    // Never below 0: bytes beyond a longest answer must not shorten the gap added next.
    const int missing = std::max(READ_ANSWER_LENGTH - have, 0);
    return character * missing + std::max(character * 4, kLeastByteGap);
}

