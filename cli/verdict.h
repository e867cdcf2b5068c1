// SPDX-License-Identifier: GPL-3.0-or-later
// The verdict on one exchange, in the words the command line prints: accepted, rejected or
// no answer (the journal's names), and the reason in a sentence.
#pragma once

#include <string>

#include "bus_link.h"
#include "transaction.h"

struct Verdict {
    AnswerOutcome kind = AnswerOutcome::NoAnswer;
    std::string detail; // why, and the echo when there was one; may be empty
};

// The console's judgement of the answer, explained as the journal explains a transaction. An
// accepted answer from another address or for the other item than the one asked for
// (askedAddress 1..99, askedSV 0 or 1) is rejected here: this program prints what it asked for
// and must not print another controller's value under it. Pass askedAddress 0 to take the answer
// whatever it carries, as a typed command does.
[[nodiscard]] Verdict JudgeExchange(const Exchange& exchange, int askedAddress, int askedSV);
