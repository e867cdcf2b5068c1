// SPDX-License-Identifier: GPL-3.0-or-later
#include "metrics_text.h"

#include <charconv>
#include <cstdio>

namespace {

using Clock = std::chrono::system_clock;

// 12,500 microseconds come out as 0.0125; the cast to double comes before the division, so the
// fraction is kept.
double Seconds(std::chrono::microseconds us) { return static_cast<double>(us.count()) / 1e6; }
// The time is cut to whole milliseconds first, so finer digits never reach the output:
// 1,700,000,000,250 ms after the epoch is written as 1700000000.25.
double Seconds(Clock::time_point t) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) /
           1e3;
}
// One division by ten per decimal place: 1824 at 1 gives 182.4, and at 0 decimals the raw number
// passes through unchanged. The result is a double, so it is for the metrics only; text that must
// keep its exact digits comes from RawText.
double Scaled(int raw, int decimals) {
    double v = raw;
    for (int i = 0; i < decimals; ++i)
        v /= 10;
    return v;
}

// One family: its name, type and help, and the value of one report (false: no sample for it,
// as for an answer time before the first answer).
template <class Report>
struct Family {
    // The three texts are held as bare pointers, so they must outlive the table; string literals
    // do.
    const char* name;
    // Written as it stands on the # TYPE line, so it must be a type word the format knows, such as
    // gauge or counter.
    const char* type;
    // Head writes this without escaping, so it must hold no backslash and no line feed.
    const char* help;
    // A plain function pointer, which a lambda converts to only while it captures nothing. The
    // function may store a number even when it returns false (a PV not yet read stores 0), so the
    // result must be checked before the number is used.
    bool (*value)(const Report&, double*);
};

// The rows come out in this order, and a new figure needs only a new row, because MetricsText
// loops over the whole table. Counters are cast to double, which holds whole numbers exactly up to
// 2^53.
const Family<GatewayReport> kGatewayFamilies[] = {
    {"orvel_gateway_start_time_seconds", "gauge", "When the gateway started, in seconds since 1970.",
     [](const GatewayReport& g, double* v) { *v = Seconds(g.started); return true; }},
    {"orvel_gateway_broker_connected", "gauge", "1 while the gateway is connected to its MQTT broker, else 0.",
     [](const GatewayReport& g, double* v) { *v = g.brokerConnected ? 1 : 0; return true; }},
    {"orvel_gateway_queued_messages", "gauge", "MQTT messages waiting for the broker.",
     [](const GatewayReport& g, double* v) { *v = static_cast<double>(g.queuedMessages); return true; }},
    {"orvel_gateway_replaced_messages_total", "counter",
     "MQTT messages dropped from the queue for a newer one of the same topic.",
     [](const GatewayReport& g, double* v) { *v = static_cast<double>(g.replacedMessages); return true; }},
    {"orvel_gateway_modbus_clients", "gauge", "Modbus TCP clients connected.",
     [](const GatewayReport& g, double* v) { *v = static_cast<double>(g.modbusClients); return true; }},
    {"orvel_gateway_refused_commands_total", "counter",
     "Writes asked for over MQTT or Modbus and turned down before a bus had them.",
     [](const GatewayReport& g, double* v) { *v = static_cast<double>(g.refusedCommands); return true; }},
};

// Each row gives one sample per bus. Opening and Lost both count as 0 in the first row; the losses
// counter beside it is what shows that an open line went.
const Family<BusReport> kBusFamilies[] = {
    {"orvel_bus_line_open", "gauge", "1 while the bus's line is open, 0 while it is missing or lost.",
     [](const BusReport& b, double* v) { *v = b.line == LineState::Open ? 1 : 0; return true; }},
    {"orvel_bus_line_losses_total", "counter", "Times the bus's open line went (an adapter pulled, a hang-up).",
     [](const BusReport& b, double* v) { *v = static_cast<double>(b.lineLosses); return true; }},
    {"orvel_bus_transactions_total", "counter", "Requests to the bus's controllers, however they ended.",
     [](const BusReport& b, double* v) { *v = static_cast<double>(b.transactions); return true; }},
    {"orvel_bus_transaction_errors_total", "counter",
     "Requests to the bus's controllers that got no accepted answer.",
     [](const BusReport& b, double* v) { *v = static_cast<double>(b.errors); return true; }},
    {"orvel_bus_transactions_per_second", "gauge", "Requests a second over the last minute.",
     [](const BusReport& b, double* v) { *v = b.perSecond; return true; }},
    {"orvel_bus_error_ratio", "gauge", "Share of requests without an accepted answer over the last minute, 0 to 1.",
     [](const BusReport& b, double* v) { *v = b.errorShare; return true; }},
};

// Two different conditions hide a sample here. The last answer and last seen times depend on
// accepted, a running total, so they stay once there has been an answer; mean and p95 depend on
// the window's count and disappear when the window holds no answers. PV and SV are scaled by the
// same decimals. An availability of -1 or 0 is written as 0.
const Family<ControllerReport> kControllerFamilies[] = {
    {"orvel_controller_online", "gauge", "1 while the controller answers, 0 once it went offline or before it answered.",
     [](const ControllerReport& c, double* v) { *v = c.availability == 1 ? 1 : 0; return true; }},
    {"orvel_controller_process_value", "gauge", "The controller's latest PV, in its configured unit.",
     [](const ControllerReport& c, double* v) { *v = Scaled(c.pvRaw, c.decimals); return c.hasPv; }},
    {"orvel_controller_set_value", "gauge", "The controller's latest SV, in its configured unit.",
     [](const ControllerReport& c, double* v) { *v = Scaled(c.svRaw, c.decimals); return c.hasSv; }},
    {"orvel_controller_answer_last_seconds", "gauge",
     "From the start of the latest answered request to its answer's last byte.",
     [](const ControllerReport& c, double* v) { *v = Seconds(c.lastAnswer); return c.accepted > 0; }},
    {"orvel_controller_answer_mean_seconds", "gauge", "Mean answer time over the last five minutes.",
     [](const ControllerReport& c, double* v) { *v = Seconds(c.window.mean); return c.window.count > 0; }},
    {"orvel_controller_answer_p95_seconds", "gauge",
     "95th percentile of the answer times over the last five minutes (within a quarter octave).",
     [](const ControllerReport& c, double* v) { *v = Seconds(c.window.p95); return c.window.count > 0; }},
    {"orvel_controller_accepted_answers_total", "counter", "Answers that passed every check.",
     [](const ControllerReport& c, double* v) { *v = static_cast<double>(c.accepted); return true; }},
    {"orvel_controller_rejected_answers_total", "counter",
     "Answers refused by the judge (block check, length, address, digits).",
     [](const ControllerReport& c, double* v) { *v = static_cast<double>(c.rejected); return true; }},
    {"orvel_controller_unanswered_requests_total", "counter", "Requests that got no answer in time.",
     [](const ControllerReport& c, double* v) { *v = static_cast<double>(c.unanswered); return true; }},
    {"orvel_controller_unsent_requests_total", "counter", "Requests that never left the port.",
     [](const ControllerReport& c, double* v) { *v = static_cast<double>(c.notSent); return true; }},
    {"orvel_controller_last_seen_timestamp_seconds", "gauge", "When the latest accepted answer came, in seconds since 1970.",
     [](const ControllerReport& c, double* v) { *v = Seconds(c.lastSeen); return c.accepted > 0; }},
    {"orvel_controller_writes_done_total", "counter", "Writes of SV carried out and read back.",
     [](const ControllerReport& c, double* v) { *v = static_cast<double>(c.writesDone); return true; }},
    {"orvel_controller_writes_refused_total", "counter",
     "Writes of SV the controller refused or answered with another value.",
     [](const ControllerReport& c, double* v) { *v = static_cast<double>(c.writesRefused); return true; }},
    {"orvel_controller_writes_failed_total", "counter", "Writes of SV without an answer.",
     [](const ControllerReport& c, double* v) { *v = static_cast<double>(c.writesFailed); return true; }},
};

// Builds the text by appending. The format wants a family's samples together under its own head,
// so call Head once for a family, then Sample for each of its reports, before going on to the next
// family.
class Writer {
public:
    // The gateway's name is escaped once here, since every sample line repeats it.
    explicit Writer(std::string gateway) : m_gateway(LabelValue(gateway)) {}

    // The head is written even if no sample follows, as for the PV family before any controller
    // has given a reading.
    template <class Report>
    void Head(const Family<Report>& f) {
        m_text.append("# HELP ").append(f.name).append(" ").append(f.help).append("\n# TYPE ");
        m_text.append(f.name).append(" ").append(f.type).append("\n");
    }
    // The labels after gateway, already escaped and each with its leading comma.
    template <class Report>
    void Sample(const Family<Report>& f, const Report& r, std::string_view labels) {
        // On false nothing has been appended yet, so no half line is left behind. The series is
        // then absent, where a 0 would look like a measured value.
        double value = 0;
        if (!f.value(r, &value))
            return;
        // With a gateway named plant and the labels of a bus named A, a line begins
        // orvel_bus_line_open{gateway="plant",bus="A"} and the number follows after the space.
        m_text.append(f.name).append("{gateway=\"").append(m_gateway).append("\"").append(labels).append("} ");
        char number[32];
        // Without a precision to_chars writes the shortest text that reads back as the same
        // double, and with a point whatever the locale. That takes at most 24 characters, so 32
        // are enough and the error code is not looked at.
        const auto end = std::to_chars(number, number + sizeof number, value).ptr;
        // to_chars puts no terminating zero, so the text is appended by its two ends.
        m_text.append(number, end).append("\n");
    }
    // Moves the text out, so this must be the last call on the writer.
    std::string Take() { return std::move(m_text); }

private:
    std::string m_gateway;
    std::string m_text;
};

} // namespace

// Works byte by byte. The bytes of a multi-byte UTF-8 character are all above 127, so none is
// mistaken for a character to escape.
std::string LabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // One pass over the input keeps an added backslash from being escaped again: a"b becomes
        // a\"b, and a single backslash becomes two.
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Labels are built once up front and reused by each family, since the loops run family by family
// and come back to the same bus and controller many times. The gateway and bus pointers are
// followed without a check, so none may be null.
std::string MetricsText(const HealthView& view) {
    Writer w(view.gateway->name);
    for (const Family<GatewayReport>& f : kGatewayFamilies) {
        w.Head(f);
        w.Sample(f, *view.gateway, {});
    }
    // Entry i belongs to view.buses[i]; both loops below rely on the same index.
    std::vector<std::string> busLabels;
    for (const auto& bus : view.buses)
        busLabels.push_back(",bus=\"" + LabelValue(bus->name) + "\"");
    for (const Family<BusReport>& f : kBusFamilies) {
        w.Head(f);
        for (size_t i = 0; i < view.buses.size(); ++i)
            w.Sample(f, *view.buses[i], busLabels[i]);
    }
    // Sized to the buses at once, so that a bus without controllers still has its (empty) list and
    // the indexes stay in step.
    std::vector<std::vector<std::string>> controllerLabels(view.buses.size());
    for (size_t i = 0; i < view.buses.size(); ++i) {
        for (const ControllerReport& c : view.buses[i]->controllers) {
            char address[32];
            // At least two digits: address 7 gives ,address="07". The digits need no escaping, and
            // the longest int still fits the buffer.
            std::snprintf(address, sizeof address, ",address=\"%02d\"", c.address);
            controllerLabels[i].push_back(busLabels[i] + address);
        }
    }
    // The family is the outer loop on purpose: going controller by controller would be shorter but
    // would scatter each family's samples through the text.
    for (const Family<ControllerReport>& f : kControllerFamilies) {
        w.Head(f);
        for (size_t i = 0; i < view.buses.size(); ++i)
            for (size_t k = 0; k < view.buses[i]->controllers.size(); ++k)
                w.Sample(f, view.buses[i]->controllers[k], controllerLabels[i][k]);
    }
    return w.Take();
}
