// SPDX-License-Identifier: GPL-3.0-or-later
// The checks in their order, each keeping what it saw; then the value of an accepted answer.
#include "answer_judge.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

// Marks the English words that the monitor offers translated: the program's translation tool reads
// this mark as Qt's own no-op translation mark (res/CMakeLists.txt), and the words stay as they are.
#define WORDS(context, text) text

namespace {

// Scaling uses the single-precision 0.1 (0x3DCCCCCD) widened to double, the product is formed in
// double and only the result is rounded to float; this fixes the last bit of every value shown
// (0019 with two decimals is 0.1900000125f, not the float nearest 0.19).
constexpr double kTenth = static_cast<double>(0.1f);

int Digit(unsigned char byte) {
    return static_cast<int>(byte) - 0x30;
}

bool PairIs(const unsigned char* at, char first, char second) {
    return at[0] == static_cast<unsigned char>(first) && at[1] == static_cast<unsigned char>(second);
}

int FrameLengthOfType(const unsigned char* type) {
    if (PairIs(type, 'R', 'D'))
        return READ_ANSWER_LENGTH;
    if (PairIs(type, 'W', 'D'))
        return WRITE_ANSWER_LENGTH;
    return 0;
}

// A frame that does not start the read may still be in it, after noise or a late echo: the first
// ACK STX further on, spanning its type's length (or the rest of the read, if shorter or unknown).
void FindLaterFrame(const unsigned char* data, int count, AnswerExplanation& why) {
    for (int at = 1; at + 1 < count; ++at) {
        if (data[at] != ACK || data[at + 1] != STX)
            continue;
        const int left = count - at;
        int length = left > ANSWER_TYPE_POS + 1 ? FrameLengthOfType(data + at + ANSWER_TYPE_POS) : 0;
        if (length == 0)
            length = READ_ANSWER_LENGTH;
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

bool IsDigit(unsigned char byte) {
    return byte >= '0' && byte <= '9';
}

// The first byte of an accepted frame that DigitRule::Required turns away, or -1. A leading '0'
// where the sign goes is a five-digit field's zero, as some displays send it.
int FirstNonDigit(const unsigned char* data, const AnswerExplanation& why) {
    const unsigned char sign = data[ANSWER_SIGN_POS];
    if (sign != ' ' && sign != '+' && sign != '-' && sign != '0')
        return ANSWER_SIGN_POS;
    for (int at = ANSWER_DIGITS_POS; at < ANSWER_DIGITS_POS + 4; ++at) {
        if (!IsDigit(data[at]))
            return at;
    }
    // Only a PV answer's count is read from the frame; in a write answer its place holds ETX,
    // so a PV write answer has no count to take.
    if (!why.sv && !IsDigit(data[ANSWER_DECIMALS_POS]))
        return ANSWER_DECIMALS_POS;
    return -1;
}

AnswerExplanation Explain(const unsigned char* data, int count, DigitRule digits) {
    AnswerExplanation why;
    why.count = data == nullptr || count < 0 ? 0 : count;
    if (why.count < MIN_ANSWER_LENGTH) {
        why.outcome = AnswerOutcome::NoAnswer;
        why.failed = AnswerCheck::Length;
        why.frameSpan = why.count;
        return why;
    }
    why.frameSpan = why.count;
    if (data[ANSWER_ACK_POS] != ACK) {
        why.expected = ACK;
        why.frameSpan = 0;
        FindLaterFrame(data, count, why);
        return Fail(why, AnswerCheck::Ack, ANSWER_ACK_POS, data, 1);
    }
    if (data[ANSWER_STX_POS] != STX) {
        why.expected = STX;
        why.frameSpan = 0;
        FindLaterFrame(data, count, why);
        return Fail(why, AnswerCheck::Stx, ANSWER_STX_POS, data, 1);
    }
    why.frameLength = FrameLengthOfType(data + ANSWER_TYPE_POS);
    if (why.frameLength == 0) {
        // The longer type: this one does not say.
        why.frameSpan = count < READ_ANSWER_LENGTH ? count : READ_ANSWER_LENGTH;
        return Fail(why, AnswerCheck::Type, ANSWER_TYPE_POS, data, 2);
    }
    why.frameSpan = count < why.frameLength ? count : why.frameLength;

    if (PairIs(data + ANSWER_ITEM_POS, 'S', '0'))
        why.sv = true;
    else if (!PairIs(data + ANSWER_ITEM_POS, 'P', '0'))
        return Fail(why, AnswerCheck::Item, ANSWER_ITEM_POS, data, 2);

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

    // Computed on the unsigned byte values without a digit test: "0:" is 10.
    why.address = Digit(data[ANSWER_ADDRESS_POS]) * 10 + Digit(data[ANSWER_ADDRESS_POS + 1]);
    if (why.address < 1 || why.address > 99)
        return Fail(why, AnswerCheck::Address, ANSWER_ADDRESS_POS, data, 2);
    if (digits == DigitRule::Required) {
        if (const int at = FirstNonDigit(data, why); at >= 0)
            return Fail(why, AnswerCheck::Digits, at, data, 1);
    }

    why.outcome = AnswerOutcome::Accepted;
    why.failed = AnswerCheck::Passed;
    return why;
}

// The value bytes as the console sums them: each byte minus 0x30, weighted by its place.
int Digits(const unsigned char* data) {
    const unsigned char* d = data + ANSWER_DIGITS_POS;
    return 1000 * Digit(d[0]) + 100 * Digit(d[1]) + 10 * Digit(d[2]) + Digit(d[3]);
}

// The value of an accepted answer. The sign, digit and decimal bytes are not tested: a byte that
// is no digit enters the sum as itself minus 0x30, and the decimal count is not range-tested.
Reading Value(const unsigned char* data, const AnswerExplanation& why, const DecimalTable* decimals) {
    Reading reading;
    reading.nAddress = why.address;
    reading.bSV = why.sv ? 1 : 0;
    // SV answers carry no decimal count of their own. In a "WD" PV answer the decimal position
    // is the last byte before the block check and counts all the same.
    if (why.sv)
        reading.nDecimals = decimals != nullptr ? decimals->ForSv(why.address) : 0;
    else
        reading.nDecimals = Digit(data[ANSWER_DECIMALS_POS]);
    double value = Digits(data);
    for (int i = 0; i < reading.nDecimals; ++i)
        value *= kTenth;
    const double sign = data[ANSWER_SIGN_POS] == '-' ? -1.0 : 1.0;
    reading.fValue = static_cast<float>(sign * value);
    return reading;
}

} // namespace

Judgement JudgeAnswer(const unsigned char* read, int count, const unsigned char* request, int requestLength,
                      const DecimalTable* decimals, DigitRule digits) {
    Judgement judged;
    if (read == nullptr || count < 0)
        count = 0;
    judged.echo = EchoLength(request, requestLength, read, count);
    const unsigned char* answer = read == nullptr ? nullptr : read + judged.echo;
    judged.why = Explain(answer, count - judged.echo, digits);
    judged.outcome = judged.why.outcome;
    if (judged.outcome == AnswerOutcome::Accepted) {
        judged.reading = Value(answer, judged.why, decimals);
        judged.raw = (answer[ANSWER_SIGN_POS] == '-' ? -1 : 1) * Digits(answer);
    }
    return judged;
}

AnswerExplanation ExplainAnswer(const unsigned char* data, int count, DigitRule digits) {
    return Explain(data, count, digits);
}

bool AnswerSettled(const unsigned char* answer, int count) {
    const AnswerExplanation why = Explain(answer, count, DigitRule::AsConsole);
    return why.failed != AnswerCheck::Length && why.failed != AnswerCheck::Cut;
}

const ReasonWords& EnglishReasonWords() {
    // The order of ReasonPhrase.
    static constexpr ReasonWords english{{
        WORDS("Reason", "byte"),
        WORDS("Reason", "bytes"),
        WORDS("Reason", "%1 %2 after the frame"),
        WORDS("Reason", "%1 %2"),
        WORDS("Reason", "%1 %2 before the frame; %3 expected at byte %4, got %5"),
        WORDS("Reason", "%1 expected at byte %2, got %3"),
        WORDS("Reason", "unknown answer type %1"),
        WORDS("Reason", "unknown item %1"),
        WORDS("Reason", "frame cut short: %1 of %2 bytes"),
        WORDS("Reason", "block check %1, expected %2"),
        WORDS("Reason", "address %1 out of range"),
        WORDS("Reason", "address bytes %1 out of range"),
        WORDS("Reason", "sign byte %1 %2 is no sign"),
        WORDS("Reason", "value byte %1 %2 is no digit"),
        WORDS("Reason", "decimal count byte %1 %2 is no digit"),
    }};
    return english;
}

int FillPattern(const char* pattern, const char* const* args, int argCount, char* text, int size) {
    if (size <= 0)
        return 0;
    int length = 0;
    auto put = [&](const char* from, int n) {
        for (int i = 0; i < n; ++i) {
            if (length + 1 >= size)
                return false;
            text[length++] = from[i];
        }
        return true;
    };
    bool room = true;
    for (const char* at = pattern == nullptr ? "" : pattern; *at != '\0' && room; ++at) {
        const int index = at[0] == '%' && at[1] >= '1' && at[1] <= '9' ? at[1] - '1' : -1;
        if (index >= 0 && index < argCount) {
            const char* arg = args[index] == nullptr ? "" : args[index];
            room = put(arg, static_cast<int>(std::strlen(arg)));
            ++at;
        } else
            room = put(at, 1);
    }
    if (!room) {
        // Whole characters only: a character the cut left without all its bytes goes.
        int lead = length;
        while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
            --lead;
        if (lead > 0 && static_cast<unsigned char>(text[lead - 1]) >= 0xC0) {
            const auto first = static_cast<unsigned char>(text[lead - 1]);
            const int need = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
            if (length - (lead - 1) < need)
                length = lead - 1;
        }
    }
    text[length] = '\0';
    return length;
}

namespace {

void Number(int n, char (&text)[16]) {
    std::snprintf(text, sizeof text, "%d", n);
}

void HexByte(unsigned char byte, char (&text)[16]) {
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(byte));
}

} // namespace

int FormatExplanation(const AnswerExplanation& why, char (&text)[EXPLANATION_TEXT_SIZE], const ReasonWords& words) {
    char a[3][16] = {};
    const char* unit = nullptr;
    const auto fill = [&](ReasonPhrase phrase, std::initializer_list<const char*> args) {
        return FillPattern(words[phrase], args.begin(), static_cast<int>(args.size()), text, EXPLANATION_TEXT_SIZE);
    };
    const auto unitOf = [&words](int n) { return words[n == 1 ? ReasonPhrase::ByteOne : ReasonPhrase::ByteMany]; };
    switch (why.failed) {
    case AnswerCheck::Passed: {
        const int after = why.count - why.frameLength;
        if (after <= 0) {
            text[0] = '\0';
            return 0;
        }
        Number(after, a[0]);
        return fill(ReasonPhrase::AfterFrame, {a[0], unitOf(after)});
    }
    case AnswerCheck::Length:
        Number(why.count, a[0]);
        return fill(ReasonPhrase::Count, {a[0], unitOf(why.count)});
    case AnswerCheck::Ack:
    case AnswerCheck::Stx: {
        const char* name = why.failed == AnswerCheck::Ack ? "ACK" : "STX";
        Number(why.position, a[1]);
        HexByte(why.got[0], a[2]);
        if (why.frameSpan > 0) {
            Number(why.frameStart, a[0]);
            unit = unitOf(why.frameStart);
            return fill(ReasonPhrase::BeforeFrame, {a[0], unit, name, a[1], a[2]});
        }
        return fill(ReasonPhrase::Expected, {name, a[1], a[2]});
    }
    case AnswerCheck::Type:
    case AnswerCheck::Item:
        FormatPair(why.got, a[0], sizeof a[0]);
        return fill(why.failed == AnswerCheck::Type ? ReasonPhrase::UnknownType : ReasonPhrase::UnknownItem, {a[0]});
    case AnswerCheck::Cut:
        Number(why.count, a[0]);
        Number(why.frameLength, a[1]);
        return fill(ReasonPhrase::Cut, {a[0], a[1]});
    case AnswerCheck::BlockCheck:
        HexByte(why.got[0], a[0]);
        HexByte(why.expected, a[1]);
        return fill(ReasonPhrase::BlockCheck, {a[0], a[1]});
    case AnswerCheck::Address:
        if (Printable(why.got[0]) && Printable(why.got[1])) {
            std::snprintf(a[0], sizeof a[0], "%c%c", why.got[0], why.got[1]);
            return fill(ReasonPhrase::Address, {a[0]});
        }
        std::snprintf(a[0], sizeof a[0], "%02X %02X", static_cast<unsigned>(why.got[0]),
                      static_cast<unsigned>(why.got[1]));
        return fill(ReasonPhrase::AddressBytes, {a[0]});
    case AnswerCheck::Digits: {
        const ReasonPhrase phrase = why.position == ANSWER_SIGN_POS       ? ReasonPhrase::SignNoSign
                                    : why.position == ANSWER_DECIMALS_POS ? ReasonPhrase::DecimalsNoDigit
                                                                          : ReasonPhrase::ValueNoDigit;
        Number(why.position, a[0]);
        if (Printable(why.got[0]))
            std::snprintf(a[1], sizeof a[1], "'%c'", why.got[0]);
        else
            HexByte(why.got[0], a[1]);
        return fill(phrase, {a[0], a[1]});
    }
    }
    text[0] = '\0';
    return 0;
}
