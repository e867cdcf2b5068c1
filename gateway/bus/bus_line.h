// SPDX-License-Identifier: GPL-3.0-or-later
// One bus's serial line, for its bus thread alone: opened by path and reopened when lost (only
// when what comes back is the device that went), and one request and its answer at a time.
//
// Principles of operation:
// - A device that is missing or lost is tried again every kReopenPause, said once when lost and
//   once when back.
// - The exchange itself is the line transaction every program shares (line_transaction.h), its
//   wait this bus's: the learnt answer time, and the stop descriptor.
// - Each request waits for its answer's first byte for the answer timeout, then for the rest its
//   wire time and a byte gap (answer_timing.h); pending bytes are thrown away before each request
//   unless the last one took exactly one answer whole.
// - A line just opened may be in the middle of an answer to someone else's request (a poller of
//   the configuration before a reload): the first request waits until the line has been quiet for
//   the answer timeout, else every answer would come one request late.
// - Every wait also watches the stop descriptor given: a stop ends it at once.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "config.h"
#include "line_transaction.h"
#include "protocol.h"

class BusLine {
public:
    using Clock = std::chrono::steady_clock;

    // From the start of a request to its answer's last byte, as learnt from one controller's
    // latest answers; the thread sleeps that long before it first looks.
    struct AnswerDue {
        Clock::duration due{}; // zero: not learnt yet
        int sinceWatched = 0;  // answers found whole at the learnt time since one was watched arrive
        // Whether the next answer is looked for at the learnt time rather than watched from its
        // first byte on.
        [[nodiscard]] bool Predicts() const;
        // wholeWhenDue: looked for at the learnt time and found whole at the first look.
        void Learn(bool wholeWhenDue, Clock::duration lastByte);
    };
    struct Answer {
        AnswerOutcome outcome = AnswerOutcome::NoAnswer;
        std::array<unsigned char, ANSWER_READ_MAX> bytes{}; // after the echo
        int length = 0;
        int raw = 0;        // accepted: the sign and four digits
        int decimals = 0;   // accepted: the count the value is scaled with
        bool lost = false;
        bool notSent = false;  // the request never left the port whole (the line gone or full)
        Clock::duration took{}; // accepted: from the request's start to the answer's last byte
        std::string noDigits; // the judge's reason when the value bytes were no digits
        std::string rejection; // rejected: the judge's reason, for the health figures
    };

    // stopFd: readable once the thread is to stop; watched by every wait.
    BusLine(const BusConfig& config, int stopFd);

    // Opens the device, or opens it again after Lost; false while it cannot be (said once).
    bool Open();
    [[nodiscard]] bool IsOpen() const { return m_line.IsOpen(); }
    [[nodiscard]] bool IsGone() const { return m_line.IsGone(); }
    // The device went while open: said, closed; Open checks that what comes back is the same device.
    void Lost();
    void Close() { m_line.Close(); }

    // Sleeps d, or until the stop; false on the stop.
    bool Sleep(Clock::duration d);

    // One request and its answer, judged for the controller at address (its SV when sv). due: the
    // controller's learnt answer time, or nullptr to watch from the first byte on. An answer of
    // another controller or item is rejected.
    Answer Transact(const unsigned char* block, int length, int address, bool sv, AnswerDue* due = nullptr);

    // A request of a share client's, byte for byte: everything the line brought within the answer
    // window, unjudged (an echo included, as a device server would pass it). False when it was
    // not sent or the bus is stopping.
    bool Pass(const unsigned char* block, int length, std::vector<uint8_t>* brought);

    // One request and its answer at their longest: the spacing, the request's and the longest
    // answer's wire time (twice, for gaps between bytes), the first-byte timeout.
    [[nodiscard]] Clock::duration LongestTransaction() const;

private:
    // What arrives until the line has been quiet for a first-byte timeout is thrown away.
    void QuietLine();
    // Waits out the spacing since the last request; false on the stop.
    bool Space();
    // The request sent and its answer waited for, a learnt answer time expected (zero: watched
    // from the first byte); a request that did not go out is said once until one goes again.
    LineExchange Exchange(const unsigned char* block, int length, Clock::duration expected);

    BusConfig m_config;
    int m_stopFd;
    TransportLine m_line;
    LineTransaction m_transaction{m_line};
    DecimalTable m_decimals; // of this bus's controllers, from their PV answers
    std::chrono::microseconds m_character{0};
    std::chrono::microseconds m_timeout{0};
    bool m_lineReported = false;           // the line's trouble has been said
    bool m_lost = false;                   // the device went while open: what comes back is checked
    std::string m_reopenRefusal;           // why what is at the path now is not the device lost, once said
    bool m_writeTroubleReported = false;   // a request that did not go out whole has been said
    bool m_lineQuiet = false; // the last transaction ended with an answer taken whole: nothing to flush
    Clock::time_point m_lastRequest{};
};
