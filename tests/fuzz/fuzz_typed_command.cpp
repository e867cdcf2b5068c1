// SPDX-License-Identifier: GPL-3.0-or-later
// The typed-command builder against the request rules: which texts are commands, the frame and
// the request block they give, the block check, and nothing written outside the 64-byte buffer.
//
// Input: the typed text (up to the first NUL), longer than any command may be.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    // The letters at frame positions 3 and 4 (the third and fourth typed characters) decide;
    // a text of more than 60 characters does not fit the buffer and is no command.
    int expected = 0;
    if (text.size() >= 4 && text.size() <= 60) {
        if (text.compare(2, 2, "RX") == 0)
            expected = 9;
        else if (text.compare(2, 2, "WX") == 0)
            expected = 14;
    }

    struct {
        FrameBuffer buf;
        unsigned char guard[16];
    } out;
    std::memset(&out, 0xA5, sizeof out);
    const int length = FormatTypedCommand(out.buf, text.c_str());
    for (unsigned char c : out.guard)
        FUZZ_CHECK(c == 0xA5, "nothing is written past the 64-byte buffer");
    FUZZ_CHECK(length == expected, "RX makes a 9-byte frame, WX a 14-byte one, anything else none");
    if (length == 0)
        return 0;

    // STX, the text, ETX, a space, the terminator, then the 0xFF the buffer was filled with.
    const size_t n = text.size();
    FUZZ_CHECK(out.buf[0] == 0x02 && std::memcmp(out.buf + 1, text.data(), n) == 0 &&
                   out.buf[n + 1] == 0x03 && out.buf[n + 2] == ' ' && out.buf[n + 3] == 0,
               "the frame is STX, the text, ETX and a space");
    for (size_t i = n + 4; i < sizeof out.buf; ++i)
        FUZZ_CHECK(out.buf[i] == 0xFF, "the rest of the buffer is 0xFF filler");

    FrameBuffer before;
    std::memcpy(before, out.buf, sizeof before);
    const unsigned char bcc = SealTypedCommand(out.buf, length);
    unsigned char check = 0;
    for (int i = 0; i < length - 1; ++i)
        check ^= before[i];
    FUZZ_CHECK(bcc == check && out.buf[length - 1] == check, "the block check is the XOR of STX up to ETX");
    for (int i = 0; i < FRAME_BUFFER_SIZE; ++i)
        FUZZ_CHECK(i == length - 1 || out.buf[i] == before[i], "sealing writes the block check only");
    FUZZ_CHECK(RequestBlockLength(length) == length + 15 && RequestBlockLength(length) <= FRAME_BUFFER_SIZE,
               "the request block is the frame and fifteen trailer bytes, inside the buffer");

    // A text that fills its frame gives the poll block's layout: frame, 0x00, fourteen 0xFF; and
    // a poll request typed by hand is the poll request itself.
    if (n == size_t(length - 3)) {
        FUZZ_CHECK(out.buf[length] == 0, "0x00 follows a full frame");
        for (int i = length + 1; i < length + 15; ++i)
            FUZZ_CHECK(out.buf[i] == 0xFF, "fourteen 0xFF follow it");
    }
    if (length == 9 && n == 6 && text[0] >= '0' && text[0] <= '9' && text[1] >= '0' && text[1] <= '9' &&
        (text.compare(4, 2, "P0") == 0 || text.compare(4, 2, "S0") == 0)) {
        FrameBuffer poll;
        const unsigned char pollBcc =
            BuildPollRequest(poll, (text[0] - '0') * 10 + (text[1] - '0'), text[4] == 'S');
        FUZZ_CHECK(pollBcc == bcc && std::memcmp(poll, out.buf, POLL_BLOCK_LENGTH) == 0,
                   "a typed poll request is the poll request");
    }
    return 0;
}
