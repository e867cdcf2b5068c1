// SPDX-License-Identifier: GPL-3.0-or-later
#include "line_transaction.h"

#include <algorithm>

#include "answer_judge.h"
#include "answer_timing.h"
#include "protocol.h"

const int LineTransaction::kReceiveCapacity = FRAME_BUFFER_SIZE + ANSWER_READ_MAX;

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::microseconds Micros(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d);
}

} // namespace

LineTransaction::LineTransaction(TransportLine& line)
    : m_line(line), m_received(static_cast<size_t>(kReceiveCapacity)) {
    m_request.reserve(FRAME_BUFFER_SIZE);
    m_exchange.received = m_received.data();
}

void LineTransaction::Forget() {
    m_request.clear();
    m_exchange = LineExchange{};
    m_exchange.received = m_received.data();
}

const LineExchange& LineTransaction::Send(const uint8_t* block, int length, bool lineQuiet) {
    Forget();
    const auto size = static_cast<size_t>(std::max(length, 0));
    m_request.assign(block, block + size);
    LineExchange& x = m_exchange;
    if (!lineQuiet)
        m_line.Discard();
    x.writeStart = Clock::now();
    x.lastArrival = x.writeStart;
    x.sent = m_line.Write(block, size, &x.notSent);
    x.written = Clock::now();
    if (x.sent == WriteOutcome::Sent)
        x.notSent.clear();
    else
        x.lost = m_line.IsGone();
    return x;
}

int LineTransaction::ReadUpTo(int maximum) {
    LineExchange& x = m_exchange;
    const int room = std::min(kReceiveCapacity - x.count, x.echo + maximum - x.count);
    if (room <= 0)
        return 0;
    const int n = static_cast<int>(m_line.Read(m_received.data() + x.count, static_cast<size_t>(room)));
    if (n > 0) {
        x.lastArrival = Clock::now();
        x.count += n;
    }
    return n;
}

const LineExchange& LineTransaction::Collect(int maximum) {
    LineExchange& x = m_exchange;
    const int length = static_cast<int>(m_request.size());
    ++x.looks;
    int fresh = ReadUpTo(maximum);
    const bool got = fresh > 0;
    // A 2-wire adapter whose receiver stays on hears the request itself before the answer: what
    // begins with the request block (all of it, or as much as has arrived) is skipped, and the
    // answer read takes up to maximum of what follows. The echo is told from everything held, so
    // an answer that merely began like the request stops being taken for its echo once it parts
    // from it. Each round uses up request bytes or ends, so this ends.
    while (fresh > 0) {
        const int echo = EchoLength(m_request.data(), length, m_received.data(), x.count);
        const bool grew = echo > x.echo;
        x.echo = echo;
        if (!grew)
            break;
        fresh = ReadUpTo(maximum);
        if (x.echo >= length)
            break;
    }
    if (got) {
        const bool echoArriving = x.echo == x.count && x.count < length;
        x.settled = !echoArriving && AnswerSettled(m_received.data() + x.echo, x.count - x.echo);
    }
    return x;
}

bool LineTransaction::Sleep(Clock::duration d, const LineStop& stop) {
    const auto until = Clock::now() + d;
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        if (WaitDescriptorReadable(-1, Micros(until - now), stop) == LineWait::Stopped)
            return false;
    }
    return true;
}

LineExchange LineTransaction::Transact(const uint8_t* block, int length, const AnswerPolicy& policy) {
    Send(block, length, policy.lineQuiet);
    LineExchange& x = m_exchange;
    if (x.sent != WriteOutcome::Sent)
        return x;
    // The request's last byte leaves no sooner than its wire time, whatever the driver says (a
    // pseudo-terminal takes the block at once). Across a network the request still has to reach
    // the line and the answer to come back: the measured round trip is added to every bound.
    const auto network = m_line.RoundTrip();
    auto deadline = std::max(x.written, x.writeStart + policy.character * length) + policy.firstByte + network;

    // Read only once the line says there is something: an empty read makes a local port look for
    // a removed device node, which costs a file system look-up each time.
    bool readable = false;
    if (policy.expected.count() > 0) {
        // An answer found whole at the wake began in time: bytes come no faster than the wire.
        const auto wake =
            std::min(x.writeStart + policy.expected, deadline + policy.character * (READ_ANSWER_LENGTH - 1));
        if (wake > Clock::now() && !Sleep(wake - Clock::now(), policy.stop)) {
            x.stopped = true;
            return x;
        }
        readable = true; // what came in meanwhile counts, even past the deadline
    }
    bool hungUp = false;
    while (!m_line.IsGone()) {
        if (readable) {
            readable = false;
            const int before = x.count;
            Collect(kReceiveCapacity);
            const int n = x.count - before;
            if (n == 0 && hungUp) {
                x.lost = true;
                break;
            }
            if (n > 0) {
                if (x.settled || x.count == kReceiveCapacity)
                    break;
                if (x.count > x.echo) {
                    deadline = Clock::now() + RestOfAnswer(x.count - x.echo, policy.character) + network;
                    const auto rest = policy.character * std::max(READ_ANSWER_LENGTH - (x.count - x.echo), 0);
                    if (policy.sleepThroughRest && rest > std::chrono::milliseconds(2) &&
                        !Sleep(rest, policy.stop)) {
                        x.stopped = true;
                        break;
                    }
                }
            }
        }
        const auto left = deadline - Clock::now();
        if (left.count() <= 0)
            break;
        const LineWait waited = m_line.WaitReadable(Micros(left), policy.stop);
        if (waited == LineWait::Stopped) {
            x.stopped = true;
            break;
        }
        if (waited == LineWait::TimedOut)
            break;
        // Bytes that came in before a hang-up are still taken; then nothing more will come.
        hungUp = waited == LineWait::Lost;
        readable = true;
    }
    x.lost = x.lost || m_line.IsGone();
    return x;
}
