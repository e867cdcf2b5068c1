// SPDX-License-Identifier: GPL-3.0-or-later
#include "bus_poller.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>

#include "bus_watch.h"
#include "log.h"
#include "reading_text.h"
#include "share_framer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The steady clock, which a change of the system's date does not move, and the same epoch and unit
// that Beat stores, so that Alive may subtract one from the other.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Clamped to 0 s up to an hour: ppoll refuses a negative time, and a deadline may already have
// passed when it is worked out. 1.5 s is 1500000 us and gives 1 s and 500000000 ns; what is below
// a microsecond is cut off.
timespec Timespec(Clock::duration d) {
    const long long us = std::clamp<long long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0,
                                               3600LL * 1000000);
    return {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000 * 1000)};
}

} // namespace

// Members are initialised in the order the header declares them, not in the order written here:
// m_config and m_stop must stay declared before m_line, m_writes and m_figures, which are built
// from them. The parameter config has been moved from by then, so m_config is what is read.
BusPoller::BusPoller(BusConfig config, TopicLayout topics, GatewayEvents& events, PublishOutlet& outlet,
                     ReadingStore& store, std::shared_ptr<ShareExchange> share)
    : m_config(std::move(config)), m_topics(std::move(topics)), m_events(events), m_outlet(outlet), m_store(store),
      m_line(m_config, m_stop.Fd()), m_writes(m_config.name), m_share(std::move(share)),
      m_figures(m_config.name, m_config.device, Clock::now()) {
    // The figures pointer leads into m_figures, not into this vector, so it still holds when
    // m_controllers grows and moves its elements.
    for (const ControllerConfig& c : m_config.controllers) {
        m_controllers.emplace_back(c).figures = &m_figures.Add(c.address, c.name, c.unit);
        m_writes.Know(c);
    }
    // A first report before any thread runs, so that Report has one to give even for a bus that is
    // never started.
    m_report.Put(m_figures.Report(Clock::now()));
}

// The thread uses nearly every member, so it must be joined before they go; destroying a
// std::thread that is still joinable would also end the program.
BusPoller::~BusPoller() {
    Stop();
}

bool BusPoller::Ready(std::string* error) const {
    return m_stop.Ready("the stop descriptor of bus " + m_config.name, error) && m_writes.Ready(error);
}

// The unit of a controller, unless another controller has it already (the configuration has no
// unit twice; a controller found may share its address with another's unit).
void BusPoller::Claim(Controller& c) {
    ControllerSnapshot s;
    s.bus = m_config.name;
    s.address = c.config.address;
    s.allowWrite = c.config.allowWrite;
    s.min = c.config.min;
    s.max = c.config.max;
    s.writeWait = WriteWait();
    if (m_store.Claim(c.config.UnitId(), s))
        c.unit = c.config.UnitId();
}

// A second call while the thread is there does nothing, and the reason for not being Ready is
// dropped here: a caller who wants it asks Ready first.
void BusPoller::Start() {
    std::string error;
    if (m_thread.joinable() || !Ready(&error))
        return;
    // Done on the caller's thread, before the new one exists, as m_controllers is the bus thread's
    // alone from then on.
    for (Controller& c : m_controllers)
        Claim(c);
    // All three are set before the thread starts: Alive is then true as soon as Start returns,
    // rather than measuring from a heartbeat of zero or of an earlier run.
    m_running = true;
    m_stopping = false;
    m_heartbeat = NowMs();
    m_thread = std::thread(&BusPoller::Run, this);
}

void BusPoller::Stop() {
    if (!m_thread.joinable())
        return;
    // The flag goes before the wake, so that a thread woken by the descriptor finds it set. The
    // line is closed and the queues are emptied only after the join, since until then the thread
    // may still be using them.
    m_stopping = true;
    m_stop.Wake();
    m_thread.join();
    m_line.Close();
    m_writes.DropAll("the bus stopped before the write went out");
    if (m_share)
        m_share->DropAll();
}

// With 3 controllers and no discovery a pass is 6 transactions, so each queued write is allowed 8,
// and one more is added for the poll under way. With discovery the pass is taken as 198 from the
// start, so the figure given to the store at Claim still covers controllers found later.
Clock::duration BusPoller::WriteWait() const {
    // The poll under way, then for each queued write two transactions (the write, the read back)
    // and a pass over every controller (PV and SV), as a bus writes once per pass at most. The
    // second on top is for the threads' scheduling.
    // A shared bus may put a client's request after each of its own.
    const int pass = 2 * (m_config.discover ? 99 : static_cast<int>(m_config.controllers.size()));
    const int shared = m_share ? 2 : 1;
    return m_line.LongestTransaction() * static_cast<int>(shared * (WriteQueue::kMost * (2 + pass) + 1)) + 1s;
}

// With the line closed or gone the write is left in the queue rather than taken and failed: it
// still goes out if the line opens again at the next try, and Run drops it if not.
bool BusPoller::DoQueuedWrite() {
    if (m_stopping || !m_line.IsOpen() || m_line.IsGone())
        return false;
    QueuedWrite w;
    if (!m_writes.Take(&w))
        return false;
    DoWrite(w);
    return true;
}

bool BusPoller::Alive() const {
    return m_running && NowMs() - m_heartbeat.load() < StallWindow(m_config).count();
}

// m_nextReport starts at the epoch, so the first beat puts out a report. No timer does it: a
// report is only as fresh as the latest beat.
void BusPoller::Beat() {
    const Clock::time_point now = Clock::now();
    m_heartbeat = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    if (now >= m_nextReport) {
        m_report.Put(m_figures.Report(now));
        m_nextReport = now + 1s;
    }
}

// The order matters. A request that was not sent also has the outcome NoAnswer, and would be
// counted against the controller if it were not picked out first. A wait cut short by a lost line
// or by the stop says nothing about the controller and is not counted.
void BusPoller::Count(Controller& c, const BusLine::Answer& a) {
    const Clock::time_point now = Clock::now();
    if (a.notSent)
        m_figures.NotSent(*c.figures, now);
    else if (a.outcome == AnswerOutcome::Accepted)
        m_figures.Accepted(*c.figures, now, std::chrono::system_clock::now(),
                           std::chrono::duration_cast<std::chrono::microseconds>(a.took));
    else if (a.outcome == AnswerOutcome::Rejected)
        m_figures.Rejected(*c.figures, now, a.rejection);
    else if (!a.lost && !m_stopping)
        m_figures.Unanswered(*c.figures, now);
}

std::string BusPoller::Topic(int address, const char* leaf) const {
    return m_topics.Controller(m_config.name, address, leaf);
}

BusPoller::Controller* BusPoller::Find(int address) {
    for (Controller& c : m_controllers) {
        if (c.config.address == address)
            return &c;
    }
    return nullptr;
}

// Only Poll passes a learnt answer time. Writes, their read backs and discovery leave due null, so
// their answers are watched from the first byte and do not alter what was learnt from polling.
BusLine::Answer BusPoller::Ask(const unsigned char* block, int length, int address, bool sv, BusLine::AnswerDue* due) {
    Beat();
    return m_line.Transact(block, length, address, sv, due);
}

bool BusPoller::ServeShare() {
    ShareRequest r;
    if (!m_share || m_stopping || !m_share->Take(&r))
        return false;
    Beat();
    const bool sent = m_line.Pass(r.block.data(), static_cast<int>(r.block.size()), &m_passed);
    // The client gets an answer even when its request was not sent: one with no bytes.
    ShareAnswer answer{r.client, {}};
    if (sent)
        answer.bytes = m_passed;
    m_share->Answer(std::move(answer));
    // The client already has its answer here, so it does not wait for the SV poll below.
    if (sent && !IsShareRead(r.block.data(), r.block.size())) {
        // What the technician set shows in MQTT and Modbus at once; until read, SV is not known.
        Controller* c = Find(ShareAddress(r.block.data(), r.block.size()));
        if (c != nullptr) {
            // Cleared even when SV cannot be polled yet: DoWrite would otherwise compare with the
            // old value and might skip a write that is needed. Without decimals the SV is left to
            // the normal round, which reads it after the first PV.
            c->svKnown = false;
            if (c->decimals >= 0)
                Poll(*c, true);
        }
    }
    return true;
}

BusPoller::Wake BusPoller::Idle(Clock::duration d) {
    // poll passes over a negative descriptor, so a bus that is not shared needs no array of its
    // own. When several are readable at once, stop comes before a write, and a write before a
    // client.
    pollfd watch[3] = {{m_stop.Fd(), POLLIN, 0}, {m_writes.Fd(), POLLIN, 0}, {m_share ? m_share->RequestsFd() : -1, POLLIN, 0}};
    const timespec limit = Timespec(d);
    ppoll(watch, 3, &limit, nullptr);
    if ((watch[0].revents & POLLIN) != 0)
        return Wake::Stop;
    if ((watch[1].revents & POLLIN) != 0) {
        m_writes.Woken();
        return Wake::Write;
    }
    return (watch[2].revents & POLLIN) != 0 ? Wake::Share : Wake::Time;
}

bool BusPoller::EndRound() {
    // A pass that polled or wrote anything is followed by another at once; only a pass with
    // nothing to do leads to the wait below. False is returned for the stop alone.
    const bool idle = !m_polledInRound && !m_wroteInRound;
    m_polledInRound = false;
    m_wroteInRound = false;
    if (!idle)
        return true;
    // Run comes here only with at least one controller, so due is a real time and not the maximum
    // it starts from. If the first is due in 2.5 s, the waits are 1 s, 1 s and 0.5 s, with a beat
    // before each.
    auto due = Clock::time_point::max();
    for (const Controller& c : m_controllers)
        due = std::min(due, c.nextPoll);
    // In steps of a second at most, so that a long interval never looks like a stalled thread.
    for (auto now = Clock::now(); now < due; now = Clock::now()) {
        Beat();
        const Wake wake = Idle(std::min<Clock::duration>(due - now, 1s));
        if (wake == Wake::Share) {
            // Serving a client does not end the wait: the time left is worked out afresh from due.
            ServeShare();
            continue;
        }
        if (wake != Wake::Time)
            return wake == Wake::Write;
    }
    return true;
}

// Each turn does one thing and starts again from the top, so the stop and the state of the line
// are looked at before every step. Sleep and EndRound return false only for the stop, which leaves
// the loop.
void BusPoller::Run() {
    // Named for top -H, ps -L and the benchmark's share of each thread (15 characters at most).
    pthread_setname_np(pthread_self(), ("bus " + m_config.name).substr(0, 15).c_str());
    size_t next = 0; // index into controllers * 2: PV then SV of each
    while (true) {
        Beat();
        if (m_stopping)
            break;
        if (!m_line.IsOpen() && !m_line.Open()) {
            m_figures.Line(LineState::Opening);
            m_writes.DropAll("the line " + m_config.device + " is down");
            if (m_share)
                m_share->DropAll();
            if (!m_line.Sleep(kReopenPause))
                break;
            continue;
        }
        if (m_line.IsGone()) {
            m_figures.Line(LineState::Lost);
            m_line.Lost();
            // All go offline at once, without waiting for offlineAfter misses: with the line gone
            // no request could be made to count them.
            for (Controller& c : m_controllers)
                SetAvailability(c, 0);
            // Not at once: a device server that is restarting closes its connections before its
            // listener, which would take a connection only to reset it a moment later.
            if (!m_line.Sleep(kReopenPause))
                break;
            continue;
        }
        if (m_figures.Line() != LineState::Open)
            m_figures.Line(LineState::Open);
        // One write per pass over the controllers at most: a flood of writes never stops polling.
        if (!m_wroteInRound && DoQueuedWrite()) {
            m_wroteInRound = true;
            continue;
        }
        if (m_config.discover && Clock::now() >= m_nextDiscovery) {
            Discover();
            // Counted from the end of the scan, so that a scan longer than the interval is not
            // followed at once by another.
            m_nextDiscovery = Clock::now() + std::chrono::minutes(m_config.discoverMinutes);
            continue;
        }
        if (m_controllers.empty()) {
            // At most a second at a time, so that the heartbeat goes on and a discovery that falls
            // due is noticed.
            if (!ServeShare() && Idle(1s) == Wake::Stop)
                break;
            continue;
        }
        if (next >= m_controllers.size() * 2) {
            next = 0;
            if (!EndRound())
                break;
            continue; // a write may have come meanwhile
        }
        // With next at 3 this is the second controller (index 1) and its SV. The reference holds
        // for the rest of the turn because only Discover adds to the vector, and that has a turn
        // of its own.
        Controller& c = m_controllers[next / 2];
        const bool sv = next % 2 == 1;
        ++next;
        if (!sv) {
            const auto now = Clock::now();
            if (now < c.nextPoll) {
                // next was 2 for the second controller's PV and is 3 by now; this makes it 4, the
                // third controller's PV.
                ++next; // neither PV nor SV before the interval has passed
                continue;
            }
            // Measured from now and not from the time that was due, so a controller polled late is
            // not polled in a burst to catch up. Without an interval nextPoll stays at the epoch,
            // and the controller is due in every pass.
            if (c.config.readings.intervalMs > 0)
                c.nextPoll = now + std::chrono::milliseconds(c.config.readings.intervalMs);
        }
        if (sv && c.decimals < 0)
            continue; // an SV is scaled with its own controller's PV decimals: none yet
        m_polledInRound = true;
        Poll(c, sv);
        ServeShare();
    }
    m_running = false;
}

void BusPoller::SetAvailability(Controller& c, int online) {
    if (c.availability == online)
        return;
    // A controller seen online for the first time is published but not logged; one that is offline
    // from the start is logged as a warning.
    const bool first = c.availability < 0;
    c.availability = online;
    c.figures->Availability(online != 0);
    m_outlet.Publish(Topic(c.config.address, "availability"), online != 0 ? "online" : "offline", true);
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

// Poll calls this for a rejected answer as well as for silence. With offlineAfter at 3 the third
// miss in a row takes the controller offline; further ones change nothing, as SetAvailability
// returns when the state is the same.
void BusPoller::Miss(Controller& c) {
    if (++c.misses >= m_config.offlineAfter)
        SetAvailability(c, 0);
}

// Once per change: a controller that shows a fault text answers so at every poll.
void BusPoller::SayRefusal(Controller& c, bool sv, const std::string& noDigits) {
    // PV and SV have a slot each: with one for both, a faulty PV and a good SV would take turns
    // and be logged at every pass. A good answer comes with an empty reason and clears its slot,
    // so the same fault is said again if it returns.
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
    const BusLine::Answer a = Ask(request, POLL_BLOCK_LENGTH, c.config.address, sv, &c.answerDue);
    Count(c, a);
    // Not a miss: Run takes all the controllers offline together when it sees that the line is
    // gone.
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
        if (c.decimals != decimals) {
            c.decimals = decimals;
            m_writes.Learnt(c.config.address, decimals);
            m_events.PostDecimals(m_config.name, c.config, decimals);
        }
    } else {
        // The count in the SV's own answer is not used. If the latest PV had one decimal, an SV of
        // raw 1234 stands for 123.4.
        decimals = c.decimals;
        c.svKnown = true;
        c.svRaw = a.raw;
    }
    // The filter decides on publishing alone: the counter, the figures and the store below take
    // every accepted reading.
    if ((sv ? c.svFilter : c.pvFilter).Take(a.raw, decimals, Clock::now())) {
        std::string& topic = c.readingTopic[sv ? 1 : 0];
        if (topic.empty())
            topic = Topic(c.config.address, sv ? "sv" : "pv");
        m_outlet.Publish(topic, m_payloads.Write(a.raw, decimals, m_stamps.Write(std::chrono::system_clock::now())),
                             true);
    }
    ++m_readings;
    c.figures->Reading(sv, a.raw, decimals);
    const int raw = a.raw;
    m_store.Update(c.unit, m_config.name, c.config.address, [sv, raw, decimals](ControllerSnapshot& s) {
        if (sv) {
            s.hasSv = true;
            s.svRaw = raw;
        } else {
            // Only a PV sets the decimals and the time of the reading; an SV leaves both as they
            // are.
            s.hasPv = true;
            s.pvRaw = raw;
            s.decimals = decimals;
            s.pvAt = Clock::now();
        }
    });
}

void BusPoller::Discover() {
    for (int address = 1; address <= 99; ++address) {
        if (m_stopping || m_line.IsGone())
            return;
        DoQueuedWrite(); // a scan of a slow line takes long: writes are not held up for its end
        ServeShare();
        if (Find(address) != nullptr)
            continue;
        FrameBuffer buf;
        BuildPollRequest(buf, address, 0);
        const BusLine::Answer a = Ask(buf, POLL_BLOCK_LENGTH, address, false);
        // Silence is not counted or logged here, as most addresses may have no controller and none
        // of them has figures yet.
        if (a.outcome != AnswerOutcome::Accepted)
            continue;
        const ControllerConfig c = FoundController(m_config, address);
        // The PV just received serves only to show that the controller is there. Its value,
        // decimals and availability come with its first normal poll.
        Controller& found = m_controllers.emplace_back(c);
        found.figures = &m_figures.Add(c.address, c.name, c.unit);
        Count(found, a);
        m_writes.Know(c);
        Claim(found);
        const bool unit = found.unit != 0;
        LogLine(LogLevel::Notice, "bus " + m_config.name + ": controller " + AddressText(address) + " found" +
                                      (unit ? "" : "; Modbus unit " + std::to_string(address) +
                                                       " is another controller's, so it has none"));
        m_events.PostFound(m_config.name, c);
    }
}

// Whichever way this ends, done is called once if there is one. Success needs three things: an
// accepted answer, that answer being a 'W' with the value sent, and the same value read back.
void BusPoller::DoWrite(const QueuedWrite& w) {
    Controller* c = Find(w.address);
    if (c == nullptr) {
        if (w.done)
            w.done(WriteResult::Invalid, "no controller " + AddressText(w.address) + " on bus " + m_config.name);
        return;
    }
    const int decimals = c->decimals;
    const std::string value = CountText(w.raw, decimals);
    const std::string who = "bus " + m_config.name + ": write of SV " + value + " to " + AddressText(w.address);
    // A controller keeps SV in memory that wears with each write: the value it already holds is
    // not written again.
    if (c->svKnown && c->svRaw == w.raw) {
        LogLine(LogLevel::Notice, who + " done: SV is that already");
        c->figures->WriteDone();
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
    const BusLine::Answer written = Ask(buf, RequestBlockLength(frameLength), w.address, true);
    Count(*c, written);
    if (written.outcome != AnswerOutcome::Accepted) {
        // Silence leaves open whether the write took effect and ends as NoAnswer; an answer that
        // does not fit ends as Refused.
        const bool silent = written.outcome == AnswerOutcome::NoAnswer || written.lost;
        failure = silent ? "no answer to the write" : "the write's answer was rejected";
        result = silent ? WriteResult::NoAnswer : WriteResult::Refused;
    } else if (written.bytes[ANSWER_TYPE_POS] != 'W' || written.raw != w.raw) {
        failure = "the controller answered the write with another value";
        result = WriteResult::Refused;
    }
    if (failure.empty()) {
        FrameBuffer read;
        BuildPollRequest(read, w.address, 1);
        const BusLine::Answer back = Ask(read, POLL_BLOCK_LENGTH, w.address, true);
        Count(*c, back);
        if (back.outcome != AnswerOutcome::Accepted) {
            failure = "SV could not be read back";
            result = WriteResult::NoAnswer; // whether it holds is not known
        } else if (back.raw != w.raw) {
            // If 1500 was sent and accepted but 1200 is read back, the result is Refused, with the
            // value found given as the reason.
            failure = "SV read back is " + CountText(back.raw, decimals);
            result = WriteResult::Refused;
        }
    }
    if (failure.empty()) {
        LogLine(LogLevel::Notice, who + " done");
        c->svKnown = true;
        c->svRaw = w.raw;
        if (c->svFilter.Take(w.raw, decimals, Clock::now()))
            m_outlet.Publish(Topic(w.address, "sv"),
                             m_payloads.Write(value, decimals, IsoTime(std::chrono::system_clock::now())), true);
        const int raw = w.raw;
        c->figures->Reading(true, raw, decimals);
        m_store.Update(c->unit, m_config.name, w.address, [raw](ControllerSnapshot& s) {
            s.hasSv = true;
            s.svRaw = raw;
        });
    } else {
        LogLine(LogLevel::Warning, who + " failed: " + failure);
    }
    if (result == WriteResult::Done)
        c->figures->WriteDone();
    else if (result == WriteResult::Refused)
        c->figures->WriteRefused(failure);
    else
        c->figures->WriteFailed(failure);
    // Called last, so that whoever is told of a success finds the store and the figures already
    // brought up to date.
    if (w.done)
        w.done(result, failure);
}
