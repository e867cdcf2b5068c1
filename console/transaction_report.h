// SPDX-License-Identifier: GPL-3.0-or-later
// The console's side of the journal: each request as it goes out and the answer read for it
// make one transaction, handed to the journal in one copy. Nothing here waits on a reader; with
// no journal set nothing is recorded.
#pragma once

#include <chrono>
#include <optional>

#include "journal.h"

class TransactionReport {
public:
    TransactionReport() = default;
    ~TransactionReport(); // records a request still waiting for its answer as never read
    TransactionReport(const TransactionReport&) = delete;
    TransactionReport& operator=(const TransactionReport&) = delete;

    Journal* m_pJournal = nullptr;

    // The request block has just been written: notSent is null when it went out whole, else why
    // it did not, and then it is recorded at once as not sent. A request before it whose answer
    // was never read is recorded first, as such. address -1: none named.
    void Request(TransactionKind kind, int port, int address, const char* item, const unsigned char* block,
                 int length, const char* notSent = nullptr);
    // The bytes read for the latest request, the echo among them, the decoder's verdict and when
    // the last byte arrived (empty when none did).
    void Answer(const unsigned char* bytes, int count, int echo, AnswerOutcome outcome, const Reading& reading,
                std::optional<std::chrono::steady_clock::time_point> lastArrival);
    // The latest request's answer is not going to be read (polling stopped first): recorded as
    // such now, not when the next request goes out. Nothing when no request waits.
    void RecordUnread();

private:
    Transaction m_pending;
    bool m_bOpen = false;
    std::chrono::steady_clock::time_point m_requestEnd; // the request's last byte left the port
};

// The address a typed text names in its first two characters, or -1 when they are not digits.
[[nodiscard]] int TypedAddress(const char* text);
