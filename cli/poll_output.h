// SPDX-License-Identifier: GPL-3.0-or-later
// One row per reading of `poll`, as a table for people, CSV for spreadsheets or JSON lines for
// other programs, and the JSON payload published for an accepted reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "verdict.h"

enum class RowFormat { Table, Csv, Jsonl };

struct PollRow {
    std::string time;  // ISO 8601 with milliseconds
    int address = 0;   // 1..99
    int sv = 0;        // 0 PV, 1 SV
    bool hasValue = false;
    std::string value; // the value with its decimals, e.g. "-12.3"; empty without one
    int decimals = 0;
    AnswerOutcome verdict = AnswerOutcome::NoAnswer;
    std::string detail;
};

// The first line before any row ("time,address,..." for CSV, column titles for the table);
// empty for JSON lines, which need none.
[[nodiscard]] std::string RowHeader(RowFormat format);
// One row, ending in a newline.
[[nodiscard]] std::string FormatRow(RowFormat format, const PollRow& row);

// One controller that answered a scan: its PV and, when it gave one, its SV.
struct ScanRow {
    int address = 0;
    std::string pv;   // with its decimals, e.g. "-12.3"
    int decimals = 0; // the controller's decimal count
    bool hasSv = false;
    std::string sv;
};

// "address,pv,sv" for CSV; empty for the table and JSON lines.
[[nodiscard]] std::string ScanHeader(RowFormat format);
// "01 -12.3 25.0" (a '-' for a missing SV), "01,-12.3,25.0", or
// {"address": 1, "pv": -12.3, "sv": 25.0, "decimals": 1} (sv null when missing); with a newline.
[[nodiscard]] std::string FormatScanRow(RowFormat format, const ScanRow& row);

// The controllers that answered a sweep at one speed and framing.
struct SweepRow {
    uint32_t speed = 0;
    std::string framing;        // "8N1": data bits, parity (N, E, O), stop bits
    std::vector<int> addresses; // in the order asked
};

// "speed,framing,addresses" for CSV; empty for the table and JSON lines.
[[nodiscard]] std::string SweepHeader(RowFormat format);
// "19200 8N1 01 03", "19200,8N1,01 03", or {"speed": 19200, "framing": "8N1", "addresses": [1, 3]};
// with a newline.
[[nodiscard]] std::string FormatSweepRow(RowFormat format, const SweepRow& row);

// {"value": -12.3, "decimals": 1, "time": "..."}
[[nodiscard]] std::string ReadingPayload(const PollRow& row);
