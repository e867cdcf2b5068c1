// SPDX-License-Identifier: GPL-3.0-or-later
#include "verdict.h"

#include <cstdio>

namespace {

// Judges one exchange and words the reason. JudgeExchange fills a Transaction to get the
// explanation, then turns an accepted answer into a rejected one if it is not what was asked for,
// and last notes a lost line.
const char* ItemName(int sv) {
    return sv != 0 ? "SV" : "PV";
}

void Append(std::string& detail, const std::string& more) {
    if (!detail.empty())
        detail += "; ";
    detail += more;
}

} // namespace

Verdict JudgeExchange(const Exchange& x, int askedAddress, int askedSV) {
    Transaction t;
    SetRequest(t, x.request.data(), static_cast<int>(x.request.size()), nullptr);
    // The journal keeps what one read of the console holds; the bytes judged are never more.
    const int kept = std::min(x.echo + ANSWER_READ_MAX, static_cast<int>(x.received.size()));
    SetAnswer(t, x.received.data(), std::min(kept, ANSWER_READ_MAX), std::min(x.echo, ANSWER_READ_MAX));
    t.answerUs = x.answerTime.count();
    t.outcome = x.outcome;
    t.digits = kAnswerDigits;
    char detail[DETAIL_TEXT_SIZE];
    if (x.echo + x.AnswerCount() <= ANSWER_READ_MAX) {
        FormatDetail(t, detail);
    } else {
        // Echo and answer together overflow the record; explain the answer alone.
        char reason[EXPLANATION_TEXT_SIZE];
        FormatExplanation(ExplainAnswer(x.Answer(), std::min(x.AnswerCount(), ANSWER_READ_MAX), kAnswerDigits), reason);
        // Gives "echo 12 bytes; " and the reason, or just "echo 12 bytes" when the reason is
        // empty.
        std::snprintf(detail, sizeof detail, "echo %d bytes%s%s", x.echo, reason[0] != '\0' ? "; " : "", reason);
    }

    Verdict verdict{x.outcome, detail};
    // An askedAddress of 0 skips the item check too. The address is compared first, so an answer
    // wrong in both names only the address: "answer from 03, asked 05".
    if (x.outcome == AnswerOutcome::Accepted && askedAddress != 0) {
        char mismatch[64] = "";
        if (x.reading.nAddress != askedAddress)
            std::snprintf(mismatch, sizeof mismatch, "answer from %02d, asked %02d", x.reading.nAddress, askedAddress);
        else if (x.reading.bSV != askedSV)
            std::snprintf(mismatch, sizeof mismatch, "%s answer to a %s request", ItemName(x.reading.bSV), ItemName(askedSV));
        if (mismatch[0] != '\0') {
            verdict.kind = AnswerOutcome::Rejected;
            // The mismatch goes in front because it decides the verdict; the earlier detail
            // follows after "; ".
            verdict.detail = mismatch + (verdict.detail.empty() ? "" : "; " + verdict.detail);
        }
    }
    // Added whatever the outcome, and the kind stays as it was.
    if (x.lineLost)
        Append(verdict.detail, "the device hung up");
    return verdict;
}
