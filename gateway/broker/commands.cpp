// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <string_view>

#include "iso_time.h"

namespace {

// Both ends are cut in one pass, and text of nothing but white space comes back empty. For "  12
// \n" the first kept index is 2 and the last 3, so 3 - 2 + 1 gives the two characters "12".
std::string_view Trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The command's text as a JSON number, or null when it is none: a whole number stays whole.
nlohmann::json Value(std::string_view text) {
    // std::from_chars accepts a minus sign but no leading plus, so "+5" would otherwise be
    // answered as null.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    const char* end = text.data() + text.size();
    long long whole = 0;
    // The whole text must be consumed: "12.5" stops at the point and goes on to the double below,
    // and so does a whole number too large for long long.
    if (const auto r = std::from_chars(text.data(), end, whole); r.ec == std::errc{} && r.ptr == end && !text.empty())
        return whole;
    double number = 0;
    // from_chars also reads "inf" and "nan", which JSON has no number for, hence the isfinite
    // test.
    if (const auto r = std::from_chars(text.data(), end, number);
        r.ec == std::errc{} && r.ptr == end && !text.empty() && std::isfinite(number))
        return number;
    return nullptr;
}

} // namespace

Commands::Commands(TopicLayout layout, Write write, Publish publish, Log log)
    : m_write(std::move(write)), m_publish(std::move(publish)), m_log(std::move(log)), m_layout(std::move(layout)) {}

// Slots are left alone, so a command still with its bus is answered under the new layout, because
// Answer builds its topic when the outcome comes.
void Commands::SetLayout(TopicLayout layout) {
    m_layout = std::move(layout);
}

void Commands::Take(const MqttIncoming& message) {
    const std::optional<TopicLayout::Command> command = m_layout.ParseCommand(message.topic);
    if (!command)
        return;
    const std::string& bus = command->bus;
    const int address = command->address;
    // Handled before any slot is touched, so a retained message never displaces a live command
    // that is waiting.
    if (message.retained) {
        Answer(bus, address, message.payload.size() <= kLongest ? message.payload : std::string(), false,
               "a retained command is not carried out");
        if (m_retainedSaid.insert(message.topic).second)
            m_log("MQTT command on " + message.topic +
                  " not carried out: it is retained, and would be carried out again at every connection");
        return;
    }
    // The raw size counts, white space included: 64 bytes pass, 65 do not. The answer is given
    // empty text, so its value is null.
    if (message.refused || message.size > kLongest || message.payload.size() > kLongest) {
        const std::string reason = "longer than " + std::to_string(kLongest) + " bytes";
        Answer(bus, address, {}, false, reason);
        Refused("longer than " + std::to_string(kLongest) + " bytes", message.topic, reason);
        return;
    }
    std::optional<Pending> replaced;
    Slot& slot = m_slots[{bus, address}];
    // With A at the bus and B waiting, an arriving C takes B's place and B is answered as
    // replaced. The swap keeps B's text for that answer, and Launch below returns at once because
    // A is still busy.
    replaced.swap(slot.waiting);
    slot.waiting = Pending{message.topic, std::string(Trimmed(message.payload))};
    if (replaced) {
        Answer(bus, address, replaced->text, false, "replaced by a later command");
        // The empty topic tells Refused to count this without a line of its own.
        Refused("replaced by a later command", {}, {});
    }
    Launch(bus, address);
}

void Commands::Launch(const std::string& bus, int address) {
    const auto slot = m_slots.find({bus, address});
    if (slot == m_slots.end() || slot->second.busy)
        return;
    // An idle slot is dropped, so the map holds only controllers with a command under way.
    if (!slot->second.waiting) {
        m_slots.erase(slot);
        return;
    }
    // The slot is emptied and marked busy before m_write, since an immediate outcome re-enters
    // through Finish and may erase it. Nothing may use the iterator after that call.
    Pending next = std::move(*slot->second.waiting);
    slot->second.waiting.reset();
    slot->second.busy = true;
    // An outcome given before m_write returns finishes here and now, and launches what came
    // meanwhile: at most the one command waiting behind this one.
    const std::string text = next.text;
    m_write(bus, address, text, [this, bus, address, next = std::move(next)](WriteResult result, const std::string& reason) {
        Finish(bus, address, next, result, reason);
    });
}

void Commands::Finish(std::string bus, int address, const Pending& command, WriteResult result,
                      const std::string& reason) {
    const Pending done = command; // the callback that holds command may go while the next is launched
    // Must be cleared before Launch below, which returns without doing anything while the slot is
    // busy.
    m_slots[{bus, address}].busy = false;
    Answer(bus, address, done.text, result == WriteResult::Done, reason);
    // A write that failed on the line is logged by its bus.
    if (result == WriteResult::Invalid || result == WriteResult::Busy)
        Refused("refused", done.topic, reason);
    Launch(bus, address);
}

void Commands::Answer(const std::string& bus, int address, const std::string& text, bool ok,
                      const std::string& reason) {
    nlohmann::ordered_json result;
    result["value"] = Value(text);
    result["ok"] = ok;
    if (!ok)
        result["reason"] = reason;
    result["time"] = IsoTime(std::chrono::system_clock::now());
    // The replace handler keeps dump from throwing when the reason holds invalid UTF-8.
    m_publish(m_layout.Controller(bus, address, "sv/result"),
              result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Commands::Refused(const std::string& kind, const std::string& topic, const std::string& reason) {
    ++m_refusedTotal;
    // Remembered before the period is opened, as only the refusal that opens it may be logged in
    // full.
    const bool quiet = !m_periodOpen;
    if (quiet) {
        m_periodOpen = true;
        m_periodStart = std::chrono::steady_clock::now();
    }
    // A replaced command is no fault of its sender's: counted, never a line of its own.
    if (!quiet || topic.empty()) {
        auto& counted = m_counted[kind];
        ++counted.first;
        counted.second = topic.empty() ? std::string() : reason + " (" + topic + ")";
        return;
    }
    m_log("MQTT command on " + topic + " refused: " + reason);
}

void Commands::Tick(std::chrono::steady_clock::time_point now) {
    if (!m_periodOpen || now - m_periodStart < kSummaryPeriod)
        return;
    // It takes a whole period without a refusal to close it. Refusals at 0, 10 and 20 s give one
    // full line and then a summary of 2 at 60 s; if nothing follows, the period closes at 120 s.
    if (m_counted.empty()) {
        m_periodOpen = false; // the next refusal is said in full again
        return;
    }
    std::string line = "MQTT commands in the last minute:";
    const char* separator = " ";
    // Kinds come in alphabetical order, as in "2 refused, the latest: REASON (TOPIC); 3 replaced
    // by a later command".
    for (const auto& [kind, counted] : m_counted) {
        line += separator + std::to_string(counted.first) + " " + kind;
        if (!counted.second.empty())
            line += ", the latest: " + counted.second;
        separator = "; ";
    }
    m_counted.clear();
    m_periodStart = now;
    m_log(line);
}
