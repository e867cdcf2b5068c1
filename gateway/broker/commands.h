// SPDX-License-Identifier: GPL-3.0-or-later
// Commands from the broker: SV writes sent to PREFIX/GATEWAY/BUS/ADDR/sv/set, each answered on
// PREFIX/GATEWAY/BUS/ADDR/sv/result.
//
// Principles of operation:
// - Only the command topics of this gateway are subscribed to (TopicLayout::CommandFilter); a
//   message on any other topic is no command.
// - A retained command is never carried out: the broker kept it from some earlier moment and
//   hands it over again at every connection, where it would overwrite whatever was set since (by
//   hand, or over Modbus). Said once per topic.
// - A payload over kLongest bytes is refused without being looked at; a shorter one is trimmed
//   of white space in one pass.
// - Commands to one controller coalesce: while one is with its bus, only the latest of those
//   that came after it waits, and each it takes the place of is answered as replaced. A flood of
//   commands costs a few writes, not one each (controllers keep SV in non-volatile memory).
// - Every command gets exactly one result, not retained: {"value": the number asked for (null
//   when the text is none), "ok": true or false, "reason": why not (only when not ok), "time"}.
// - Refusals are logged in full once, then counted; Tick tells the counts in one line a minute.
// - One thread calls it (the gateway's owner thread); the write callback may answer before it
//   returns, and nothing here is locked while it does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "mqtt_publisher.h"
#include "topic_layout.h"
#include "write_result.h"

class Commands {
public:
    static constexpr size_t kLongest = 64; // bytes of a command's payload; "-1999.5" needs seven
    static constexpr std::chrono::seconds kSummaryPeriod{60};

    // Hands a write of text to a controller of a bus; done is called exactly once with the outcome.
    using Write = std::function<void(const std::string& bus, int address, const std::string& text, WriteDone done)>;
    using Publish = std::function<void(const std::string& topic, const std::string& payload)>;
    using Log = std::function<void(const std::string& line)>;

    Commands(TopicLayout layout, Write write, Publish publish, Log log);

    // Where commands are taken from and answered to from now on (a reload may rename).
    void SetLayout(TopicLayout layout);

    // A message on one of the filters.
    void Take(const MqttIncoming& message);
    // Says what was counted since the last line, once kSummaryPeriod has passed; call often.
    void Tick(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // Commands refused since the start (retained, malformed, out of range, the bus busy), for the
    // health figures.
    [[nodiscard]] uint64_t RefusedTotal() const { return m_refusedTotal; }

private:
    struct Pending {
        std::string topic;
        std::string text;
    };
    // One controller's commands: one with the bus at most, and the latest after it.
    struct Slot {
        bool busy = false;
        std::optional<Pending> waiting;
    };

    // Hands the command waiting for bus and address to its bus, unless one is there already.
    void Launch(const std::string& bus, int address);
    // The outcome of the command with the bus; the one waiting, if any, goes next.
    void Finish(std::string bus, int address, const Pending& command, WriteResult result, const std::string& reason);
    void Answer(const std::string& bus, int address, const std::string& text, bool ok, const std::string& reason);
    // A refusal: logged in full when nothing was logged lately, else counted under kind.
    void Refused(const std::string& kind, const std::string& topic, const std::string& reason);

    Write m_write;
    Publish m_publish;
    Log m_log;

    TopicLayout m_layout;
    std::map<std::pair<std::string, int>, Slot> m_slots;
    std::set<std::string> m_retainedSaid; // topics whose retained command has been logged
    // Since the line that opened the period: counts per kind, and the latest reason of each.
    bool m_periodOpen = false;
    std::chrono::steady_clock::time_point m_periodStart;
    std::map<std::string, std::pair<uint64_t, std::string>> m_counted;
    uint64_t m_refusedTotal = 0;
};
