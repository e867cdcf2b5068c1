// SPDX-License-Identifier: GPL-3.0-or-later
#include "bus_link.h"

#include "answer_judge.h"
#include "interrupt.h"
#include "iso_time.h"
#include "reading_text.h"
#include "sim_server.h"

// Carries requests over one serial line and turns what comes back into a judged Exchange. Open
// picks the device, starting the simulated bus when asked, and settles the answer timeout and
// character time from the line settings. Transact passes both to the shared line transaction and
// repacks its result, so Open has to succeed first.
std::chrono::microseconds CharacterTime(const LineOptions& line) {
    return CharacterTime(line.speed, line.dataBits, line.parity, line.stopBits);
}

std::chrono::microseconds DefaultAnswerTimeout(const LineOptions& line) {
    return DefaultFirstByteTimeout(CharacterTime(line));
}

// Defined here, like the destructor, because SimServer is an incomplete type in the header.
BusLink::BusLink() = default;

BusLink::~BusLink() {
    // Members are destroyed in reverse order, which would stop the bus while the line still held
    // its terminal; closing first prevents that.
    m_line.Close();
    m_demo.reset();
}

bool BusLink::Open(const LineOptions& line, std::string* error, std::string* warning) {
    // The old line goes first, so after a failed Open no earlier line stays in use.
    m_line.Close();
    m_devicePath = line.device;
    if (line.demo && !m_demo) {
        SimOptions options;
        m_demo = std::make_unique<SimServer>(options);
        if (!m_demo->Start(error)) {
            // Forgotten on failure, so that a later Open starts a new bus instead of using this
            // one.
            m_demo.reset();
            return false;
        }
    }
    if (line.demo)
        m_devicePath = m_demo->DevicePath();
    if (m_devicePath.empty()) {
        *error = "No device given.";
        return false;
    }
    // Two stop bits are passed as 2, one as 0.
    const SerialLine settings{line.speed, static_cast<uint8_t>(line.dataBits), static_cast<uint8_t>(line.parity),
                              static_cast<uint8_t>(line.stopBits == 2 ? 2 : 0)};
    LineOpenOptions options;
    options.kernelRs485 = line.rs485;
    LineOpenReport report;
    if (!m_line.Open(m_devicePath, settings, options, &report)) {
        *error = report.errorText;
        return false;
    }
    if (warning != nullptr && !report.warning.empty())
        *warning = report.warning;
    // Zero stands for "not given" and takes the default for this line's speed and framing.
    m_timeout = line.timeout.count() > 0 ? line.timeout : DefaultAnswerTimeout(line);
    m_character = CharacterTime(line);
    return true;
}

void BusLink::Trace(const char* direction, const unsigned char* data, int count) const {
    if (m_trace == nullptr)
        return;
    const std::string bytes = count > 0 ? HexBytes(data, count) : "(nothing)";
    std::fprintf(m_trace, "%s %s %s\n", IsoTime(std::chrono::system_clock::now()).c_str(), direction, bytes.c_str());
    std::fflush(m_trace);
}

Exchange BusLink::Transact(const unsigned char* block, int length, const DecimalTable& decimals) {
    AnswerPolicy policy;
    policy.firstByte = m_timeout;
    policy.character = m_character;
    // Lets a stop signal end the wait; the result then has interrupted set.
    policy.stop.mask = StopSignalsLetThrough();
    policy.stop.requested = Interrupted;
    const LineExchange line = m_transaction.Transact(block, length, policy);
    Exchange x;
    x.sent = line.sent;
    x.notSent = line.notSent;
    x.request.assign(block, block + length);
    // Both trace lines depend on a request sent whole, so each ">" has its "<", with "(nothing)"
    // for silence.
    if (line.sent == WriteOutcome::Sent)
        Trace(">", block, length);
    x.received.assign(line.received, line.received + line.count);
    // Without a byte there is no last arrival to measure from.
    x.answerTime = line.count > 0 ? std::chrono::duration_cast<std::chrono::microseconds>(line.lastArrival - line.written)
                                  : std::chrono::microseconds{0};
    x.lineLost = line.lost;
    x.interrupted = line.stopped;
    if (line.sent == WriteOutcome::Sent)
        Trace("<", x.received.data(), line.count);

    // The judge takes the echo and what one read of the console would hold after it.
    x.echo = line.echo;
    const Judgement judged = JudgeAnswer(x.received.data(), std::min(line.count, x.echo + ANSWER_READ_MAX), block, length,
                                         &decimals, kAnswerDigits);
    x.outcome = judged.outcome;
    x.reading = judged.reading;
    return x;
}
