// The decoder's checks made once more, this time keeping what each one saw. DecodeAnswer is left
// as it is on purpose: the console's behaviour stays where it is, and a table of the decoder's
// own cases proves that both judge every answer alike.
#include "answer_explain.h"

#include <cstdio>

namespace {

constexpr int kAddressPos = 2;
constexpr int kTypePos = 4;
constexpr int kItemPos = 6;
constexpr int kReadLength = 16;
constexpr int kWriteLength = 15;

bool PairIs(const unsigned char* at, char first, char second) {
    return at[0] == static_cast<unsigned char>(first) && at[1] == static_cast<unsigned char>(second);
}

int FrameLengthOfType(const unsigned char* type) {
    if (PairIs(type, 'R', 'D'))
        return kReadLength;
    if (PairIs(type, 'W', 'D'))
        return kWriteLength;
    return 0;
}

// A frame that does not start the read may still be in it, after noise or a late echo: the first
// ACK STX further on, spanning its type's length (or the rest of the read, if shorter or unknown).
void FindLaterFrame(const unsigned char* data, int count, AnswerExplanation& why) {
    for (int at = 1; at + 1 < count; ++at) {
        if (data[at] != ACK || data[at + 1] != STX)
            continue;
        const int left = count - at;
        int length = left > kTypePos + 1 ? FrameLengthOfType(data + at + kTypePos) : 0;
        if (length == 0)
            length = kReadLength;
        why.frameStart = at;
        why.frameSpan = left < length ? left : length;
        return;
    }
}

AnswerExplanation Fail(AnswerExplanation why, AnswerCheck check, int position, const unsigned char* data,
                       int width) {
    why.outcome = AnswerOutcome::Rejected;
    why.failed = check;
    why.position = position;
    why.got[0] = data[position];
    if (width > 1)
        why.got[1] = data[position + 1];
    return why;
}

bool Printable(unsigned char byte) {
    return byte >= 0x20 && byte < 0x7F;
}

// Two bytes as 'RX' when both are printable, else as hex: a text tells more than codes do.
int FormatPair(const unsigned char (&pair)[2], char* text, size_t size) {
    if (Printable(pair[0]) && Printable(pair[1]))
        return std::snprintf(text, size, "'%c%c'", pair[0], pair[1]);
    return std::snprintf(text, size, "%02X %02X", static_cast<unsigned>(pair[0]), static_cast<unsigned>(pair[1]));
}

const char* Bytes(int n) {
    return n == 1 ? "byte" : "bytes";
}

} // namespace

AnswerExplanation ExplainAnswer(const unsigned char* data, int count) {
    AnswerExplanation why;
    why.count = data == nullptr || count < 0 ? 0 : count;
    if (why.count < MIN_ANSWER_LENGTH) {
        why.outcome = AnswerOutcome::NoAnswer;
        why.failed = AnswerCheck::Length;
        why.frameSpan = why.count;
        return why;
    }
    why.frameSpan = why.count;
    if (data[0] != ACK) {
        why.expected = ACK;
        why.frameSpan = 0;
        FindLaterFrame(data, count, why);
        return Fail(why, AnswerCheck::Ack, 0, data, 1);
    }
    if (data[1] != STX) {
        why.expected = STX;
        why.frameSpan = 0;
        FindLaterFrame(data, count, why);
        return Fail(why, AnswerCheck::Stx, 1, data, 1);
    }
    why.frameLength = FrameLengthOfType(data + kTypePos);
    if (why.frameLength == 0) {
        why.frameSpan = count < kReadLength ? count : kReadLength; // the longer type: this one does not say
        return Fail(why, AnswerCheck::Type, kTypePos, data, 2);
    }
    why.frameSpan = count < why.frameLength ? count : why.frameLength;

    if (PairIs(data + kItemPos, 'S', '0'))
        why.sv = true;
    else if (!PairIs(data + kItemPos, 'P', '0'))
        return Fail(why, AnswerCheck::Item, kItemPos, data, 2);

    if (count < why.frameLength) {
        why.outcome = AnswerOutcome::Rejected;
        why.failed = AnswerCheck::Cut;
        why.position = count;
        return why;
    }
    const int bccPos = why.frameLength - 1;
    why.expected = CalcBCC(data, bccPos);
    if (why.expected != data[bccPos])
        return Fail(why, AnswerCheck::BlockCheck, bccPos, data, 1);

    // Computed on the unsigned byte values without a digit test, as the decoder does: "0:" is 10.
    why.address = (data[kAddressPos] - 0x30) * 10 + (data[kAddressPos + 1] - 0x30);
    if (why.address < 1 || why.address > 99)
        return Fail(why, AnswerCheck::Address, kAddressPos, data, 2);

    why.outcome = AnswerOutcome::Accepted;
    why.failed = AnswerCheck::Passed;
    return why;
}

int FormatExplanation(const AnswerExplanation& why, char (&text)[EXPLANATION_TEXT_SIZE]) {
    char pair[16];
    int length = 0;
    switch (why.failed) {
    case AnswerCheck::Passed: {
        const int after = why.count - why.frameLength;
        length = after > 0 ? std::snprintf(text, sizeof text, "%d %s after the frame", after, Bytes(after))
                           : std::snprintf(text, sizeof text, "%s", "");
        break;
    }
    case AnswerCheck::Length:
        length = std::snprintf(text, sizeof text, "%d %s", why.count, Bytes(why.count));
        break;
    case AnswerCheck::Ack:
    case AnswerCheck::Stx: {
        const char* name = why.failed == AnswerCheck::Ack ? "ACK" : "STX";
        if (why.frameSpan > 0)
            length = std::snprintf(text, sizeof text, "%d %s before the frame; %s expected at byte %d, got %02X",
                                   why.frameStart, Bytes(why.frameStart), name, why.position,
                                   static_cast<unsigned>(why.got[0]));
        else
            length = std::snprintf(text, sizeof text, "%s expected at byte %d, got %02X", name, why.position,
                                   static_cast<unsigned>(why.got[0]));
        break;
    }
    case AnswerCheck::Type:
        FormatPair(why.got, pair, sizeof pair);
        length = std::snprintf(text, sizeof text, "unknown answer type %s", pair);
        break;
    case AnswerCheck::Item:
        FormatPair(why.got, pair, sizeof pair);
        length = std::snprintf(text, sizeof text, "unknown item %s", pair);
        break;
    case AnswerCheck::Cut:
        length = std::snprintf(text, sizeof text, "frame cut short: %d of %d bytes", why.count, why.frameLength);
        break;
    case AnswerCheck::BlockCheck:
        length = std::snprintf(text, sizeof text, "block check %02X, expected %02X",
                               static_cast<unsigned>(why.got[0]), static_cast<unsigned>(why.expected));
        break;
    case AnswerCheck::Address:
        if (Printable(why.got[0]) && Printable(why.got[1]))
            length = std::snprintf(text, sizeof text, "address %c%c out of range", why.got[0], why.got[1]);
        else
            length = std::snprintf(text, sizeof text, "address bytes %02X %02X out of range",
                                   static_cast<unsigned>(why.got[0]), static_cast<unsigned>(why.got[1]));
        break;
    }
    // snprintf reports what it would have written; the text itself stops at the buffer's end.
    if (length < 0) {
        text[0] = '\0';
        return 0;
    }
    return length < static_cast<int>(sizeof text) ? length : static_cast<int>(sizeof text) - 1;
}
