// SPDX-License-Identifier: GPL-3.0-or-later
// One request and its answer on a line, for every program that asks a controller: pending input
// thrown away, the request block written, the answer waited for as the caller's AnswerPolicy says,
// the request heard back from a 2-wire adapter skipped, and the wait ended once the answer is
// settled.
//
// Principles of operation:
// - Before the write, everything that has arrived and not been read goes (unless the policy says
//   the line is known quiet), so no stale answer is taken for this one.
// - A request that does not leave whole (the line full, the port closed, the device gone) is
//   answered at once with the outcome and its reason; nothing is waited for.
// - The answer's first byte is awaited for policy.firstByte, counted from the request's last byte
//   on the wire (no sooner than its wire time after the write began, whatever the driver says).
//   Once an answer has begun, the rest gets its wire time plus a byte gap (answer_timing.h).
// - Leading bytes that are the request itself are the echo; the answer is what follows. The wait
//   ends as soon as more bytes could no longer change the answer's judgement (AnswerSettled).
//   Judging is the caller's: each program has its own rule for digits and decimal counts.
// - The policy's stop (a stop descriptor, a stop signal) ends a wait at once; the answer then no
//   longer matters and is reported as stopped.
// - Transact is two halves and a wait between them: Send (the discard and the write) and Collect
//   (what has arrived, read without waiting). A caller whose waiting is its own (the console's
//   timer ticks) calls the halves itself; Transact waits between them as the policy says.
// - One thread owns the transaction and its line. The bytes of an exchange stay valid until the
//   next Send, Forget or Transact.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "line_transport.h"

// How the caller waits for an answer.
struct AnswerPolicy {
    using Clock = std::chrono::steady_clock;

    // For the answer's first byte, from the request's last byte on the wire.
    std::chrono::microseconds firstByte{0};
    // Time of one character on the line, for the request's and the rest of an answer's wire time.
    std::chrono::microseconds character{0};
    // A learnt answer time from the write's start: the thread sleeps until then (at the latest
    // until an answer begun at the first-byte deadline would be whole) and looks once, one
    // wake-up per answer. Zero watches for the first byte from the write on.
    Clock::duration expected{0};
    // Once an answer has begun, sleep through the wire time it still lacks rather than waking
    // for each byte (worth it only above a couple of milliseconds).
    bool sleepThroughRest = false;
    // The line is known quiet (the last answer came whole and alone): the discard is left out.
    bool lineQuiet = false;
    LineStop stop;
};

struct LineExchange {
    using Clock = std::chrono::steady_clock;

    WriteOutcome sent = WriteOutcome::NotOpen;
    std::string notSent;               // why the request did not go out whole; empty when it did
    const uint8_t* received = nullptr; // every byte read, the echo included
    int count = 0;
    int echo = 0;         // leading bytes of received that were the request heard back
    bool settled = false; // the wait ended because the answer could not change any more
    bool lost = false;    // the line went away during the exchange
    bool stopped = false; // the policy's stop ended it
    int looks = 0;        // collects made, whether they brought bytes or not
    Clock::time_point writeStart{};
    Clock::time_point written{};     // the write returned
    Clock::time_point lastArrival{}; // the last bytes read; writeStart when none came

    [[nodiscard]] const uint8_t* Answer() const { return received + echo; }
    [[nodiscard]] int AnswerCount() const { return count - echo; }
};

class LineTransaction {
public:
    // Room for the longest request block heard back in full, then the longest answer read.
    static const int kReceiveCapacity;

    explicit LineTransaction(TransportLine& line);

    LineExchange Transact(const uint8_t* block, int length, const AnswerPolicy& policy);

    // Begins an exchange: pending input thrown away (unless lineQuiet), then the block written,
    // with the outcome and its reason. The block is kept for telling its echo.
    const LineExchange& Send(const uint8_t* block, int length, bool lineQuiet);
    // Reads what has arrived for the exchange, never waiting: at most maximum bytes past the echo
    // found so far, and once the request has been heard back (in rounds: each round that finds
    // more of it reads on past it), up to maximum past that. The exchange's echo and settled
    // judgement follow what it now holds.
    const LineExchange& Collect(int maximum);
    // Ends the exchange: the next Collect reads afresh, with no request to hear back.
    void Forget();

private:
    // One non-blocking read into the exchange, bounded by maximum past its echo; the count read.
    int ReadUpTo(int maximum);

    // Sleeps for d unless the policy's stop comes first; false when it did.
    static bool Sleep(AnswerPolicy::Clock::duration d, const LineStop& stop);

    TransportLine& m_line;
    std::vector<uint8_t> m_request;
    std::vector<uint8_t> m_received;
    LineExchange m_exchange;
};
