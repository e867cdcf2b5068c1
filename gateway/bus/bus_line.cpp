// SPDX-License-Identifier: GPL-3.0-or-later
#include "bus_line.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "answer_judge.h"
#include "answer_timing.h"
#include "bus_watch.h"
#include "device_identity.h"
#include "log.h"
#include "service_access.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

timespec Timespec(Clock::duration d) {
    const long long us = std::clamp<long long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0,
                                               3600LL * 1000000);
    return {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000 * 1000)};
}

} // namespace

BusLine::BusLine(const BusConfig& config, int stopFd) : m_config(config), m_stopFd(stopFd) {
    m_character = CharacterTime(static_cast<uint32_t>(m_config.speed), m_config.data, m_config.parity, m_config.stop);
    m_timeout = m_config.timeoutMs > 0 ? std::chrono::microseconds{m_config.timeoutMs * 1000LL}
                                       : DefaultFirstByteTimeout(m_character);
}

Clock::duration BusLine::LongestTransaction() const {
    return std::chrono::milliseconds(m_config.spacingMs) + m_timeout +
           m_character * (2 * (FRAME_BUFFER_SIZE + LineTransaction::kReceiveCapacity));
}

bool BusLine::Sleep(Clock::duration d) {
    pollfd stop{m_stopFd, POLLIN, 0};
    const timespec limit = Timespec(d);
    return ppoll(&stop, 1, &limit, nullptr) <= 0;
}

void BusLine::Lost() {
    LogLine(LogLevel::Error, "bus " + m_config.name + ": " + m_config.device + " has gone; retrying every " +
                                 ReopenPauseText());
    m_lineReported = true;
    m_lost = true;
    m_line.Close();
}

bool BusLine::Open() {
    if (m_lost) {
        // As the console: a bare pseudo-terminal's number, or a reused ttyUSBn, may now be
        // somebody else's device; it is never polled under this bus's name.
        const std::string refusal = ReopenRefusal(m_config.device, m_line.Identity());
        if (!refusal.empty()) {
            if (refusal != m_reopenRefusal)
                LogLine(LogLevel::Error, "bus " + m_config.name + " lost; " + refusal + " Not polled as bus " +
                                             m_config.name + ".");
            m_reopenRefusal = refusal;
            return false;
        }
    }
    LineOpenOptions options;
    options.kernelRs485 = m_config.rs485;
    options.nonBlocking = true; // this thread waits on the line itself
    m_lineQuiet = false;        // whatever waits on a line just opened is nobody's answer
    const SerialLine line{static_cast<uint32_t>(m_config.speed), static_cast<uint8_t>(m_config.data),
                          static_cast<uint8_t>(m_config.parity), static_cast<uint8_t>(m_config.stop == 2 ? 2 : 0)};
    LineOpenReport report;
    if (!m_line.Open(m_config.device, line, options, &report)) {
        // Refused: what this process's user lacks, not advice for a login user.
        const int error = report.error;
        const std::string why = error == EACCES || error == EPERM ? DeviceRefusal(m_config.device, error) + "."
                                                                  : report.errorText;
        if (!m_lineReported)
            LogLine(LogLevel::Error, "bus " + m_config.name + ": " + why + " Retrying every " + ReopenPauseText() + ".");
        m_lineReported = true;
        return false;
    }
    LogLine(m_lineReported ? LogLevel::Notice : LogLevel::Info, "bus " + m_config.name + ": " + m_config.device +
                                                                   (m_lineReported ? " is back" : " open"));
    if (!report.warning.empty())
        LogLine(LogLevel::Warning, "bus " + m_config.name + ": " + report.warning);
    m_lineReported = false;
    m_lost = false;
    m_reopenRefusal.clear();
    QuietLine();
    return true;
}

// A controller answers the request it was given before the one it is given now; taken over in
// the middle of an answer, a line asked at once would answer every request one late for as long
// as requests follow each other closely (a paced line always does). What arrives until the line
// has been quiet for a first-byte timeout is thrown away.
void BusLine::QuietLine() {
    constexpr auto kLongestWait = 2s; // a line that never goes quiet is polled all the same
    const auto end = Clock::now() + kLongestWait;
    std::vector<uint8_t> sink(static_cast<size_t>(LineTransaction::kReceiveCapacity));
    LineStop stop;
    stop.fd = m_stopFd;
    while (Clock::now() < end) {
        if (m_line.WaitReadable(m_timeout, stop) != LineWait::Readable)
            return; // quiet, or trouble the loop will see, or stopping
        if (m_line.Read(sink.data(), sink.size()) == 0)
            return;
    }
}

bool BusLine::Space() {
    if (m_config.spacingMs > 0) {
        const auto earliest = m_lastRequest + std::chrono::milliseconds(m_config.spacingMs);
        if (Clock::now() < earliest && !Sleep(earliest - Clock::now()))
            return false;
    }
    return true;
}

LineExchange BusLine::Exchange(const unsigned char* block, int length, Clock::duration expected) {
    // What a controller sends after giving up on it (a late answer) must not be read as the next
    // one's answer. After an answer taken whole the line is quiet, and the flush is left out.
    AnswerPolicy policy;
    policy.firstByte = m_timeout;
    policy.character = m_character;
    policy.lineQuiet = m_lineQuiet;
    policy.stop.fd = m_stopFd;
    policy.expected = expected;
    // Once an answer has started, sleep through the wire time of what it still lacks, so that an
    // answer costs a few wake-ups rather than one per byte.
    policy.sleepThroughRest = true;
    m_lineQuiet = false;
    const LineExchange x = m_transaction.Transact(block, length, policy);
    m_lastRequest = x.writeStart;
    if (x.sent != WriteOutcome::Sent) {
        if (!x.lost && !m_writeTroubleReported)
            LogLine(LogLevel::Warning, "bus " + m_config.name + ": " + x.notSent);
        m_writeTroubleReported = !x.lost;
        return x;
    }
    if (m_writeTroubleReported)
        LogLine(LogLevel::Notice, "bus " + m_config.name + ": the line takes requests again");
    m_writeTroubleReported = false;
    return x;
}

bool BusLine::Pass(const unsigned char* block, int length, std::vector<uint8_t>* brought) {
    brought->clear();
    if (!Space())
        return false;
    const LineExchange x = Exchange(block, length, Clock::duration::zero());
    if (x.sent != WriteOutcome::Sent || x.stopped)
        return false;
    brought->assign(x.received, x.received + x.count);
    return true;
}

BusLine::Answer BusLine::Transact(const unsigned char* block, int length, int address, bool sv, AnswerDue* due) {
    Answer a;
    if (!Space())
        return a;
    // A controller answers after much the same time every time. Sleeping until its answer's last
    // byte is due costs one wake-up per answer, where watching for the first byte costs two.
    const bool predicted = due != nullptr && due->Predicts();
    const LineExchange x = Exchange(block, length, predicted ? due->due : Clock::duration::zero());
    if (x.sent != WriteOutcome::Sent) {
        a.lost = x.lost;
        a.notSent = !a.lost;
        return a;
    }
    if (x.stopped)
        return a; // stopping: the answer no longer matters
    a.lost = x.lost;
    a.length = std::clamp(x.AnswerCount(), 0, ANSWER_READ_MAX);
    std::copy_n(x.Answer(), a.length, a.bytes.begin());
    // Each bus keeps its own decimal counts: address 03 on one line is not address 03 on another.
    // Readings go to brokers and Modbus clients: only digits count, never a fault text read as one.
    const Judgement judged = JudgeAnswer(a.bytes.data(), a.length, nullptr, 0, &m_decimals, DigitRule::Required);
    a.outcome = judged.outcome;
    if (judged.why.failed == AnswerCheck::Digits) {
        char reason[EXPLANATION_TEXT_SIZE];
        FormatExplanation(judged.why, reason);
        a.noDigits = reason;
    }
    const Reading& reading = judged.reading;
    if (a.outcome == AnswerOutcome::Accepted && reading.bSV == 0)
        m_decimals.Keep(reading.nAddress, reading.nDecimals);
    if (a.outcome == AnswerOutcome::Accepted && (reading.nAddress != address || (reading.bSV != 0) != sv)) {
        a.outcome = AnswerOutcome::Rejected; // another controller's or the other item's value
        a.rejection = "the answer of another controller or item";
    } else if (a.outcome == AnswerOutcome::Rejected) {
        if (a.noDigits.empty()) {
            char reason[EXPLANATION_TEXT_SIZE];
            FormatExplanation(judged.why, reason);
            a.rejection = reason;
        } else {
            a.rejection = a.noDigits;
        }
    }
    // Quiet only when exactly one frame came: noise before it or bytes after it may have more
    // behind them.
    m_lineQuiet = x.settled && !a.lost && a.outcome == AnswerOutcome::Accepted && x.AnswerCount() == judged.why.count &&
                  judged.why.frameStart == 0 && judged.why.count == judged.why.frameLength;
    if (a.outcome == AnswerOutcome::Accepted) {
        a.raw = judged.raw;
        a.decimals = reading.nDecimals;
        a.took = x.lastArrival - x.writeStart;
        if (due != nullptr)
            due->Learn(predicted && x.looks == 1, x.lastArrival - x.writeStart);
    }
    return a;
}

// An answer found whole at the first look tells only that it came before; one watched arrive
// tells when it came. A miss is watched anyway (the look found only a part of it); otherwise one
// answer in kWatchEvery is watched from its first byte on, at the price of a wake-up or two, so
// that a controller that answers sooner than it did is noticed. Probing earlier and earlier
// instead would miss every few answers, and each miss costs more wake-ups than a watch.
bool BusLine::AnswerDue::Predicts() const {
    constexpr int kWatchEvery = 16;
    return due.count() > 0 && sinceWatched < kWatchEvery - 1;
}

void BusLine::AnswerDue::Learn(bool wholeWhenDue, Clock::duration lastByte) {
    // Over the scheduler's lateness in waking this thread and the far end's in sending.
    constexpr Clock::duration kMargin = 500us;
    if (wholeWhenDue) {
        ++sinceWatched;
    } else {
        due = lastByte + kMargin;
        sinceWatched = 0;
    }
}
