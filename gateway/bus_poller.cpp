// SPDX-License-Identifier: GPL-3.0-or-later
#include "bus_poller.h"
#include "topic_layout.h"

#include <poll.h>
#include <time.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "answer_judge.h"
#include "answer_timing.h"
#include "bus_watch.h"
#include "device_identity.h"
#include "iso_time.h"
#include "log.h"
#include "reading_payload.h"
#include "reading_text.h"
#include "service_access.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReopenPause = 2s;
// The longest sleep that leaves out the stop descriptor: a stop then waits for it to end.
constexpr auto kShortWait = 100ms;
constexpr int kReceiveCapacity = FRAME_BUFFER_SIZE + ANSWER_READ_MAX;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The sign and four digits of an accepted answer as one number ("-0123" is -123), from the
// judge's reading: its value carries the digits scaled by its decimal count, exactly for four
// digits.
int RawDigits(const Reading& r) {
    static constexpr double kScale[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    const double scale = r.nDecimals >= 0 && r.nDecimals <= 9 ? kScale[r.nDecimals] : std::pow(10.0, r.nDecimals);
    return static_cast<int>(std::lround(static_cast<double>(r.fValue) * scale));
}

std::string RawText(int raw, int decimals) {
    Reading r;
    r.nDecimals = decimals;
    r.fValue = static_cast<float>(raw / std::pow(10.0, decimals));
    return ValueText(r);
}

timespec Timespec(Clock::duration d) {
    const long long us = std::clamp<long long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0,
                                               3600LL * 1000000);
    return {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000 * 1000)};
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

} // namespace

BusPoller::BusPoller(BusConfig config, BusEvents events, ReadingStore& store)
    : m_config(std::move(config)), m_events(std::move(events)), m_store(store) {
    m_character = CharacterTime(static_cast<uint32_t>(m_config.speed), m_config.data, m_config.parity, m_config.stop);
    m_timeout = m_config.timeoutMs > 0 ? std::chrono::microseconds{m_config.timeoutMs * 1000LL}
                                       : DefaultFirstByteTimeout(m_character);
    for (const ControllerConfig& c : m_config.controllers) {
        Controller& polled = m_controllers.emplace_back(c);
        ControllerSnapshot s;
        s.bus = m_config.name;
        s.address = c.address;
        s.allowWrite = c.allowWrite;
        s.min = c.min;
        s.max = c.max;
        s.writeWait = WriteWait();
        if (m_store.Claim(c.UnitId(), s)) // the configuration has no unit twice
            polled.unit = c.UnitId();
    }
    m_received.resize(kReceiveCapacity);
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_writeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

BusPoller::~BusPoller() {
    Stop();
    if (m_stopFd >= 0)
        close(m_stopFd);
    if (m_writeFd >= 0)
        close(m_writeFd);
}

void BusPoller::Start() {
    m_running = true;
    m_stopping = false;
    m_heartbeat = NowMs();
    m_thread = std::thread(&BusPoller::Run, this);
}

void BusPoller::Stop() {
    if (!m_thread.joinable())
        return;
    m_stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_stopFd, &one, sizeof one);
    m_thread.join();
    m_port.Close();
    DropWrites("the bus stopped before the write went out");
}

Clock::duration BusPoller::WriteWait() const {
    // One request and its answer at their longest: the spacing, the request's and the longest
    // answer's wire time (twice, for gaps between bytes), the first-byte timeout.
    const Clock::duration transaction = std::chrono::milliseconds(m_config.spacingMs) + m_timeout +
                                        m_character * (2 * (FRAME_BUFFER_SIZE + kReceiveCapacity));
    // The poll under way, then for each queued write two transactions (the write, the read back)
    // and a pass over every controller (PV and SV), as a bus writes once per pass at most. The
    // second on top is for the threads' scheduling.
    const int pass = 2 * (m_config.discover ? 99 : static_cast<int>(m_config.controllers.size()));
    return transaction * static_cast<int>(kMaxWrites * (2 + pass) + 1) + 1s;
}

bool BusPoller::DoQueuedWrite() {
    if (m_stopping || !m_port.IsOpen() || m_port.IsGone())
        return false;
    Write w;
    {
        const std::lock_guard lock(m_writeMutex);
        if (m_writes.empty())
            return false;
        w = std::move(m_writes.front());
        m_writes.pop_front();
    }
    DoWrite(w);
    return true;
}

void BusPoller::DropWrites(const std::string& reason) {
    std::deque<Write> dropped;
    {
        const std::lock_guard lock(m_writeMutex);
        dropped.swap(m_writes);
    }
    for (Write& w : dropped) {
        LogLine(LogLevel::Warning, "bus " + m_config.name + ": write of SV to " + AddressText(w.address) + " failed: " + reason);
        if (w.done)
            w.done(WriteResult::NoAnswer, reason);
    }
}

bool BusPoller::Alive() const {
    return m_running && NowMs() - m_heartbeat.load() < StallWindow(m_config).count();
}

std::string BusPoller::Topic(int address, const char* leaf) const {
    return m_events.topics.Controller(m_config.name, address, leaf);
}

BusPoller::Controller* BusPoller::Find(int address) {
    for (Controller& c : m_controllers) {
        if (c.config.address == address)
            return &c;
    }
    return nullptr;
}

bool BusPoller::Sleep(Clock::duration d) {
    pollfd stop{m_stopFd, POLLIN, 0};
    const timespec limit = Timespec(d);
    return ppoll(&stop, 1, &limit, nullptr) <= 0;
}

// The wait for an answer, once for every reading: a descriptor in the wait costs each wake-up a
// few microseconds more (on a virtual machine, where the wake-up itself is dear, as much again as
// the line's own work), and a stop can wait the few milliseconds until the answer is due.
bool BusPoller::SleepUntil(Clock::time_point t) {
    if (t - Clock::now() > kShortWait)
        return Sleep(t - Clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const timespec until{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    return !m_stopping;
}

BusPoller::Wake BusPoller::Idle(Clock::duration d) {
    pollfd watch[2] = {{m_stopFd, POLLIN, 0}, {m_writeFd, POLLIN, 0}};
    const timespec limit = Timespec(d);
    ppoll(watch, 2, &limit, nullptr);
    if ((watch[0].revents & POLLIN) != 0)
        return Wake::Stop;
    if ((watch[1].revents & POLLIN) == 0)
        return Wake::Time;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(m_writeFd, &count, sizeof count);
    return Wake::Write;
}

bool BusPoller::EndRound() {
    const bool idle = !m_polledInRound && !m_wroteInRound;
    m_polledInRound = false;
    m_wroteInRound = false;
    if (!idle)
        return true;
    auto due = Clock::time_point::max();
    for (const Controller& c : m_controllers)
        due = std::min(due, c.nextPoll);
    // In steps of a second at most, so that a long interval never looks like a stalled thread.
    for (auto now = Clock::now(); now < due; now = Clock::now()) {
        m_heartbeat = NowMs();
        const Wake wake = Idle(std::min<Clock::duration>(due - now, 1s));
        if (wake != Wake::Time)
            return wake == Wake::Write;
    }
    return true;
}

bool BusPoller::OpenLine() {
    if (m_lost) {
        // As the console: a bare pseudo-terminal's number, or a reused ttyUSBn, may now be
        // somebody else's device; it is never polled under this bus's name.
        const std::string refusal = ReopenRefusal(m_config.device, m_port.Identity());
        if (!refusal.empty()) {
            if (refusal != m_reopenRefusal)
                LogLine(LogLevel::Error, "bus " + m_config.name + " lost; " + refusal + " Not polled as bus " +
                                             m_config.name + ".");
            m_reopenRefusal = refusal;
            return false;
        }
    }
    m_port.SetKernelRs485(m_config.rs485);
    m_port.SetNonBlocking(true); // this thread waits in ppoll itself
    m_lineQuiet = false;         // whatever waits on a line just opened is nobody's answer
    const SerialLine line{static_cast<uint32_t>(m_config.speed), static_cast<uint8_t>(m_config.data),
                          static_cast<uint8_t>(m_config.parity), static_cast<uint8_t>(m_config.stop == 2 ? 2 : 0)};
    m_handle = m_port.Open(m_config.device, line);
    if (m_handle == nullptr) {
        // Refused: what this process's user lacks, not advice for a login user.
        const int error = m_port.LastError();
        const std::string why = error == EACCES || error == EPERM ? DeviceRefusal(m_config.device, error) + "."
                                                                  : m_port.LastErrorText();
        if (!m_lineReported)
            LogLine(LogLevel::Error, "bus " + m_config.name + ": " + why + " Retrying every 2 s.");
        m_lineReported = true;
        return false;
    }
    LogLine(m_lineReported ? LogLevel::Notice : LogLevel::Info, "bus " + m_config.name + ": " + m_config.device +
                                                                   (m_lineReported ? " is back" : " open"));
    if (!m_port.Rs485Refusal().empty())
        LogLine(LogLevel::Warning, "bus " + m_config.name + ": " + m_port.Rs485Refusal());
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
void BusPoller::QuietLine() {
    constexpr auto kLongestWait = 2s; // a line that never goes quiet is polled all the same
    const auto end = Clock::now() + kLongestWait;
    std::vector<unsigned char> sink(kReceiveCapacity);
    while (Clock::now() < end) {
        pollfd watch[2] = {{m_handle->fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        const timespec limit = Timespec(m_timeout);
        const int ready = ppoll(watch, 2, &limit, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (watch[0].revents & POLLIN) == 0 || (watch[1].revents & POLLIN) != 0)
            return; // quiet, or trouble the loop will see, or stopping
        if (m_port.Read(sink.data(), kReceiveCapacity) <= 0)
            return;
    }
}

void BusPoller::Run() {
    // Named for top -H, ps -L and the benchmark's share of each thread (15 characters at most).
    pthread_setname_np(pthread_self(), ("bus " + m_config.name).substr(0, 15).c_str());
    size_t next = 0; // index into controllers * 2: PV then SV of each
    while (true) {
        m_heartbeat = NowMs();
        if (m_stopping)
            break;
        if (!m_port.IsOpen() && !OpenLine()) {
            DropWrites("the line " + m_config.device + " is down");
            if (!Sleep(kReopenPause))
                break;
            continue;
        }
        if (m_port.IsGone()) {
            LogLine(LogLevel::Error, "bus " + m_config.name + ": " + m_config.device + " has gone; retrying every 2 s");
            m_lineReported = true;
            m_lost = true;
            m_port.Close();
            for (Controller& c : m_controllers)
                SetAvailability(c, 0);
            continue;
        }
        // One write per pass over the controllers at most: a flood of writes never stops polling.
        if (!m_wroteInRound && DoQueuedWrite()) {
            m_wroteInRound = true;
            continue;
        }
        if (m_config.discover && Clock::now() >= m_nextDiscovery) {
            Discover();
            m_nextDiscovery = Clock::now() + std::chrono::minutes(m_config.discoverMinutes);
            continue;
        }
        if (m_controllers.empty()) {
            if (!Sleep(1s))
                break;
            continue;
        }
        if (next >= m_controllers.size() * 2) {
            next = 0;
            if (!EndRound())
                break;
            continue; // a write may have come meanwhile
        }
        Controller& c = m_controllers[next / 2];
        const bool sv = next % 2 == 1;
        ++next;
        if (!sv) {
            const auto now = Clock::now();
            if (now < c.nextPoll) {
                ++next; // neither PV nor SV before the interval has passed
                continue;
            }
            if (c.config.readings.intervalMs > 0)
                c.nextPoll = now + std::chrono::milliseconds(c.config.readings.intervalMs);
        }
        if (sv && c.decimals < 0)
            continue; // an SV is scaled with its own controller's PV decimals: none yet
        m_polledInRound = true;
        Poll(c, sv);
    }
    m_running = false;
}

BusPoller::Answer BusPoller::Transact(const unsigned char* block, int length, int address, bool sv,
                                      AnswerDue* due) {
    Answer a;
    m_heartbeat = NowMs(); // a discovery scan of a slow line is many requests in one turn of the loop
    if (m_config.spacingMs > 0) {
        const auto earliest = m_lastRequest + std::chrono::milliseconds(m_config.spacingMs);
        if (Clock::now() < earliest && !Sleep(earliest - Clock::now()))
            return a;
    }
    // What a controller sends after giving up on it (a late answer) must not be read as the next
    // one's answer. After an answer taken whole the line is quiet, and the flush is left out.
    if (!m_lineQuiet)
        m_port.DiscardInput();
    m_lineQuiet = false;
    const auto writeStart = Clock::now();
    m_lastRequest = writeStart;
    m_port.Write(block, length);
    if (m_port.LastWrite() != WriteOutcome::Sent) {
        a.lost = m_port.IsGone();
        if (!a.lost && !m_writeTroubleReported)
            LogLine(LogLevel::Warning, "bus " + m_config.name + ": " + m_port.LastWriteText());
        m_writeTroubleReported = !a.lost;
        return a;
    }
    if (m_writeTroubleReported)
        LogLine(LogLevel::Notice, "bus " + m_config.name + ": the line takes requests again");
    m_writeTroubleReported = false;
    auto deadline = std::max(Clock::now(), writeStart + m_character * length) + m_timeout;
    unsigned char* const received = m_received.data();
    int count = 0;
    int echo = 0;
    // Read only once the descriptor says there is something (an empty read makes the port look
    // for a removed device node); once an answer has started, sleep through the wire time of
    // what it still lacks, so that an answer costs a few wake-ups rather than one per byte.
    bool readable = false;
    // A controller answers after much the same time every time. Sleeping until its answer's last
    // byte is due costs one wake-up per answer, where watching for the first byte costs two. The
    // sleep ends at the latest when an answer begun at the first-byte deadline would be whole: an
    // answer found whole then began in time, as bytes come no faster than the wire carries them.
    const bool predicted = due != nullptr && due->Predicts();
    if (predicted) {
        const auto wake = std::min(writeStart + due->due, deadline + m_character * (READ_ANSWER_LENGTH - 1));
        if (wake > Clock::now() && !SleepUntil(wake))
            return a; // stopping
        readable = true; // what came in while the thread slept counts, even past the deadline
    }
    int looks = 0; // reads, whether they brought bytes or not
    bool settled = false;
    auto lastArrival = writeStart;
    while (!m_port.IsGone()) {
        if (readable) {
            readable = false;
            ++looks;
            const int n = m_port.Read(received + count, kReceiveCapacity - count);
            if (n > 0) {
                lastArrival = Clock::now();
                count += n;
                echo = EchoLength(block, length, received, count);
                const bool echoArriving = echo == count && count < length;
                if (!echoArriving && AnswerSettled(received + echo, count - echo)) {
                    settled = true;
                    break;
                }
                if (count == kReceiveCapacity)
                    break;
                if (count > echo) {
                    const auto now = Clock::now();
                    deadline = now + RestOfAnswer(count - echo, m_character);
                    const auto rest = m_character * std::max(READ_ANSWER_LENGTH - (count - echo), 0);
                    if (rest > 2ms && !Sleep(rest))
                        return a; // stopping
                }
            }
        }
        const auto left = deadline - Clock::now();
        if (left.count() < 0)
            break;
        pollfd watch[2] = {{m_handle->fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        const timespec limit = Timespec(left);
        const int ready = ppoll(watch, 2, &limit, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if ((watch[1].revents & POLLIN) != 0)
            return a; // stopping: the answer no longer matters
        if (ready <= 0)
            break; // the deadline passed
        if ((watch[0].revents & POLLIN) != 0) {
            readable = true;
        } else if ((watch[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            m_port.Read(received + count, kReceiveCapacity - count); // lets the port see the hang-up
            a.lost = true;
            break;
        }
    }
    a.lost = a.lost || m_port.IsGone();
    a.length = std::clamp(count - echo, 0, ANSWER_READ_MAX);
    std::copy_n(received + echo, a.length, a.bytes.begin());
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
    if (a.outcome == AnswerOutcome::Accepted && (reading.nAddress != address || (reading.bSV != 0) != sv))
        a.outcome = AnswerOutcome::Rejected; // another controller's or the other item's value
    // Quiet only when exactly one frame came: noise before it or bytes after it may have more
    // behind them.
    m_lineQuiet = settled && !a.lost && a.outcome == AnswerOutcome::Accepted && count - echo == judged.why.count &&
                  judged.why.frameStart == 0 && judged.why.count == judged.why.frameLength;
    if (a.outcome == AnswerOutcome::Accepted) {
        a.raw = RawDigits(reading);
        a.decimals = reading.nDecimals;
        if (due != nullptr)
            due->Learn(predicted && looks == 1, lastArrival - writeStart);
    }
    return a;
}

// An answer found whole at the first look tells only that it came before; one watched arrive
// tells when it came. A miss is watched anyway (the look found only a part of it); otherwise one
// answer in kWatchEvery is watched from its first byte on, at the price of a wake-up or two, so
// that a controller that answers sooner than it did is noticed. Probing earlier and earlier
// instead would miss every few answers, and each miss costs more wake-ups than a watch.
bool BusPoller::AnswerDue::Predicts() const {
    constexpr int kWatchEvery = 16;
    return due.count() > 0 && sinceWatched < kWatchEvery - 1;
}

void BusPoller::AnswerDue::Learn(bool wholeWhenDue, Clock::duration lastByte) {
    // Over the scheduler's lateness in waking this thread and the far end's in sending.
    constexpr Clock::duration kMargin = 500us;
    if (wholeWhenDue) {
        ++sinceWatched;
    } else {
        due = lastByte + kMargin;
        sinceWatched = 0;
    }
}

void BusPoller::SetAvailability(Controller& c, int online) {
    if (c.availability == online)
        return;
    const bool first = c.availability < 0;
    c.availability = online;
    m_events.publish(Topic(c.config.address, "availability"), online != 0 ? "online" : "offline", true);
    m_store.Update(c.unit, m_config.name, c.config.address, [online](ControllerSnapshot& s) { s.online = online != 0; });
    if (online == 0) {
        c.pvFilter.Forget(); // whatever it says when back, consumers hear it at once
        c.svFilter.Forget();
    }
    if (!(first && online != 0))
        LogLine(online != 0 ? LogLevel::Notice : LogLevel::Warning,
                "bus " + m_config.name + ": controller " + AddressText(c.config.address) + " (" + c.config.name + ") " +
                    (online != 0 ? "online" : "offline"));
}

void BusPoller::Miss(Controller& c) {
    if (++c.misses >= m_config.offlineAfter)
        SetAvailability(c, 0);
}

// Once per change: a controller that shows a fault text answers so at every poll.
void BusPoller::SayRefusal(Controller& c, bool sv, const std::string& noDigits) {
    std::string& said = c.refused[sv ? 1 : 0];
    if (noDigits == said)
        return;
    said = noDigits;
    if (!noDigits.empty())
        LogLine(LogLevel::Warning, "bus " + m_config.name + ": controller " + AddressText(c.config.address) + " (" +
                                       c.config.name + ") " + (sv ? "SV" : "PV") + " answer rejected, " + noDigits +
                                       "; not published");
}

void BusPoller::Answered(Controller& c) {
    c.misses = 0;
    SetAvailability(c, 1);
}

void BusPoller::Poll(Controller& c, bool sv) {
    FrameBuffer& request = c.request[sv ? 1 : 0];
    if (request[0] == 0) // the same bytes every time: built once
        BuildPollRequest(request, c.config.address, sv ? 1 : 0);
    const Answer a = Transact(request, POLL_BLOCK_LENGTH, c.config.address, sv, &c.answerDue);
    if (a.lost)
        return; // the loop notices the gone device
    SayRefusal(c, sv, a.noDigits);
    if (a.outcome != AnswerOutcome::Accepted) {
        Miss(c);
        return;
    }
    Answered(c);
    int decimals = a.decimals;
    if (!sv) {
        // Only this thread changes the count; others read it under the lock.
        const bool changed = c.decimals != decimals;
        if (changed) {
            const std::lock_guard lock(m_writeMutex);
            c.decimals = decimals;
        }
        if (changed && m_events.decimals)
            m_events.decimals(c.config, decimals);
    } else {
        decimals = c.decimals;
        c.svKnown = true;
        c.svRaw = a.raw;
    }
    if ((sv ? c.svFilter : c.pvFilter).Take(a.raw, decimals, Clock::now())) {
        std::string& topic = c.readingTopic[sv ? 1 : 0];
        if (topic.empty())
            topic = Topic(c.config.address, sv ? "sv" : "pv");
        m_events.publish(topic, m_payloads.Write(a.raw, decimals, m_stamps.Write(std::chrono::system_clock::now())), true);
    }
    ++m_readings;
    const int raw = a.raw;
    m_store.Update(c.unit, m_config.name, c.config.address, [sv, raw, decimals](ControllerSnapshot& s) {
        if (sv) {
            s.hasSv = true;
            s.svRaw = raw;
        } else {
            s.hasPv = true;
            s.pvRaw = raw;
            s.decimals = decimals;
            s.pvAt = Clock::now();
        }
    });
}

void BusPoller::Discover() {
    for (int address = 1; address <= 99; ++address) {
        if (m_stopping || m_port.IsGone())
            return;
        DoQueuedWrite(); // a scan of a slow line takes long: writes are not held up for its end
        {
            const std::lock_guard lock(m_writeMutex);
            if (Find(address) != nullptr)
                continue;
        }
        FrameBuffer buf;
        BuildPollRequest(buf, address, 0);
        const Answer a = Transact(buf, POLL_BLOCK_LENGTH, address, false);
        if (a.outcome != AnswerOutcome::Accepted)
            continue;
        const ControllerConfig c = FoundController(m_config, address);
        {
            const std::lock_guard lock(m_writeMutex);
            m_controllers.emplace_back(c);
        }
        ControllerSnapshot s;
        s.bus = m_config.name;
        s.address = address;
        s.min = c.min;
        s.max = c.max;
        s.writeWait = WriteWait();
        const bool unit = m_store.Claim(address, s);
        if (unit)
            m_controllers.back().unit = address; // only this thread adds controllers
        LogLine(LogLevel::Notice, "bus " + m_config.name + ": controller " + AddressText(address) + " found" +
                                      (unit ? "" : "; Modbus unit " + std::to_string(address) +
                                                       " is another controller's, so it has none"));
        if (m_events.found)
            m_events.found(c);
    }
}

bool BusPoller::QueueWrite(int address, int raw, std::string* why, WriteDone done) {
    WriteResult refusal = WriteResult::Invalid;
    {
        const std::lock_guard lock(m_writeMutex);
        Controller* c = Find(address);
        if (c == nullptr) {
            *why = "no controller " + AddressText(address) + " on bus " + m_config.name;
        } else if (!c->config.allowWrite) {
            *why = "writes to " + AddressText(address) + " are not allowed (allow_write is off)";
        } else if (c->decimals < 0) {
            *why = "the decimal count of " + AddressText(address) + " is not known yet (no PV answer)";
        } else if (const double value = raw / std::pow(10.0, c->decimals);
                   raw < -1999 || raw > 9999 || value < c->config.min - 1e-9 || value > c->config.max + 1e-9) {
            *why = RawText(raw, c->decimals) + " is outside " + Number(c->config.min) + ".." + Number(c->config.max);
        } else if (m_writes.size() >= kMaxWrites) {
            *why = "too many writes waiting on bus " + m_config.name;
            refusal = WriteResult::Busy;
        } else {
            m_writes.push_back({address, raw, std::move(done)});
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(m_writeFd, &one, sizeof one);
            return true;
        }
    }
    if (done)
        done(refusal, *why);
    return false;
}

bool BusPoller::QueueWriteText(int address, const std::string& text, std::string* why, WriteDone done) {
    int decimals = -1;
    bool allowed = false;
    {
        const std::lock_guard lock(m_writeMutex);
        if (Controller* c = Find(address)) {
            decimals = c->decimals;
            allowed = c->config.allowWrite;
        }
    }
    if (decimals < 0 || !allowed)
        return QueueWrite(address, 0, why, std::move(done)); // refused, with the reason
    int raw = 0;
    if (!ScaleValue(text, decimals, &raw, why)) {
        if (done)
            done(WriteResult::Invalid, *why);
        return false;
    }
    return QueueWrite(address, raw, why, std::move(done));
}

void BusPoller::DoWrite(const Write& w) {
    Controller* c = Find(w.address);
    if (c == nullptr) {
        if (w.done)
            w.done(WriteResult::Invalid, "no controller " + AddressText(w.address) + " on bus " + m_config.name);
        return;
    }
    const int decimals = c->decimals;
    const std::string value = RawText(w.raw, decimals);
    const std::string who = "bus " + m_config.name + ": write of SV " + value + " to " + AddressText(w.address);
    // A controller keeps SV in memory that wears with each write: the value it already holds is
    // not written again.
    if (c->svKnown && c->svRaw == w.raw) {
        LogLine(LogLevel::Notice, who + " done: SV is that already");
        if (w.done)
            w.done(WriteResult::Done, {});
        return;
    }
    FrameBuffer buf;
    const std::string text = WriteSvText(w.address, w.raw);
    const int frameLength = FormatTypedCommand(buf, text.c_str());
    SealTypedCommand(buf, frameLength);
    std::string failure;
    WriteResult result = WriteResult::Done;
    const Answer written = Transact(buf, RequestBlockLength(frameLength), w.address, true);
    if (written.outcome != AnswerOutcome::Accepted) {
        const bool silent = written.outcome == AnswerOutcome::NoAnswer || written.lost;
        failure = silent ? "no answer to the write" : "the write's answer was rejected";
        result = silent ? WriteResult::NoAnswer : WriteResult::Refused;
    } else if (written.bytes[4] != 'W' || written.raw != w.raw) {
        failure = "the controller answered the write with another value";
        result = WriteResult::Refused;
    }
    if (failure.empty()) {
        FrameBuffer read;
        BuildPollRequest(read, w.address, 1);
        const Answer back = Transact(read, POLL_BLOCK_LENGTH, w.address, true);
        if (back.outcome != AnswerOutcome::Accepted) {
            failure = "SV could not be read back";
            result = WriteResult::NoAnswer; // whether it holds is not known
        } else if (back.raw != w.raw) {
            failure = "SV read back is " + RawText(back.raw, decimals);
            result = WriteResult::Refused;
        }
    }
    if (failure.empty()) {
        LogLine(LogLevel::Notice, who + " done");
        c->svKnown = true;
        c->svRaw = w.raw;
        if (c->svFilter.Take(w.raw, decimals, Clock::now()))
            m_events.publish(Topic(w.address, "sv"),
                             m_payloads.Write(value, decimals, IsoTime(std::chrono::system_clock::now())), true);
        const int raw = w.raw;
        m_store.Update(c->unit, m_config.name, w.address, [raw](ControllerSnapshot& s) {
            s.hasSv = true;
            s.svRaw = raw;
        });
    } else {
        LogLine(LogLevel::Warning, who + " failed: " + failure);
    }
    if (w.done)
        w.done(result, failure);
}
