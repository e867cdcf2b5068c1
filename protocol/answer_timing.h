// SPDX-License-Identifier: GPL-3.0-or-later
// How long an answer is waited for, as on a wire; arithmetic on durations only, no clock.
//
// The answer timeout counts to the answer's first byte: a silent address costs the timeout and
// nothing more, and a late answer is not cut in half. Once the answer has started, the rest gets
// its time on the wire plus a gap of a few characters between bytes (the response and byte
// timeouts of other fieldbus masters), never less than kLeastByteGap, since USB adapters hand
// bytes over in bursts of their latency timer.
#pragma once

#include <chrono>
#include <cstdint>

inline constexpr std::chrono::microseconds kLeastByteGap{50000};

// Time one character takes on the wire: start bit, data bits, parity bit (parity 1 odd, 2 even,
// 0 none) and stop bits.
[[nodiscard]] std::chrono::microseconds CharacterTime(uint32_t speed, int dataBits, int parity, int stopBits);

// The longest answer's time on the wire plus 100 ms for the controller to start answering.
[[nodiscard]] std::chrono::microseconds DefaultFirstByteTimeout(std::chrono::microseconds character);

// How long after the latest byte of an answer that has started (have bytes of it in) the rest
// may still come: the wire time of what a longest answer still lacks, plus the byte gap.
[[nodiscard]] std::chrono::microseconds RestOfAnswer(int have, std::chrono::microseconds character);

