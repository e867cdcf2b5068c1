// Why an answer was judged as it was: the first check that failed, the bytes it looked at, and
// where the frame lies in what was read. A pure function beside DecodeAnswer: it makes the same
// checks in the same order, reads no program-wide state and changes none, so a monitor or a
// command-line tool can explain any stored read long after the console acted on it.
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
};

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

// Judges count bytes of data as DecodeAnswer does, with the same outcome for every input, but
// without touching g_nDecimals or any other state. Never reads beyond data[count-1]; a null data
// or negative count is no answer.
[[nodiscard]] AnswerExplanation ExplainAnswer(const unsigned char* data, int count);

inline constexpr int EXPLANATION_TEXT_SIZE = 96;

// The reason in words, e.g. "block check 5A, expected 62", "frame cut short: 15 of 16 bytes",
// "address 00 out of range", "unknown answer type 'RX'", "3 bytes" (no answer); for an accepted
// answer, what was read beside the frame ("4 bytes after the frame") or an empty text.
// Always terminated; returns the length.
int FormatExplanation(const AnswerExplanation& why, char (&text)[EXPLANATION_TEXT_SIZE]);
