// SPDX-License-Identifier: GPL-3.0-or-later
#include "transaction_report.h"

#include <algorithm>

namespace {

// Joins each request and its answer into one Transaction and hands it to the journal. Request
// fills m_pending and sets m_bOpen; Answer completes the record and clears the flag. A request
// still open at the next Request or at destruction is recorded through RecordUnread. Wall-clock
// time stamps the request, while the steady clock measures the answer time, so setting the system
// clock does not distort it.
int64_t WallClockUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// A request still open is recorded here, so the journal must outlive this object or m_pJournal be
// nulled first.
TransactionReport::~TransactionReport() {
    RecordUnread();
}

void TransactionReport::RecordUnread() {
    if (!m_bOpen || m_pJournal == nullptr)
        return;
    m_pending.answerUs = -1;
    m_pending.unread = true;
    m_pending.outcome = AnswerOutcome::NoAnswer;
    SetAnswer(m_pending, nullptr, 0, 0);
    m_pJournal->Record(m_pending);
    m_bOpen = false;
}

void TransactionReport::Request(TransactionKind kind, int port, int address, const char* item,
                                const unsigned char* block, int length, const char* notSent) {
    if (m_pJournal == nullptr)
        return;
    // Must run before m_pending is overwritten below, or the earlier unanswered request would be
    // lost.
    RecordUnread();
    m_requestEnd = std::chrono::steady_clock::now();
    m_pending.requestTimeUs = WallClockUs();
    m_pending.kind = kind;
    m_pending.port = static_cast<uint8_t>(port);
    // Addresses 0 to 99 are kept and others become -1; without the check, 200 would wrap to -56 in
    // an int8_t.
    m_pending.address = static_cast<int8_t>(address >= 0 && address <= 99 ? address : -1);
    m_pending.reading = Reading{};
    m_pending.unread = false;
    m_pending.notSent[0] = '\0';
    SetRequest(m_pending, block, length, item);
    if (notSent != nullptr) {
        SetNotSent(m_pending, notSent);
        m_pJournal->Record(m_pending);
        // m_bOpen is still false here, so this request is not recorded again as unread.
        return;
    }
    m_bOpen = true;
}

// A last byte 1500 us after m_requestEnd gives answerUs 1500; one stamped 200 us before it gives
// 0, not -200.
void TransactionReport::Answer(const unsigned char* bytes, int count, int echo, AnswerOutcome outcome,
                               const Reading& reading,
                               std::optional<std::chrono::steady_clock::time_point> lastArrival) {
    if (m_pJournal == nullptr)
        return;
    if (!m_bOpen) {
        // An answer read with no request of ours before it still goes into the record.
        m_pending = Transaction{};
        m_requestEnd = std::chrono::steady_clock::now();
        m_pending.requestTimeUs = WallClockUs();
        lastArrival.reset(); // no request, so no time from it
    }
    // The time the controller took, not the tick's: nothing arrived, no time.
    m_pending.answerUs =
        lastArrival ? std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(
                                               *lastArrival - m_requestEnd)
                                               .count())
                    : -1;
    SetAnswer(m_pending, bytes, count, echo);
    m_pending.outcome = outcome;
    m_pending.reading = outcome == AnswerOutcome::Accepted ? reading : Reading{};
    m_pJournal->Record(m_pending);
    m_bOpen = false;
}

// "07x" gives 7. "5" gives -1: its terminator fails the second digit test, and nothing beyond it
// is read.
int TypedAddress(const char* text) {
    if (text == nullptr || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9')
        return -1;
    return (text[0] - '0') * 10 + (text[1] - '0');
}
