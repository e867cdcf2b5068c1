// SPDX-License-Identifier: GPL-3.0-or-later
#include "bus_link.h"

#include "answer_judge.h"
#include "interrupt.h"
#include "iso_time.h"
#include "reading_text.h"
#include "sim_server.h"

namespace {

// Room for the longest request block heard back in full, then the longest answer read.
constexpr int kReceiveCapacity = FRAME_BUFFER_SIZE + ANSWER_READ_MAX;
// A line flooded with noise is drained at most this far before each request; the rest is left
// to the wait, which judges it as the answer it is not.
constexpr int kDiscardLimit = 64 * 1024;

} // namespace

std::chrono::microseconds CharacterTime(const LineOptions& line) {
    return CharacterTime(line.speed, line.dataBits, line.parity, line.stopBits);
}

std::chrono::microseconds DefaultAnswerTimeout(const LineOptions& line) {
    return DefaultFirstByteTimeout(CharacterTime(line));
}

BusLink::BusLink() = default;

BusLink::~BusLink() {
    m_port.Close();
    m_demo.reset();
}

bool BusLink::Open(const LineOptions& line, std::string* error, std::string* warning) {
    m_port.Close();
    m_handle = nullptr;
    m_devicePath = line.device;
    if (line.demo && !m_demo) {
        SimOptions options;
        m_demo = std::make_unique<SimServer>(options);
        if (!m_demo->Start(error)) {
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
    m_port.SetKernelRs485(line.rs485);
    const SerialLine settings{line.speed, static_cast<uint8_t>(line.dataBits), static_cast<uint8_t>(line.parity),
                              static_cast<uint8_t>(line.stopBits == 2 ? 2 : 0)};
    m_handle = m_port.Open(m_devicePath, settings);
    if (m_handle == nullptr) {
        *error = m_port.LastErrorText();
        return false;
    }
    if (warning != nullptr && !m_port.Rs485Refusal().empty())
        *warning = m_port.Rs485Refusal();
    m_timeout = line.timeout.count() > 0 ? line.timeout : DefaultAnswerTimeout(line);
    m_character = CharacterTime(line);
    return true;
}

void BusLink::DiscardPending() {
    unsigned char scratch[ANSWER_READ_MAX];
    for (int total = 0; total < kDiscardLimit;) {
        const int n = m_port.Read(scratch, ANSWER_READ_MAX);
        if (n <= 0)
            return;
        total += n;
    }
}

void BusLink::Trace(const char* direction, const unsigned char* data, int count) const {
    if (m_trace == nullptr)
        return;
    const std::string bytes = count > 0 ? HexBytes(data, count) : "(nothing)";
    std::fprintf(m_trace, "%s %s %s\n", IsoTime(std::chrono::system_clock::now()).c_str(), direction, bytes.c_str());
    std::fflush(m_trace);
}

Exchange BusLink::Transact(const unsigned char* block, int length, const DecimalTable& decimals) {
    Exchange x;
    x.request.assign(block, block + length);
    x.received.resize(kReceiveCapacity);
    DiscardPending();
    const auto writeStart = std::chrono::steady_clock::now();
    m_port.Write(block, length);
    Trace(">", block, length);
    // The request's last byte leaves no sooner than its wire time, whatever the driver says (a
    // pseudo-terminal takes the block at once).
    const auto written = std::chrono::steady_clock::now();
    auto deadline = std::max(written, writeStart + m_character * length) + m_timeout;

    // Read only once the descriptor says there is something: an empty read makes the port look
    // for a removed device node, which costs a file system look-up each time.
    int count = 0;
    bool readable = false;
    while (!m_port.IsGone()) {
        if (readable) {
            readable = false;
            const int n = m_port.Read(x.received.data() + count, kReceiveCapacity - count);
            if (n > 0) {
                count += n;
                x.answerTime =
                    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - written);
                x.echo = EchoLength(block, length, x.received.data(), count);
                const bool echoStillArriving = x.echo == count && count < length;
                if (!echoStillArriving && AnswerSettled(x.received.data() + x.echo, count - x.echo))
                    break;
                if (count > x.echo)
                    deadline = std::chrono::steady_clock::now() + RestOfAnswer(count - x.echo, m_character);
                if (count == kReceiveCapacity)
                    break;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const WaitResult waited = WaitReadable(m_handle->fd, left);
        if (waited == WaitResult::Interrupted) {
            x.interrupted = true;
            break;
        }
        if (waited == WaitResult::HungUp) {
            // Bytes that came in before the hang-up are still taken; then nothing more will come.
            const int last = m_port.Read(x.received.data() + count, kReceiveCapacity - count);
            if (last > 0) {
                count += last;
                continue;
            }
            x.lineLost = true;
            break;
        }
        if (waited == WaitResult::TimedOut)
            break;
        readable = true;
    }
    x.lineLost = x.lineLost || m_port.IsGone();
    x.received.resize(static_cast<size_t>(count));
    Trace("<", x.received.data(), count);

    // The judge takes the echo and what one read of the console would hold after it.
    x.echo = EchoLength(block, length, x.received.data(), count);
    const Judgement judged =
        JudgeAnswer(x.received.data(), std::min(count, x.echo + ANSWER_READ_MAX), block, length, &decimals, kAnswerDigits);
    x.outcome = judged.outcome;
    x.reading = judged.reading;
    return x;
}
