// SPDX-License-Identifier: GPL-3.0-or-later
// One exchange on the bus as the console saw it: the request that went out, every byte read for
// its answer, the verdict and the decoded value, and when it happened. A fixed-size, trivially
// copyable record, so that storing one in the journal never allocates.
#pragma once

#include <cstdint>

#include "answer_judge.h"
#include "protocol.h"

// The longest request block (a typed "WX" command's 29 bytes), rounded up.
inline constexpr int TRANSACTION_REQUEST_MAX = 32;
// One answer read after an echo of the request: the echo, then a whole read.
inline constexpr int TRANSACTION_READ_MAX = TRANSACTION_REQUEST_MAX + ANSWER_READ_MAX;
inline constexpr int HEX_TEXT_SIZE = TRANSACTION_READ_MAX * 3 + 1;

// Why a request did not go out, in a sentence ("line full: 0 of 24 bytes taken in 150 ms");
// longer sentences are cut.
inline constexpr int NOT_SENT_TEXT_SIZE = 80;

enum class TransactionKind : uint8_t {
    Poll,  // a request tick of the polling cycle
    Typed, // a command typed by the user
};

struct Transaction {
    uint64_t sequence = 0;     // given by the journal: 1, 2, ... in the order recorded
    int64_t requestTimeUs = 0; // wall clock, microseconds since the epoch, when the request had gone out
    // From the request's last byte leaving the port to the answer's last byte arriving; -1 when
    // no byte arrived (or the request never went out).
    int64_t answerUs = -1;
    Reading reading{};         // accepted answers only
    AnswerOutcome outcome = AnswerOutcome::NoAnswer;
    TransactionKind kind = TransactionKind::Poll;
    uint8_t port = 0;          // COM number; 0 for none
    int8_t address = -1;       // address asked; -1 when the request names none
    uint8_t requestLength = 0;
    uint8_t answerLength = 0;
    uint8_t echoLength = 0;    // leading answer bytes that were the request heard back, not decoded
    bool unread = false;       // the answer was never read (polling stopped first)
    DigitRule digits = DigitRule::Required; // what the value bytes had to be when judged
    char notSent[NOT_SENT_TEXT_SIZE] = {}; // why the request did not go out; empty when it did
    char item[MAX_COMMAND_TEXT + 1] = {}; // "PV", "SV", or the typed text
    unsigned char request[TRANSACTION_REQUEST_MAX] = {};
    unsigned char answer[TRANSACTION_READ_MAX] = {}; // echo included
};

// Copies the request block (at most TRANSACTION_REQUEST_MAX bytes) and the item text (cut at
// MAX_COMMAND_TEXT characters); a null text is an empty item.
void SetRequest(Transaction& t, const unsigned char* block, int length, const char* item);
// Copies the bytes read (at most TRANSACTION_READ_MAX) and how many of them were echo.
void SetAnswer(Transaction& t, const unsigned char* bytes, int count, int echo);

// What became of a transaction: the decoder's outcome for a request that went out; NotSent for
// one that never reached the line (port closed or failed to open, line full, device gone); NotRead
// for one whose answer the console never read, because polling stopped first. Neither of the last
// two says anything of the controller.
enum class TransactionVerdict : uint8_t { NoAnswer, Rejected, Accepted, NotSent, NotRead };
// Every verdict, in the order a list of them offers them.
inline constexpr TransactionVerdict kVerdicts[] = {TransactionVerdict::Accepted, TransactionVerdict::Rejected,
                                                   TransactionVerdict::NoAnswer, TransactionVerdict::NotSent,
                                                   TransactionVerdict::NotRead};

[[nodiscard]] TransactionVerdict VerdictOf(const Transaction& t);
// "accepted", "rejected", "no answer", "not sent" or "not read".
[[nodiscard]] const char* VerdictName(TransactionVerdict verdict);
[[nodiscard]] const char* VerdictName(AnswerOutcome outcome);
// Marks t as a request that did not go out, for the reason given (cut to fit; "not sent" when
// empty or null).
void SetNotSent(Transaction& t, const char* reason);

// The explanation of the bytes after the echo, under the transaction's digit rule; their frame
// span counts from the echo's end.
[[nodiscard]] AnswerExplanation ExplainTransaction(const Transaction& t);

inline constexpr int DETAIL_TEXT_SIZE = EXPLANATION_TEXT_SIZE + 64;

struct EnglishDetail {
    const char* echo;
    const char* echoAnd;
    const char* unread;
};
[[nodiscard]] const EnglishDetail& EnglishDetailWords();

// The words around a reason, patterns as in FillPattern; English by default.
struct DetailWords {
    const ReasonWords* reason = &EnglishReasonWords();
    const char* echo = EnglishDetailWords().echo;       // %1 count
    const char* echoAnd = EnglishDetailWords().echoAnd; // %1 count, %2 the reason
    const char* unread = EnglishDetailWords().unread;
};

// The reason for the verdict in words, with the echo named when there was one, e.g.
// "echo 24 bytes; block check 5A, expected 62". An answer never read says why; a request not
// sent gives the reason it was not (the system's own words, as the port reported them).
int FormatDetail(const Transaction& t, char (&text)[DETAIL_TEXT_SIZE], const DetailWords& words = {});

// The decoded value as the readout shows it, without its padding ("-12.3"); empty unless accepted.
void FormatValue(const Transaction& t, char (&text)[READOUT_TEXT_SIZE]);

// Two digits of the address asked ("05"), or empty when the request named none.
void FormatAddress(const Transaction& t, char (&text)[4]);

// "%02X " of every byte without the final space; up to TRANSACTION_READ_MAX bytes.
int FormatHexBytes(const unsigned char* data, int count, char (&text)[HEX_TEXT_SIZE]);
