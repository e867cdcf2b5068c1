// SPDX-License-Identifier: GPL-3.0-or-later
// The request blocks in what one share client sends, found by their frame: bytes in, whole
// blocks out. Nothing here knows about sockets or the line; the share listener feeds it.
//
// Principles of operation:
// - A frame is STX, its text, ETX and the block check. The filler that follows (0x00 and
//   fourteen 0xFF, as every request block ends) is kept with it, as much of it as the client
//   sent; a frame whose filler is cut short waits kFillerWait for the rest, then goes as it is.
// - The block check is not judged: a frame with a wrong one goes to the line as sent, since the
//   technician may be testing exactly that.
// - Bytes outside a frame (before an STX, an STX that a second STX follows before any ETX) are
//   dropped and counted; a frame with no ETX within the longest request block is refused,
//   counted, and its bytes dropped as outside a frame.
// - At most kCapacity bytes are held: a client that sends faster than its requests are served
//   waits in its socket, not in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol.h"

class ShareFramer {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t kCapacity = 4096;
    // The console's longest request block, the typed WX command; no frame is longer.
    static constexpr int kLongestFrame = RequestBlockLength(WRITE_FRAME_LENGTH);
    static constexpr Clock::duration kFillerWait = std::chrono::milliseconds(20);

    [[nodiscard]] size_t Room() const { return kCapacity - m_held.size(); }
    // Takes up to Room() bytes, arrived at now; returns how many it took.
    size_t Feed(const uint8_t* data, size_t count, Clock::time_point now);
    // The next whole request block, frame and filler; false when none is whole yet at now.
    bool Next(Clock::time_point now, std::vector<uint8_t>* block);
    // When a frame waiting only for its filler goes without it; Clock::time_point::max() when none waits.
    [[nodiscard]] Clock::time_point Due() const;
    // Part of a frame is held: the client has begun a request it has not finished.
    [[nodiscard]] bool Half() const { return !m_held.empty(); }
    [[nodiscard]] size_t Held() const { return m_held.size(); }
    [[nodiscard]] Clock::time_point LastByte() const { return m_lastByte; }
    [[nodiscard]] uint64_t Dropped() const { return m_dropped; }
    [[nodiscard]] uint64_t Refused() const { return m_refused; }

private:
    void Drop(size_t count);

    std::vector<uint8_t> m_held;
    Clock::time_point m_lastByte{};
    bool m_waitingFiller = false;
    uint64_t m_dropped = 0;
    uint64_t m_refused = 0;
};

// A request block the gateway knows as a read: the RX frame (STX, two address digits, "RX", the
// item, ETX, block check), whatever its filler. Anything else a controller might take as a command.
[[nodiscard]] bool IsShareRead(const uint8_t* block, size_t count);

// Whether a share with writes (share_writes) or without them lets block go to the line.
[[nodiscard]] inline bool ShareMaySend(const uint8_t* block, size_t count, bool writes) {
    return writes || IsShareRead(block, count);
}

// The address a request block is for (its two digits after STX), or -1 when they are no digits.
[[nodiscard]] int ShareAddress(const uint8_t* block, size_t count);
