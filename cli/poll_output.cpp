// SPDX-License-Identifier: GPL-3.0-or-later
#include "poll_output.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "csv_row.h"
#include "reading_payload.h"
#include "topic_layout.h"

namespace {

// Turns poll readings and scan results into lines of the chosen RowFormat, and a reading into its
// payload. Table and CSV rows are finished inside each switch; JSON lines fall out of it and fill
// an ordered object, so the keys appear in the order they are assigned. ValueJson and JsonLine are
// shared by both kinds of JSON row, and no state is kept between calls.
const char* ItemText(int sv) {
    return sv != 0 ? "sv" : "pv";
}

// A number as JSON: whole for no decimals, otherwise the shortest double that reads back as the
// printed value, so -12.3 stays -12.3.
nlohmann::ordered_json ValueJson(bool hasValue, const std::string& value, int decimals) {
    if (!hasValue)
        return nullptr;
    // With 0 decimals "25" becomes the integer 25. A point in the text forces the double branch
    // even then, because strtoll would stop at the point and drop the fraction.
    if (decimals <= 0 && value.find('.') == std::string::npos)
        return std::strtoll(value.c_str(), nullptr, 10);
    return std::strtod(value.c_str(), nullptr);
}

nlohmann::ordered_json ValueJson(const PollRow& row) {
    return ValueJson(row.hasValue, row.value, row.decimals);
}

std::string JsonLine(const nlohmann::ordered_json& line) {
    // Bytes from the line never reach these texts, but a replacement keeps any odd byte from
    // turning the row into an exception.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace

std::string RowHeader(RowFormat format) {
    switch (format) {
    case RowFormat::Table: {
        char line[128];
        // The widths must match those in FormatRow, or the titles no longer stand over their
        // columns.
        std::snprintf(line, sizeof line, "%-29s %-4s %-4s %10s  %-9s  %s\n", "time", "addr", "item", "value",
                      "verdict", "detail");
        return line;
    }
    case RowFormat::Csv:
        return "time,address,item,value,verdict,detail\n";
    case RowFormat::Jsonl:
        break;
    }
    return {};
}

std::string FormatRow(RowFormat format, const PollRow& row) {
    switch (format) {
    case RowFormat::Table: {
        // Only the leading columns go through this fixed buffer; the detail is appended to the
        // string afterwards, so its length is not limited here.
        char head[128];
        std::snprintf(head, sizeof head, "%-29s %-4s %-4s %10s  %s", row.time.c_str(), AddressText(row.address).c_str(),
                      ItemText(row.sv), row.value.c_str(), VerdictName(row.verdict));
        std::string line = head;
        // 11 is the verdict column's 9 characters plus the 2 spaces before the detail: an 8-letter
        // name gets 3 blanks. The subtraction is unsigned, so a name must not exceed 11
        // characters. Without a detail the row ends right after the verdict.
        if (!row.detail.empty())
            line.append(11 - std::string_view(VerdictName(row.verdict)).size(), ' ').append(row.detail);
        return line + "\n";
    }
    case RowFormat::Csv: {
        std::string line;
        AppendCsvField(line, row.time);
        line.append(",").append(AddressText(row.address)).append(",").append(ItemText(row.sv)).append(",");
        AppendCsvField(line, row.value);
        line += std::string(",") + VerdictName(row.verdict) + ",";
        AppendCsvField(line, row.detail);
        return line + "\n";
    }
    case RowFormat::Jsonl:
        break;
    }
    nlohmann::ordered_json line;
    line["time"] = row.time;
    line["address"] = row.address;
    line["item"] = ItemText(row.sv);
    line["value"] = ValueJson(row);
    // A row without a value has "value": null and no "decimals" key at all.
    if (row.hasValue)
        line["decimals"] = row.decimals;
    line["verdict"] = VerdictName(row.verdict);
    line["detail"] = row.detail;
    return JsonLine(line);
}

std::string ScanHeader(RowFormat format) {
    return format == RowFormat::Csv ? "address,pv,sv\n" : "";
}

std::string FormatScanRow(RowFormat format, const ScanRow& row) {
    switch (format) {
    case RowFormat::Table:
        return AddressText(row.address) + " " + row.pv + " " + (row.hasSv ? row.sv : "-") + "\n";
    case RowFormat::Csv:
        // A missing SV leaves the last field empty, as in "01,-12.3,", so the column count stays
        // the same.
        return AddressText(row.address) + "," + row.pv + "," + (row.hasSv ? row.sv : "") + "\n";
    case RowFormat::Jsonl:
        break;
    }
    nlohmann::ordered_json line;
    line["address"] = row.address;
    line["pv"] = ValueJson(true, row.pv, row.decimals);
    line["sv"] = ValueJson(row.hasSv, row.sv, row.decimals);
    line["decimals"] = row.decimals;
    return JsonLine(line);
}

std::string SweepHeader(RowFormat format) {
    return format == RowFormat::Csv ? "speed,framing,addresses\n" : "";
}

std::string FormatSweepRow(RowFormat format, const SweepRow& row) {
    if (format == RowFormat::Jsonl) {
        nlohmann::ordered_json line;
        line["speed"] = row.speed;
        line["framing"] = row.framing;
        line["addresses"] = row.addresses;
        return JsonLine(line);
    }
    std::string addresses;
    for (const int address : row.addresses)
        addresses += (addresses.empty() ? "" : " ") + AddressText(address);
    const char* between = format == RowFormat::Csv ? "," : " ";
    return std::to_string(row.speed) + between + row.framing + between + addresses + "\n";
}

// hasValue is not looked at here, so the caller must pass a row that holds a value.
std::string ReadingPayload(const PollRow& row) {
    return ReadingPayload(row.value, row.decimals, row.time);
}
