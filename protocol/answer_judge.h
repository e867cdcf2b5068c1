// SPDX-License-Identifier: GPL-3.0-or-later
// The one judge of an answer: the bytes read, the request they answer and a table of decimal
// counts in; the outcome, the reading and the reason out (the first check that failed, the bytes
// it looked at, and where the frame lies in what was read). A pure function: it reads no
// program-wide state and changes none, so the console (through DecodeAnswer, with its program-wide
// counts), a command-line tool with its own table, and a monitor explaining a stored read long
// after the console acted on it all judge alike.
#pragma once

#include <cstdint>

#include "protocol.h"

enum class AnswerCheck : uint8_t {
    Passed,     // accepted
    Length,     // fewer than MIN_ANSWER_LENGTH bytes: no answer
    Ack,        // position 0 is not ACK
    Stx,        // position 1 is not STX
    Type,       // positions 4-5 are neither "RD" nor "WD"
    Item,       // positions 6-7 are neither "P0" nor "S0"
    Cut,        // fewer bytes than the frame length: its block check has not arrived
    BlockCheck, // the block check differs
    Address,    // the address is outside 1..99
    Digits,     // with DigitRule::Required only: a sign, value or decimal count byte is no digit
};

// What the value bytes of an answer must hold. Every reader of the bus (the console, orvelctl, the
// gateway) asks for Required: the sign is ' ', '+', '-' or '0', the four value digits and, in a PV
// answer, the decimal count are '0' to '9'; anything else is rejected with the byte named, for a
// controller showing a fault answers its display's text ("----") there under a good block check.
// AsConsole is the bare arithmetic, a byte that is no digit entering the sum as itself minus 0x30
// (so "----" reads -333.3): a plausible temperature, which no reader shows any more.
enum class DigitRule : uint8_t { AsConsole, Required };

struct AnswerExplanation {
    AnswerOutcome outcome = AnswerOutcome::NoAnswer;
    AnswerCheck failed = AnswerCheck::Length;
    int count = 0;          // bytes judged
    int position = 0;       // first byte the failed check looked at
    unsigned char got[2] = {};      // the bytes found there (one for ACK, STX and block check)
    unsigned char expected = 0;     // ACK, STX, or the block check computed over the frame
    int frameLength = 0;    // 16 for "RD", 15 for "WD"; 0 while the type is unknown
    // Where the frame lies in the bytes judged: [frameStart, frameStart + frameSpan). For a read
    // that does not start with ACK STX this is the first ACK STX found further on (noise before
    // it), with a span of 0 when there is none.
    int frameStart = 0;
    int frameSpan = 0;
    int address = 0;        // from the address bytes once the block check passed
    bool sv = false;        // "S0" once the item check passed
};

struct Judgement {
    AnswerOutcome outcome = AnswerOutcome::NoAnswer;
    Reading reading{};      // accepted answers only
    // Accepted answers only: the sign and four value digits as one number ("-0123" is -123),
    // the count a controller holds before its decimals divide it; for a writer that must send
    // the same digits back, without the detour through the reading's float.
    int raw = 0;
    AnswerExplanation why;  // of the bytes after the echo
    int echo = 0;           // leading bytes read that were the request heard back, not judged
};

// Judges count bytes read after the request block request[0..requestLength-1] went out. Leading
// bytes that are that block (or as much of it as arrived), heard back from a 2-wire adapter, are
// skipped; a null request skips nothing. An SV answer is scaled with decimals->ForSv (no counts
// at all for a null table). The caller keeps an accepted PV answer's count in its table if it
// wants. Never reads beyond either buffer; a null read or a negative count is no answer.
// digits says what the value bytes must be.
[[nodiscard]] Judgement JudgeAnswer(const unsigned char* read, int count, const unsigned char* request,
                                    int requestLength, const DecimalTable* decimals,
                                    DigitRule digits = DigitRule::AsConsole);

// The judge's reason alone, for bytes with no echo in them.
[[nodiscard]] AnswerExplanation ExplainAnswer(const unsigned char* data, int count,
                                              DigitRule digits = DigitRule::AsConsole);

// Whether count bytes of an answer (echo already skipped) are final: no further byte could change
// the judgement. A read answer of 15 bytes still waits for its block check.
[[nodiscard]] bool AnswerSettled(const unsigned char* answer, int count);

// Room for a reason in UTF-8 in any of the program's languages (a Hangul syllable is 3 bytes).
inline constexpr int EXPLANATION_TEXT_SIZE = 192;

// The words a reason is made of, one pattern per kind of reason; %1, %2, ... stand for the
// numbers and bytes in the order given beside each. English is the program's own; a translated set
// (the monitor's, through Qt's translations) says the same in another language in its own order.
enum class ReasonPhrase : uint8_t {
    ByteOne,            // the unit after a count of one, "byte"
    ByteMany,           // after any other count, "bytes"
    AfterFrame,         // %1 count, %2 unit
    Count,              // no answer: %1 count, %2 unit
    BeforeFrame,        // %1 count before, %2 unit, %3 ACK or STX, %4 position, %5 byte in hex
    Expected,           // %1 ACK or STX, %2 position, %3 byte in hex
    UnknownType,        // %1 the two bytes
    UnknownItem,        // %1 the two bytes
    Cut,                // %1 bytes read, %2 frame length
    BlockCheck,         // %1 got, %2 expected, in hex
    Address,            // %1 the two address characters
    AddressBytes,       // %1 the two address bytes in hex
    SignNoSign,         // %1 position, %2 the byte
    ValueNoDigit,       // %1 position, %2 the byte
    DecimalsNoDigit,    // %1 position, %2 the byte
};
inline constexpr int REASON_PHRASE_COUNT = static_cast<int>(ReasonPhrase::DecimalsNoDigit) + 1;

struct ReasonWords {
    const char* phrase[REASON_PHRASE_COUNT];
    [[nodiscard]] const char* operator[](ReasonPhrase p) const { return phrase[static_cast<int>(p)]; }
};

// The English words, which orvelctl, the gateway and every log write.
[[nodiscard]] const ReasonWords& EnglishReasonWords();

// pattern with %1..%9 replaced by args[0..8] (a number with no argument stays as written), into
// text of size bytes, cut on a UTF-8 character's boundary. Always terminated; returns the length.
int FillPattern(const char* pattern, const char* const* args, int argCount, char* text, int size);

// The reason in words, e.g. "block check 5A, expected 62", "frame cut short: 15 of 16 bytes",
// "address 00 out of range", "unknown answer type 'RX'", "value byte 9 '-' is no digit", "3 bytes"
// (no answer); for an accepted answer, what was read beside the frame ("4 bytes after the frame")
// or an empty text.
// Always terminated; returns the length.
int FormatExplanation(const AnswerExplanation& why, char (&text)[EXPLANATION_TEXT_SIZE],
                      const ReasonWords& words = EnglishReasonWords());
