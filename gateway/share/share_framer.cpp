// SPDX-License-Identifier: GPL-3.0-or-later
#include "share_framer.h"

#include <algorithm>

// Cuts a byte stream into request blocks. Bytes are held as they arrive, as many as there is room
// for, and each successful call of Next takes one block off the front, discarding what precedes a
// start byte. When only the filler after a frame is outstanding, Due gives the time at which Next
// will stop waiting for it.
size_t ShareFramer::Feed(const uint8_t* data, size_t count, Clock::time_point now) {
    const size_t taken = std::min(count, Room());
    if (taken == 0)
        return 0;
    m_held.insert(m_held.end(), data, data + taken);
    m_lastByte = now;
    return taken;
}

void ShareFramer::Drop(size_t count) {
    m_dropped += count;
    m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(count));
}

ShareFramer::Clock::time_point ShareFramer::Due() const {
    return m_waitingFiller ? m_lastByte + kFillerWait : Clock::time_point::max();
}

bool ShareFramer::Next(Clock::time_point now, std::vector<uint8_t>* block) {
    m_waitingFiller = false;
    while (!m_held.empty()) {
        const auto stx = std::find(m_held.begin(), m_held.end(), STX);
        Drop(static_cast<size_t>(stx - m_held.begin()));
        if (m_held.empty())
            return false;
        // The ETX of the longest frame is its last byte but one.
        const size_t lastEtx = std::min<size_t>(m_held.size(), kLongestFrame - 1);
        size_t etx = 1;
        // Stops at an STX too: one before any ETX means a new frame has begun.
        while (etx < lastEtx && m_held[etx] != ETX && m_held[etx] != STX)
            ++etx;
        if (etx < lastEtx && m_held[etx] == STX) {
            Drop(etx); // a frame begun again: the first was never finished
            continue;
        }
        if (etx == lastEtx) {
            if (m_held.size() < static_cast<size_t>(kLongestFrame - 1))
                return false; // its ETX may still come
            // No ETX where the longest frame allows one: only the STX goes, and the search resumes
            // at the byte after it.
            ++m_refused;
            Drop(1);
            continue;
        }
        // One past the block check, the single byte that follows the ETX.
        const size_t frameEnd = etx + 2;
        if (m_held.size() < frameEnd)
            return false; // the block check is still to come
        // The filler is one 0x00, then 0xFF up to REQUEST_TRAILER bytes. A byte that breaks the
        // pattern ends the block at once and stays held for the next; only running out of bytes is
        // worth waiting for.
        size_t end = frameEnd;
        while (end < m_held.size() && end - frameEnd < static_cast<size_t>(REQUEST_TRAILER) &&
               m_held[end] == (end == frameEnd ? 0x00 : 0xFF))
            ++end;
        const bool fillerWhole = end - frameEnd == static_cast<size_t>(REQUEST_TRAILER);
        if (!fillerWhole && end == m_held.size() && now < m_lastByte + kFillerWait) {
            m_waitingFiller = true;
            return false;
        }
        block->assign(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(end));
        m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(end));
        return true;
    }
    return false;
}

bool IsShareRead(const uint8_t* block, size_t count) {
    // The length is tested first, as the indexes rely on it; the find refuses a block with an
    // earlier ETX.
    return count >= static_cast<size_t>(READ_FRAME_LENGTH) && block[0] == STX &&
           block[READ_FRAME_LENGTH - 2] == ETX && block[3] == 'R' && block[4] == 'X' &&
           std::find(block + 1, block + READ_FRAME_LENGTH - 2, ETX) == block + READ_FRAME_LENGTH - 2;
}

int ShareAddress(const uint8_t* block, size_t count) {
    if (count < 3 || block[1] < '0' || block[1] > '9' || block[2] < '0' || block[2] > '9')
        return -1;
    // '0' and '5' give 5; the range is 0 to 99, so -1 is never an address.
    return (block[1] - '0') * 10 + (block[2] - '0');
}
