#include "bus_link.h"

#include "interrupt.h"
#include "reading_text.h"
#include "sim_server.h"

namespace {

// Room for the longest request block heard back in full, then the longest answer read.
constexpr int kReceiveCapacity = FRAME_BUFFER_SIZE + ANSWER_READ_MAX;
// A line flooded with noise is drained at most this far before each request; the rest is left
// to the wait, which judges it as the answer it is not.
constexpr int kDiscardLimit = 64 * 1024;
constexpr int kReadAnswerLength = 16;

bool HeaderFails(const unsigned char* a) {
    const bool readAnswer = a[4] == 'R' && a[5] == 'D';
    const bool writeAnswer = a[4] == 'W' && a[5] == 'D';
    const bool item = a[7] == '0' && (a[6] == 'P' || a[6] == 'S');
    return a[0] != ACK || a[1] != STX || !(readAnswer || writeAnswer) || !item;
}

} // namespace

std::chrono::microseconds CharacterTime(const LineOptions& line) {
    const int bits = 1 + line.dataBits + (line.parity != 0 ? 1 : 0) + line.stopBits;
    const uint32_t speed = line.speed > 0 ? line.speed : 1;
    return std::chrono::microseconds{(bits * 1000000LL + speed - 1) / speed};
}

std::chrono::microseconds DefaultAnswerTimeout(const LineOptions& line) {
    using namespace std::chrono_literals;
    return CharacterTime(line) * kReadAnswerLength + 100ms;
}

bool AnswerSettled(const unsigned char* answer, int count) {
    if (answer == nullptr || count < MIN_ANSWER_LENGTH)
        return false;
    if (HeaderFails(answer))
        return true; // rejected whatever follows
    const bool readAnswer = answer[4] == 'R';
    return !readAnswer || count >= kReadAnswerLength;
}

BusLink::BusLink() = default;

BusLink::~BusLink() {
    m_port.Close();
    m_demo.reset();
}

bool BusLink::Open(const LineOptions& line, std::string* error, std::string* warning) {
    m_devicePath = line.device;
    if (line.demo) {
        SimOptions options;
        m_demo = std::make_unique<SimServer>(options);
        if (!m_demo->Start(error)) {
            m_demo.reset();
            return false;
        }
        m_devicePath = m_demo->DevicePath();
    }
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

Exchange BusLink::Transact(const unsigned char* block, int length, int svDecimals) {
    Exchange x;
    x.request.assign(block, block + length);
    x.received.resize(kReceiveCapacity);
    DiscardPending();
    m_port.Write(block, length);
    Trace(">", block, length);
    const auto sent = std::chrono::steady_clock::now();
    const auto deadline = sent + m_timeout;

    int count = 0;
    while (!m_port.IsGone()) {
        const int n = m_port.Read(x.received.data() + count, kReceiveCapacity - count);
        if (n > 0) {
            count += n;
            x.answerTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
            x.echo = EchoLength(block, length, x.received.data(), count);
            const bool echoStillArriving = x.echo == count && count < length;
            if (!echoStillArriving && AnswerSettled(x.received.data() + x.echo, count - x.echo))
                break;
            if (count == kReceiveCapacity)
                break;
            continue;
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
    }
    x.lineLost = x.lineLost || m_port.IsGone();
    x.received.resize(static_cast<size_t>(count));
    Trace("<", x.received.data(), count);
    x.echo = EchoLength(block, length, x.received.data(), count);

    // The decoder takes what one read of the console would hold.
    g_nDecimals = svDecimals;
    const int judged = std::min(x.AnswerCount(), ANSWER_READ_MAX);
    x.outcome = DecodeAnswer(x.Answer(), judged, &x.reading);
    return x;
}
