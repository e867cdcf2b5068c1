// SPDX-License-Identifier: GPL-3.0-or-later
// The answers the decoder is tested on, as one table shared by the decoder's test and the test
// that the explanation judges every one of them alike. A case added here is checked by both.
#pragma once

#include <bit>
#include <cstdint>

#include "protocol.h"

namespace answer_cases {

constexpr uint32_t Bits(float f) {
    return std::bit_cast<uint32_t>(f);
}

struct NotAccepted {
    const char* legend;
    const char* hex;
    AnswerOutcome outcome;
};

inline constexpr NotAccepted kNotAccepted[] = {
    {"nothing", "", AnswerOutcome::NoAnswer},
    {"14 bytes of an answer", "06 02 30 31 52 44 50 30 2D 30 31 32 33 31", AnswerOutcome::NoAnswer},
    {"15 bytes of an RD answer", "06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03", AnswerOutcome::Rejected},
    {"15 bytes FF", "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF", AnswerOutcome::Rejected},
    {"ACK missing", "05 02 30 31 52 44 50 30 20 31 32 33 34 31 03 66", AnswerOutcome::Rejected},
    {"STX missing", "06 03 30 31 52 44 50 30 20 31 32 33 34 31 03 64", AnswerOutcome::Rejected},
    {"leading garbage", "00 06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C", AnswerOutcome::Rejected},
    {"type RX", "06 02 30 31 52 58 50 30 20 31 32 33 34 03 48", AnswerOutcome::Rejected},
    {"type rd lower case", "06 02 30 31 72 64 50 30 20 31 32 33 34 03 54", AnswerOutcome::Rejected},
    {"item P1", "06 02 30 31 52 44 50 31 20 31 32 33 34 31 03 64", AnswerOutcome::Rejected},
    {"wrong block check", "06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6D", AnswerOutcome::Rejected},
    {"address 00", "06 02 30 30 52 44 50 30 20 31 32 33 34 31 03 64", AnswerOutcome::Rejected},
    {"address 9: is 100", "06 02 39 3A 52 44 50 30 20 31 32 33 34 31 03 67", AnswerOutcome::Rejected},
    // A controller's fault text, or any byte that is no digit, where the sign, the value and a PV
    // answer's decimal count go: no value is made of it.
    {"fault text ----", "06 02 30 31 52 44 50 30 20 2D 2D 2D 2D 31 03 61", AnswerOutcome::Rejected},
    {"value ' 123'", "06 02 30 31 52 44 50 30 20 20 31 32 33 30 03 70", AnswerOutcome::Rejected},
    {"decimal count '/'", "06 02 30 31 52 44 50 30 20 31 32 33 34 2F 03 7B", AnswerOutcome::Rejected},
    {"PV write answer: ETX where its count goes", "06 02 30 31 57 44 50 30 20 30 33 30 30 03 56", AnswerOutcome::Rejected},
    {"decimal count 'K'", "06 02 30 31 52 44 50 30 20 31 32 33 34 4B 03 1F", AnswerOutcome::Rejected},
    {"decimal count 'K', negative", "06 02 30 31 52 44 50 30 2D 31 32 33 34 4B 03 12", AnswerOutcome::Rejected},
    {"decimal count FF", "06 02 30 31 52 44 50 30 20 31 32 33 34 FF 03 AB", AnswerOutcome::Rejected},
};

// ownBefore for an address that has given no PV answer yet: its SV takes g_nDecimals.
inline constexpr int kNoOwnPv = -1000;

struct Accepted {
    const char* legend;
    int decimalsBefore; // g_nDecimals before the answer
    int ownBefore;      // the count of the latest PV answer from the answer's address, or kNoOwnPv
    const char* hex;
    int address;
    int sv;
    uint32_t valueBits; // fValue's bit pattern: the exact float, sign of zero included
    int decimals;
    const char* text; // FormatReading
    int decimalsAfter;
};

inline constexpr Accepted kAccepted[] = {
    {"address 0: is 10", 3, kNoOwnPv, "06 02 30 3A 52 44 50 30 20 31 32 33 34 31 03 6E", 10, 0, Bits(123.4f),
     1, " 123.4", 1},
    {"sign +", 3, kNoOwnPv, "06 02 30 31 52 44 50 30 2B 31 32 33 34 30 03 6F", 1, 0, Bits(1234.0f), 0,
     " 1234", 0},
    {"sign 0", 3, kNoOwnPv, "06 02 30 31 52 44 50 30 30 31 32 33 34 30 03 74", 1, 0, Bits(1234.0f), 0,
     " 1234", 0},
    {"sign -", 3, kNoOwnPv, "06 02 30 31 52 44 50 30 2D 31 32 33 34 30 03 69", 1, 0, Bits(-1234.0f), 0,
     "-1234", 0},
    {"first SV: no decimals yet", 0, kNoOwnPv, "06 02 30 31 52 44 53 30 20 30 32 35 30 31 03 65", 1, 1,
     Bits(250.0f), 0, "  250", 0},
    {"SV of an address without PV takes the latest of any", 2, kNoOwnPv,
     "06 02 30 31 52 44 53 30 20 30 32 35 30 31 03 65", 1, 1, Bits(2.5f), 2, "  2.50", 2},
    {"scaling by float tenth in double", 3, kNoOwnPv, "06 02 30 31 52 44 50 30 20 30 30 31 39 32 03 6A", 1, 0,
     0x3E428F5Du, 2, "  0.19", 2},
    {"nine decimals", 3, kNoOwnPv, "06 02 30 31 52 44 50 30 20 31 32 33 34 39 03 6D", 1, 0, 0x35A59FECu, 9,
     "0.000001234", 9},
    // The worked answers, in order: each SV is scaled with the count of the latest PV answer from
    // its own address, so the last one shows 30.0 although PV 12 set no decimals in between.
    {"worked: PV 01 -12.3", 0, kNoOwnPv, "06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C", 1, 0,
     Bits(-12.3f), 1, " -12.3", 1},
    {"worked: SV 01 25.0", 1, 1, "06 02 30 31 52 44 53 30 20 30 32 35 30 30 03 64", 1, 1, Bits(25.0f), 1,
     "  25.0", 1},
    {"worked: PV 12 250", 1, kNoOwnPv, "06 02 31 32 52 44 50 30 20 30 32 35 30 30 03 65", 12, 0, Bits(250.0f),
     0, "  250", 0},
    {"worked: SV 01 300 write answer", 0, 1, "06 02 30 31 57 44 53 30 20 30 33 30 30 03 55", 1, 1,
     Bits(static_cast<float>(300 * static_cast<double>(0.1f))), 1, "  30.0", 0},
    // What follows a complete frame in the same read (filler, another frame) changes nothing.
    {"write answer, then a read answer", 0, kNoOwnPv,
     "06 02 30 31 57 44 53 30 20 30 33 30 30 03 55 06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C", 1, 1,
     Bits(300.0f), 0, "  300", 0},
    {"read answer, then filler", 0, kNoOwnPv,
     "06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF "
     "FF FF "
     "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF",
     1, 0, Bits(-12.3f), 1, " -12.3", 1},
};

// The first worked answers' index in kAccepted and their count: they also run as one sequence.
inline constexpr int kWorkedFirst = 8;
inline constexpr int kWorkedCount = 4;

} // namespace answer_cases
