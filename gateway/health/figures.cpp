// SPDX-License-Identifier: GPL-3.0-or-later
#include "figures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// Keeps the running figures of one bus and its controllers and copies them out as reports. Each
// transaction's outcome enters through BusFigures, which raises the controller's counter and feeds
// the bus's rate window in the same call; accepted answers also go to the controller's answer
// window. A report thus mixes two spans: totals summed from the controllers' counters, and rates
// and answer times taken from recent slots only.
std::string_view LineStateName(LineState state) {
    switch (state) {
    case LineState::Opening: return "opening";
    case LineState::Open: return "open";
    case LineState::Lost: return "lost";
    }
    return "opening";
}

// Integer arithmetic throughout, with the sign put in by hand: -5 with one decimal is "-0.5",
// where -5 / 10 alone would lose the minus. The fraction is padded with zeros, so 1205 with two
// decimals is "12.05".
std::string RawText(int raw, int decimals) {
    // Nine is the most that scale can bear: 10^9 fits a 32-bit int, 10^10 does not.
    decimals = std::clamp(decimals, 0, 9);
    int scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    const long magnitude = std::labs(static_cast<long>(raw));
    char text[32];
    if (decimals == 0)
        std::snprintf(text, sizeof text, "%s%ld", raw < 0 ? "-" : "", magnitude);
    else
        std::snprintf(text, sizeof text, "%s%ld.%0*ld", raw < 0 ? "-" : "", magnitude / scale, decimals,
                      magnitude % scale);
    return text;
}

void RateWindow::Add(Clock::time_point now, bool error) {
    const int64_t index = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() / kSlot.count();
    Slot& s = m_slots[index % kSlots];
    // The slot still holds a period kSlots earlier; its counts go before the new period's first
    // transaction is added.
    if (s.index != index)
        s = Slot{index};
    ++s.transactions;
    if (error)
        ++s.errors;
}

// Divides by the time really covered, not by the window's full length. A bus started 20 s ago with
// 40 transactions shows 2 a second even when the window reaches further back.
RateWindow::Rate RateWindow::Measure(Clock::time_point now) const {
    const auto sinceEpoch = std::chrono::floor<std::chrono::microseconds>(now.time_since_epoch());
    const int64_t current = std::chrono::floor<std::chrono::seconds>(sinceEpoch).count() / kSlot.count();
    // From the start of the oldest slot still counted, or from the start when that is later.
    const Clock::time_point from =
        std::max(m_start, Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                              std::chrono::seconds((current - kSlots + 1) * kSlot.count()))));
    uint64_t transactions = 0;
    uint64_t errors = 0;
    for (const Slot& s : m_slots) {
        // A slot that no transaction has reused keeps its old counts, so its period is checked
        // here as well.
        if (s.index > current - kSlots && s.index <= current) {
            transactions += s.transactions;
            errors += s.errors;
        }
    }
    Rate rate;
    const double seconds = std::chrono::duration<double>(now - from).count();
    // At the very moment of the start no time has passed, and the rate keeps its default instead
    // of dividing by zero.
    if (seconds > 0)
        rate.perSecond = static_cast<double>(transactions) / seconds;
    if (transactions > 0)
        rate.errorShare = static_cast<double>(errors) / static_cast<double>(transactions);
    return rate;
}

ControllerFigures::ControllerFigures(int address, std::string name, std::string unit) {
    m_report.address = address;
    m_report.name = std::move(name);
    m_report.unit = std::move(unit);
}

void ControllerFigures::SetText(std::string& text, std::string_view prefix, std::string_view reason) {
    // Compared before it is written: the same reason again, as a failing controller gives, costs
    // no allocation.
    const size_t length = prefix.size() + (reason.empty() ? 0 : 2 + reason.size());
    // The length is compared first, which also keeps the second substr within the text: its start
    // lies past the end when the text is shorter than the prefix and separator.
    if (text.size() == length && std::string_view(text).substr(0, prefix.size()) == prefix &&
        (reason.empty() || std::string_view(text).substr(prefix.size() + 2) == reason))
        return;
    text.assign(prefix);
    if (!reason.empty())
        text.append(": ").append(reason);
}

// The decimal count is taken from a PV reading only; the one passed with an SV is ignored.
void ControllerFigures::Reading(bool sv, int raw, int decimals) {
    if (sv) {
        m_report.hasSv = true;
        m_report.svRaw = raw;
    } else {
        m_report.hasPv = true;
        m_report.pvRaw = raw;
        m_report.decimals = decimals;
    }
}

void ControllerFigures::Availability(bool online) { m_report.availability = online ? 1 : 0; }

void ControllerFigures::WriteDone() {
    ++m_report.writesDone;
    SetText(m_report.lastWrite, "done", {});
}

void ControllerFigures::WriteRefused(std::string_view reason) {
    ++m_report.writesRefused;
    SetText(m_report.lastWrite, "refused", reason);
}

void ControllerFigures::WriteFailed(std::string_view reason) {
    ++m_report.writesFailed;
    SetText(m_report.lastWrite, "no answer", reason);
}

// The summary goes into the copy, so it is worked out afresh for the time asked.
ControllerReport ControllerFigures::Report(AnswerWindow::Clock::time_point now) const {
    ControllerReport report = m_report;
    report.window = m_window.Summarise(now);
    return report;
}

BusFigures::BusFigures(std::string name, std::string device, Clock::time_point start) : m_rate(start) {
    m_report.name = std::move(name);
    m_report.device = std::move(device);
}

// An address already known keeps its counters, and also its first name and unit: the ones passed
// are dropped.
ControllerFigures& BusFigures::Add(int address, std::string name, std::string unit) {
    if (ControllerFigures* known = Find(address))
        return *known;
    return m_controllers.emplace_back(address, std::move(name), std::move(unit));
}

ControllerFigures* BusFigures::Find(int address) {
    for (ControllerFigures& c : m_controllers)
        if (c.Address() == address)
            return &c;
    return nullptr;
}

void BusFigures::Line(LineState state) {
    // Compared with the state before it is overwritten below. Open, Lost, Opening, Lost, Open
    // counts one loss, and a line that fails before it ever opened counts none.
    if (state == LineState::Lost && m_report.line == LineState::Open)
        ++m_report.lineLosses;
    // A line that is not back yet stays lost while it is tried again; opening is only the start's.
    if (state == LineState::Opening && m_report.line == LineState::Lost)
        return;
    m_report.line = state;
}

// The controller must be one of this bus's: the rate is counted here, while Report sums only its
// own controllers.
void BusFigures::Accepted(ControllerFigures& c, Clock::time_point now, std::chrono::system_clock::time_point wall,
                          std::chrono::microseconds answer) {
    ++c.m_report.accepted;
    c.m_report.lastAnswer = answer;
    c.m_report.lastSeen = wall;
    c.m_window.Add(now, answer);
    m_rate.Add(now, false);
}

// The reason is passed as the prefix, so it is stored alone, with no separator.
void BusFigures::Rejected(ControllerFigures& c, Clock::time_point now, std::string_view reason) {
    ++c.m_report.rejected;
    ControllerFigures::SetText(c.m_report.lastRejection, reason, {});
    m_rate.Add(now, true);
}

// Raises the error rate but leaves the answer window alone, so silence does not distort the mean
// or the percentile.
void BusFigures::Unanswered(ControllerFigures& c, Clock::time_point now) {
    ++c.m_report.unanswered;
    m_rate.Add(now, true);
}

// Counts as a transaction and an error too, in the rate as in the totals.
void BusFigures::NotSent(ControllerFigures& c, Clock::time_point now) {
    ++c.m_report.notSent;
    m_rate.Add(now, true);
}

BusReport BusFigures::Report(Clock::time_point now) const {
    BusReport report = m_report;
    report.controllers.reserve(m_controllers.size());
    for (const ControllerFigures& c : m_controllers) {
        report.controllers.push_back(c.Report(now));
        const ControllerReport& r = report.controllers.back();
        // With 90 accepted, 4 rejected, 5 unanswered and 1 not sent, the controller adds 100
        // transactions and 10 errors.
        const uint64_t errors = r.rejected + r.unanswered + r.notSent;
        report.transactions += r.accepted + errors;
        report.errors += errors;
    }
    // Measured over the window, so the error share can differ from errors divided by transactions
    // above.
    const RateWindow::Rate rate = m_rate.Measure(now);
    report.perSecond = rate.perSecond;
    report.errorShare = rate.errorShare;
    return report;
}
