// SPDX-License-Identifier: GPL-3.0-or-later
#include "status_page.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "iso_time.h"

namespace {

using Clock = std::chrono::system_clock;

// One decimal, for people to read: 12,345 microseconds become "12.3". The JSON uses MsValue, which
// does not round to a decimal.
std::string Ms(std::chrono::microseconds us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(us.count()) / 1000.0);
    return text;
}

// Takes a share from 0 to 1, not a percentage: 0.034 becomes "3.4 %".
std::string Percent(double share) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", share * 100.0);
    return text;
}

// "3 s ago", "4 min ago", "2 h ago": a technician's reading of when, from the gateway's clock.
std::string Ago(Clock::time_point then, Clock::time_point now) {
    // The cast cuts toward zero, so a time less than a second ahead gives "0 s ago"; "just now"
    // needs a full second or more, which can happen when the wall clock is set back.
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
    if (s < 0)
        return "just now";
    // Each unit is kept until two of the next are full: 119 s is still "119 s ago", 120 s is "2
    // min ago". So the larger units never show a 1.
    if (s < 120)
        return std::to_string(s) + " s ago";
    if (s < 7200)
        return std::to_string(s / 60) + " min ago";
    if (s < 172800)
        return std::to_string(s / 3600) + " h ago";
    // At least 172,800 s here, which is 2 days, so the plural fits.
    return std::to_string(s / 86400) + " days ago";
}

std::string Uptime(Clock::time_point started, Clock::time_point now) {
    // A start later than now, after the clock was set back, is shown as zero rather than with
    // negative parts.
    auto s = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
    if (s < 0)
        s = 0;
    char text[64];
    // 93,784 s gives "1d 02:03:04". The days are not padded and keep growing; the casts make the
    // arguments match %lld whatever type the clock counts in.
    std::snprintf(text, sizeof text, "%lldd %02lld:%02lld:%02lld", static_cast<long long>(s / 86400),
                  static_cast<long long>(s / 3600 % 24), static_cast<long long>(s / 60 % 60),
                  static_cast<long long>(s % 60));
    return text;
}

// "1 command", "2 commands".
std::string Count(uint64_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// Any value but 1 and 0 reads as "not yet", which covers the -1 a report starts with.
const char* Answering(const ControllerReport& c) {
    return c.availability == 1 ? "answering" : c.availability == 0 ? "not answering" : "not yet";
}
// The names are classes in StatusCss, and the cases must stay in step with Answering, or a word
// gets another state's colour.
const char* AnsweringClass(const ControllerReport& c) {
    return c.availability == 1 ? "good" : c.availability == 0 ? "bad" : "wait";
}

// Covers the controller's running totals, unlike the bus's share, which is over the last minute.
// With 97 accepted, 2 rejected and 1 unanswered it is 3 / 100 = 0.03; with no requests it is 0,
// which also avoids dividing by zero.
double ErrorShare(const ControllerReport& c) {
    const uint64_t errors = c.rejected + c.unanswered + c.notSent;
    const uint64_t all = c.accepted + errors;
    return all == 0 ? 0.0 : static_cast<double>(errors) / static_cast<double>(all);
}

// Appends one table row. Its eight cells must keep the order of the header row in Bus. Texts from
// the report go through HtmlText; numbers and the fixed words need no escaping.
void Controller(std::string& out, const ControllerReport& c, Clock::time_point now) {
    char address[8];
    std::snprintf(address, sizeof address, "%02d", c.address);
    const std::string unit = HtmlText(c.unit);
    out += "<tr><td>";
    out += address;
    out += "</td><td>" + HtmlText(c.name) + "</td><td class=\"num\">";
    // RawText keeps the digits as the controller gave them, so 1820 at 1 stays "182.0". A dash
    // stands for a reading not yet taken, so it cannot be confused with a real 0.
    out += c.hasPv ? RawText(c.pvRaw, c.decimals) + " " + unit : "&ndash;";
    out += "</td><td class=\"num\">";
    out += c.hasSv ? RawText(c.svRaw, c.decimals) + " " + unit : "&ndash;";
    out += "</td><td class=\"";
    out += AnsweringClass(c);
    out += "\">";
    out += Answering(c);
    // Before the first accepted answer lastSeen is the epoch, which would show as many thousands
    // of days ago.
    if (c.accepted > 0)
        out += "<br><small>seen " + Ago(c.lastSeen, now) + "</small>";
    out += "</td><td class=\"num\">";
    if (c.accepted > 0)
        out += Ms(c.lastAnswer) + " / " + Ms(c.window.mean) + " / " + Ms(c.window.p95);
    else
        out += "&ndash;";
    out += "</td><td class=\"num\">" + Percent(ErrorShare(c)) + "<br><small>" + std::to_string(c.accepted) +
           " ok, " + std::to_string(c.rejected) + " rejected, " + std::to_string(c.unanswered) + " unanswered";
    // Shown only when there are any, though ErrorShare counts them in either case.
    if (c.notSent > 0)
        out += ", " + std::to_string(c.notSent) + " not sent";
    out += "</small></td><td>";
    if (!c.lastRejection.empty())
        out += "rejected: " + HtmlText(c.lastRejection);
    // The line break is added only when a rejection stands above it in the same cell.
    if (!c.lastWrite.empty())
        out += std::string(c.lastRejection.empty() ? "" : "<br>") + "write: " + HtmlText(c.lastWrite);
    out += "</td></tr>\n";
}

// Appends one bus as a section with its table. Opening and Lost share the class "bad"; the word
// from LineStateName tells them apart.
void Bus(std::string& out, const BusReport& b, Clock::time_point now) {
    const std::string_view line = LineStateName(b.line);
    out += "<section><h2>" + HtmlText(b.name) + " <span class=\"" +
           std::string(b.line == LineState::Open ? "good" : "bad") + "\">line " + std::string(line) +
           "</span></h2>\n<p>" + HtmlText(b.device);
    char rate[96];
    // errorShare is 0 to 1, hence the factor of 100. snprintf cuts the text at the buffer's end if
    // the numbers ever grow too long for it.
    std::snprintf(rate, sizeof rate, " &middot; %.1f transactions/s, %.1f %% errors over the last minute",
                  b.perSecond, b.errorShare * 100.0);
    out += rate;
    if (b.lineLosses > 0)
        out += " &middot; lost " + Count(b.lineLosses, "time", "times");
    // The columns here and the cells in Controller belong together: add, remove or move one in
    // both.
    out += "</p>\n<div class=\"wide\"><table>\n<tr><th>Addr</th><th>Name</th><th>PV</th><th>SV</th><th>State</th>"
           "<th>Answer ms<br><small>last / mean / p95</small></th><th>Errors</th><th>Last</th></tr>\n";
    for (const ControllerReport& c : b.controllers)
        Controller(out, c, now);
    out += "</table></div></section>\n";
}

nlohmann::json Reading(bool has, int raw, int decimals) {
    if (!has)
        return nullptr;
    double v = raw;
    for (int i = 0; i < decimals; ++i)
        v /= 10;
    return v;
}

// The flag decides, not the time itself: an unset time would otherwise go out as a date in 1970.
nlohmann::json Time(Clock::time_point t, bool has) { return has ? nlohmann::json(IsoTime(t)) : nlohmann::json(nullptr); }

double MsValue(std::chrono::microseconds us) { return static_cast<double>(us.count()) / 1000.0; }

} // namespace

// Usable both between tags and inside attribute values, as both kinds of quote are replaced. Each
// input character is looked at once, so the & of an added entity is not escaped again: a<b becomes
// a&lt;b.
std::string HtmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// The view points at a string literal, so it stays valid for the whole run. The class names are
// those the functions above write into the page; the page links to this text as /status.css.
std::string_view StatusCss() {
    return "body{font-family:sans-serif;margin:0.5em;color:#111;background:#fff}"
           "h1{font-size:1.3em;margin:0.2em 0}h2{font-size:1.1em;margin:0.8em 0 0.2em}"
           "p{margin:0.2em 0}table{border-collapse:collapse;font-size:0.9em}"
           "td,th{border:1px solid #bbb;padding:0.2em 0.4em;text-align:left;vertical-align:top}"
           "th{background:#eee}.num{text-align:right;white-space:nowrap}.wide{overflow-x:auto}"
           ".good{color:#060}.bad{color:#b00;font-weight:bold}.wait{color:#666}small{color:#555}\n";
}

// The caller gives now, so each age, the uptime and the time at the foot are reckoned from one
// instant. view.gateway and the bus pointers must not be null.
std::string StatusHtml(const HealthView& view, Clock::time_point now) {
    const GatewayReport& g = *view.gateway;
    std::string out;
    // Only a guess to save reallocations, with two buses 23,296 bytes; a longer page simply grows
    // the string.
    out.reserve(4096 + 600 * view.buses.size() * 16);
    // The refresh tag makes the browser load the page again every kStatusRefreshS seconds, without
    // any script.
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<meta http-equiv=\"refresh\" content=\"" +
           std::to_string(kStatusRefreshS) + "\"><title>" + HtmlText(g.name) +
           " &ndash; orvel-gateway</title><link rel=\"stylesheet\" href=\"/status.css\"></head>\n<body>\n<h1>" +
           HtmlText(g.name) + "</h1>\n<p>orvel-gateway " + HtmlText(g.version) + " &middot; up " +
           Uptime(g.started, now) + " &middot; broker <span class=\"" + (g.brokerConnected ? "good" : "bad") + "\">" +
           (g.brokerConnected ? "connected" : "not connected") + "</span> &middot; " +
           std::to_string(g.queuedMessages) + " queued, " + std::to_string(g.replacedMessages) +
           " replaced &middot; " + Count(g.modbusClients, "Modbus client", "Modbus clients") + " &middot; " +
           Count(g.refusedCommands, "command", "commands") + " refused</p>\n";
    for (const auto& bus : view.buses)
        Bus(out, *bus, now);
    out += "<p><small>" + HtmlText(IsoTime(now)) +
           " &middot; <a href=\"/metrics\">metrics</a> &middot; <a href=\"/status.json\">JSON</a></small></p>\n"
           "</body></html>\n";
    return out;
}

// The same view as StatusHtml, for programs. Texts go in as they are, because the JSON library
// does its own escaping and HtmlText would leave entities in the names.
std::string StatusJson(const HealthView& view, Clock::time_point now) {
    const GatewayReport& g = *view.gateway;
    nlohmann::json buses = nlohmann::json::array();
    for (const auto& bus : view.buses) {
        nlohmann::json controllers = nlohmann::json::array();
        for (const ControllerReport& c : bus->controllers) {
            // The library makes an object of a braced list only if each element is a pair starting
            // with a string; one entry of another shape would turn the whole into an array.
            // "online" is null while the availability is unknown, where the metrics write 0.
            controllers.push_back({
                {"address", c.address},
                {"name", c.name},
                {"unit", c.unit},
                {"online", c.availability < 0 ? nlohmann::json(nullptr) : nlohmann::json(c.availability == 1)},
                {"pv", Reading(c.hasPv, c.pvRaw, c.decimals)},
                {"sv", Reading(c.hasSv, c.svRaw, c.decimals)},
                {"decimals", c.decimals},
                {"answer_ms",
                 {{"last", c.accepted > 0 ? nlohmann::json(MsValue(c.lastAnswer)) : nlohmann::json(nullptr)},
                  {"mean", c.window.count > 0 ? nlohmann::json(MsValue(c.window.mean)) : nlohmann::json(nullptr)},
                  {"p95", c.window.count > 0 ? nlohmann::json(MsValue(c.window.p95)) : nlohmann::json(nullptr)},
                  {"count", c.window.count}}},
                {"accepted", c.accepted},
                {"rejected", c.rejected},
                {"unanswered", c.unanswered},
                {"not_sent", c.notSent},
                {"last_rejection", c.lastRejection},
                {"last_seen", Time(c.lastSeen, c.accepted > 0)},
                {"writes",
                 {{"done", c.writesDone}, {"refused", c.writesRefused}, {"failed", c.writesFailed}, {"last", c.lastWrite}}},
            });
        }
        // The finished list is moved in, which saves copying it; controllers must not be used
        // after this.
        buses.push_back({
            {"name", bus->name},
            {"device", bus->device},
            {"line", std::string(LineStateName(bus->line))},
            {"line_losses", bus->lineLosses},
            {"transactions", bus->transactions},
            {"errors", bus->errors},
            {"transactions_per_second", bus->perSecond},
            {"error_share", bus->errorShare},
            {"controllers", std::move(controllers)},
        });
    }
    // The library's default object keeps its keys sorted, so the output is in alphabetical order,
    // not the order written here.
    const nlohmann::json status = {
        {"gateway",
         {{"name", g.name},
          {"version", g.version},
          {"started", IsoTime(g.started)},
          {"uptime_s", std::chrono::duration_cast<std::chrono::seconds>(now - g.started).count()},
          {"broker_connected", g.brokerConnected},
          {"queued_messages", g.queuedMessages},
          {"replaced_messages", g.replacedMessages},
          {"modbus_clients", g.modbusClients},
          {"refused_commands", g.refusedCommands}}},
        {"time", IsoTime(now)},
        {"buses", std::move(buses)},
    };
    // A name is the configuration's UTF-8; a byte that is none is written as U+FFFD, never thrown on.
    return status.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
