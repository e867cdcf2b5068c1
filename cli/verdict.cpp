#include "verdict.h"

#include <cstdio>

namespace {

// Why the decoder refused the bytes after the echo.
std::string RejectionReason(const Exchange&) {
    return "the answer frame failed a check";
}

std::string ItemName(int sv) {
    return sv != 0 ? "SV" : "PV";
}

std::string Address(int address) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", address);
    return text;
}

void Append(std::string& detail, const std::string& more) {
    if (!detail.empty())
        detail += "; ";
    detail += more;
}

} // namespace

const char* VerdictName(VerdictKind kind) {
    switch (kind) {
    case VerdictKind::Accepted:
        return "accepted";
    case VerdictKind::Rejected:
        return "rejected";
    case VerdictKind::NoAnswer:
        break;
    }
    return "no answer";
}

Verdict JudgeExchange(const Exchange& x, int askedAddress, int askedSV) {
    Verdict verdict;
    switch (x.outcome) {
    case AnswerOutcome::NoAnswer:
        verdict.kind = VerdictKind::NoAnswer;
        verdict.detail = std::to_string(x.AnswerCount()) + (x.AnswerCount() == 1 ? " byte" : " bytes");
        break;
    case AnswerOutcome::Rejected:
        verdict.kind = VerdictKind::Rejected;
        verdict.detail = RejectionReason(x);
        break;
    case AnswerOutcome::Accepted:
        verdict.kind = VerdictKind::Accepted;
        if (askedAddress != 0 && x.reading.nAddress != askedAddress) {
            verdict.kind = VerdictKind::Rejected;
            verdict.detail = "answer from " + Address(x.reading.nAddress) + ", asked " + Address(askedAddress);
        } else if (askedAddress != 0 && x.reading.bSV != askedSV) {
            verdict.kind = VerdictKind::Rejected;
            verdict.detail = ItemName(x.reading.bSV) + " answer to a " + ItemName(askedSV) + " request";
        }
        break;
    }
    if (x.echo > 0)
        Append(verdict.detail, "echo of " + std::to_string(x.echo) + " bytes skipped");
    if (x.lineLost)
        Append(verdict.detail, "the device hung up");
    return verdict;
}
