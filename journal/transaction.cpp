// SPDX-License-Identifier: GPL-3.0-or-later
#include "transaction.h"

#include <cstdio>
#include <cstring>

namespace {

int Clamp(int value, int low, int high) {
    return value < low ? low : value > high ? high : value;
}

} // namespace

// Bytes of t.request past the new length keep their earlier contents, so requestLength alone says
// how many count. A null block or a negative length gives 0.
void SetRequest(Transaction& t, const unsigned char* block, int length, const char* item) {
    const int n = block == nullptr ? 0 : Clamp(length, 0, TRANSACTION_REQUEST_MAX);
    if (n > 0)
        std::memcpy(t.request, block, static_cast<size_t>(n));
    t.requestLength = static_cast<uint8_t>(n);
    // The scan stops at MAX_COMMAND_TEXT even if item has no terminator by then; t.item is one
    // char longer, so the final '\0' always fits.
    const size_t textLength = item == nullptr ? 0 : strnlen(item, MAX_COMMAND_TEXT);
    if (textLength > 0)
        std::memcpy(t.item, item, textLength);
    t.item[textLength] = '\0';
}

void SetAnswer(Transaction& t, const unsigned char* bytes, int count, int echo) {
    const int n = bytes == nullptr ? 0 : Clamp(count, 0, TRANSACTION_READ_MAX);
    if (n > 0)
        std::memcpy(t.answer, bytes, static_cast<size_t>(n));
    t.answerLength = static_cast<uint8_t>(n);
    // Bounded by n, the bytes kept, not by count: 10 bytes with an echo of 24 store an echo of 10,
    // so the echo never reaches past the answer.
    t.echoLength = static_cast<uint8_t>(Clamp(echo, 0, n));
}

// The order matters: SetNotSent leaves the outcome at NoAnswer, so testing the outcome first would
// report an unsent request as unanswered.
TransactionVerdict VerdictOf(const Transaction& t) {
    if (t.notSent[0] != '\0')
        return TransactionVerdict::NotSent;
    if (t.unread)
        return TransactionVerdict::NotRead;
    switch (t.outcome) {
    case AnswerOutcome::Accepted:
        return TransactionVerdict::Accepted;
    case AnswerOutcome::Rejected:
        return TransactionVerdict::Rejected;
    case AnswerOutcome::NoAnswer:
        break;
    }
    return TransactionVerdict::NoAnswer;
}

const char* VerdictName(TransactionVerdict verdict) {
    switch (verdict) {
    case TransactionVerdict::Accepted:
        return "accepted";
    case TransactionVerdict::Rejected:
        return "rejected";
    case TransactionVerdict::NotSent:
        return "not sent";
    case TransactionVerdict::NotRead:
        return "not read";
    case TransactionVerdict::NoAnswer:
        break;
    }
    return "no answer";
}

// A default Transaction has an empty notSent and unread false, so only the outcome decides here.
const char* VerdictName(AnswerOutcome outcome) {
    Transaction t;
    t.outcome = outcome;
    return VerdictName(VerdictOf(t));
}

void SetNotSent(Transaction& t, const char* reason) {
    // The text is never left empty, because VerdictOf and FormatDetail take a non-empty notSent as
    // the mark of an unsent request.
    std::snprintf(t.notSent, sizeof t.notSent, "%s", reason != nullptr && reason[0] != '\0' ? reason : "not sent");
    t.outcome = AnswerOutcome::NoAnswer;
    t.answerUs = -1;
    t.answerLength = 0;
    t.echoLength = 0;
    t.reading = Reading{};
}

AnswerExplanation ExplainTransaction(const Transaction& t) {
    // The fields are public and may be set without SetAnswer, so the echo is bounded again before
    // it moves the pointer. With 40 bytes and an echo of 24, 16 bytes from answer[24] are
    // explained.
    const int echo = Clamp(t.echoLength, 0, t.answerLength);
    return ExplainAnswer(t.answer + echo, t.answerLength - echo, t.digits);
}

// Marks words the monitor offers translated (see answer_judge.cpp).
#define WORDS(context, text) text

const EnglishDetail& EnglishDetailWords() {
    static constexpr EnglishDetail english{WORDS("Reason", "echo %1 bytes"), WORDS("Reason", "echo %1 bytes; %2"),
                                           WORDS("Reason", "polling stopped first")};
    return english;
}

// Tests notSent, then unread, as VerdictOf does, so that the detail matches the verdict.
int FormatDetail(const Transaction& t, char (&text)[DETAIL_TEXT_SIZE], const DetailWords& words) {
    if (t.notSent[0] != '\0') {
        std::snprintf(text, sizeof text, "%s", t.notSent);
        return static_cast<int>(std::strlen(text));
    }
    if (t.unread)
        return FillPattern(words.unread, nullptr, 0, text, DETAIL_TEXT_SIZE);
    char reason[EXPLANATION_TEXT_SIZE];
    FormatExplanation(ExplainTransaction(t), reason, words.reason != nullptr ? *words.reason : EnglishReasonWords());
    if (t.echoLength == 0) {
        std::snprintf(text, sizeof text, "%s", reason);
        return static_cast<int>(std::strlen(text));
    }
    char echo[8];
    std::snprintf(echo, sizeof echo, "%d", static_cast<int>(t.echoLength));
    const char* args[] = {echo, reason};
    // With an echo of 24, an empty reason picks the pattern that gives "echo 24 bytes"; otherwise
    // the reason follows after "; ".
    return FillPattern(reason[0] != '\0' ? words.echoAnd : words.echo, args, 2, text, DETAIL_TEXT_SIZE);
}

void FormatValue(const Transaction& t, char (&text)[READOUT_TEXT_SIZE]) {
    text[0] = '\0';
    if (t.outcome != AnswerOutcome::Accepted)
        return;
    char readout[READOUT_TEXT_SIZE];
    FormatReading(t.reading, readout);
    const char* start = readout;
    while (*start == ' ')
        ++start;
    // The length plus one takes the terminator along.
    std::memmove(text, start, std::strlen(start) + 1);
}

void FormatAddress(const Transaction& t, char (&text)[4]) {
    if (t.address < 0)
        text[0] = '\0';
    else {
        // Through a buffer wide enough for any int8_t: an unoptimised build cannot tell that a
        // non-negative one has at most three digits, and refuses the direct format.
        char digits[8];
        std::snprintf(digits, sizeof digits, "%02d", static_cast<int>(t.address));
        // Copies three chars whatever the number's length: 5 gives "05" with its terminator, 127
        // fills all three and needs the '\0' set next.
        std::memcpy(text, digits, sizeof text - 1);
        text[sizeof text - 1] = '\0';
    }
}

int FormatHexBytes(const unsigned char* data, int count, char (&text)[HEX_TEXT_SIZE]) {
    // The cap matches HEX_TEXT_SIZE, which has three chars for each of TRANSACTION_READ_MAX bytes,
    // plus one.
    return WriteHexBytes(data, data == nullptr ? 0 : Clamp(count, 0, TRANSACTION_READ_MAX), text);
}
