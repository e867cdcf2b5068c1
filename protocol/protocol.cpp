// SPDX-License-Identifier: GPL-3.0-or-later
// Request building, answer decoding and the texts shown for both. Everything works on
// fixed-size caller buffers; nothing here allocates.
#include "protocol.h"

#include "answer_judge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

int32_t g_nDecimals = 0;
AddressDecimals g_addressDecimals[ADDRESS_COUNT];

namespace {

// The block check sits where each format puts its trailing space; the byte after that is the
// formatter's terminator, and the 0xFF filler behind it goes out on the wire as well.
constexpr char kPollFormatPV[] = "\x02%02dRXP0\x03 ";
constexpr char kPollFormatSV[] = "\x02%02dRXS0\x03 ";
constexpr char kTypedFormat[] = "\x02%s\x03 ";

constexpr int kFrameCommandPos = 3; // first command letter: STX and two address digits come before

bool PairIs(const unsigned char* at, const char (&pair)[3]) {
    return at[0] == static_cast<unsigned char>(pair[0]) && at[1] == static_cast<unsigned char>(pair[1]);
}

// The block check covers STX up to ETX and goes in the frame's last byte.
unsigned char StoreBlockCheck(FrameBuffer& buf, int frameLength) {
    const unsigned char bcc = CalcBCC(buf, frameLength - 1);
    buf[frameLength - 1] = bcc;
    return bcc;
}

} // namespace

unsigned char CalcBCC(const unsigned char* data, int length) {
    unsigned char bcc = 0;
    if (data == nullptr)
        return bcc;
    for (int i = 0; i < length; ++i)
        bcc ^= data[i];
    return bcc;
}

unsigned char BuildPollRequest(FrameBuffer& buf, int address, int sv) {
    std::memset(buf, 0xFF, sizeof buf);
    std::snprintf(reinterpret_cast<char*>(buf), sizeof buf, sv != 0 ? kPollFormatSV : kPollFormatPV, address);
    return StoreBlockCheck(buf, POLL_FRAME_LENGTH);
}

int FormatTypedCommand(FrameBuffer& buf, const char* text) {
    std::memset(buf, 0xFF, sizeof buf);
    // strnlen stops at the limit, so an unterminated or huge text is never walked to its end.
    if (text == nullptr || strnlen(text, MAX_COMMAND_TEXT + 1) > MAX_COMMAND_TEXT)
        return 0;
    std::snprintf(reinterpret_cast<char*>(buf), sizeof buf, kTypedFormat, text);

    // The letters decide the frame length, not the text's length: a short text leaves its
    // ETX, space or terminator here and so never matches.
    const unsigned char* letters = buf + kFrameCommandPos;
    if (PairIs(letters, "RX"))
        return READ_FRAME_LENGTH;
    if (PairIs(letters, "WX"))
        return WRITE_FRAME_LENGTH;
    return 0;
}

unsigned char SealTypedCommand(FrameBuffer& buf, int frameLength) {
    // The request block (frame and trailer) has to lie inside the buffer.
    if (frameLength < 1 || RequestBlockLength(frameLength) > FRAME_BUFFER_SIZE)
        return 0;
    return StoreBlockCheck(buf, frameLength);
}

void FormatBccLabel(unsigned char bcc, char (&text)[BCC_LABEL_SIZE]) {
    std::snprintf(text, sizeof text, "ETX,%02X", static_cast<unsigned>(bcc));
}

void FormatPollEcho(const FrameBuffer& buf, char (&text)[POLL_ECHO_SIZE]) {
    std::memcpy(text, buf + 1, POLL_ECHO_SIZE - 1);
    text[POLL_ECHO_SIZE - 1] = '\0';
}

int FormatHexDump(const unsigned char* data, int count, char (&text)[DUMP_TEXT_SIZE]) {
    if (data == nullptr || count < 0)
        count = 0;
    if (count > ANSWER_READ_MAX)
        count = ANSWER_READ_MAX;
    // The bytes as the one hex writer writes them, and the space that ends every byte here.
    int length = WriteHexBytes(data, count, text);
    if (count > 0) {
        text[length++] = ' ';
        text[length] = '\0';
    }
    return length;
}

int WriteHexBytes(const unsigned char* data, int count, char* text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    int length = 0;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            text[length++] = ' ';
        text[length++] = kDigits[data[i] >> 4];
        text[length++] = kDigits[data[i] & 0x0F];
    }
    text[length] = '\0';
    return length;
}

int32_t DecimalTable::ForSv(int address) const {
    if (address < 1 || address >= ADDRESS_COUNT)
        return latest;
    const AddressDecimals& own = byAddress[address];
    return own.seen ? own.count : latest;
}

void DecimalTable::Keep(int address, int32_t count) {
    latest = count;
    if (address >= 1 && address < ADDRESS_COUNT)
        byAddress[address] = {true, count};
}

AnswerOutcome DecodeAnswer(const unsigned char* data, int count, Reading* reading) {
    // The program-wide counts are the console's table; the judge reads a copy of them, and an
    // accepted PV answer's count goes back into them.
    DecimalTable table;
    table.latest = g_nDecimals;
    std::copy(std::begin(g_addressDecimals), std::end(g_addressDecimals), std::begin(table.byAddress));
    const Judgement judged = JudgeAnswer(data, count, nullptr, 0, &table, DigitRule::Required);
    if (judged.outcome != AnswerOutcome::Accepted)
        return judged.outcome;
    if (judged.reading.bSV == 0) {
        g_nDecimals = judged.reading.nDecimals;
        g_addressDecimals[judged.reading.nAddress] = {true, judged.reading.nDecimals};
    }
    if (reading != nullptr)
        *reading = judged.reading;
    return AnswerOutcome::Accepted;
}

void ForgetDecimals() {
    g_nDecimals = 0;
    for (AddressDecimals& entry : g_addressDecimals)
        entry = {};
}

void FormatReading(const Reading& reading, char (&text)[READOUT_TEXT_SIZE]) {
    // snprintf cuts a text that would not fit (only a decimal count above 26 gets there) and
    // always terminates it, so the readout is shown cut short rather than overrun.
    const int width = reading.nDecimals == 0 ? 5 : 6;
    if (std::snprintf(text, sizeof text, "%*.*f", width, static_cast<int>(reading.nDecimals),
                      static_cast<double>(reading.fValue)) < 0)
        text[0] = '\0'; // a precision the C library cannot format leaves an empty readout
}

void FormatShownText(const unsigned char* answer, char (&text)[READOUT_TEXT_SIZE]) {
    constexpr int kCells = ANSWER_DECIMALS_POS - ANSWER_SIGN_POS;
    for (int i = 0; i < kCells; ++i) {
        const unsigned char byte = answer[ANSWER_SIGN_POS + i];
        text[i] = (byte >= '0' && byte <= '9') || byte == '-' || byte == ' ' ? static_cast<char>(byte) : ' ';
    }
    text[kCells] = '\0';
}

int EchoLength(const unsigned char* request, int requestCount, const unsigned char* received, int receivedCount) {
    if (request == nullptr || received == nullptr || requestCount <= 0 || receivedCount <= 0)
        return 0;
    const int span = std::min(requestCount, receivedCount);
    int same = 0;
    while (same < span && request[same] == received[same])
        ++same;
    // Only the whole block, or all that has arrived of it, is an echo; a partial match followed by
    // other bytes is an answer that happens to start alike.
    return same == span ? same : 0;
}
