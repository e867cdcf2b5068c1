// SPDX-License-Identifier: GPL-3.0-or-later
// The five commands of orvelctl on an open bus link. Data goes to out, warnings and reasons to
// err; each returns the program's exit status.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bus_link.h"
#include "poll_output.h"

class MqttPublisher;

enum ExitStatus : int {
    EXIT_DONE = 0,
    EXIT_NO_ANSWER = 1,
    EXIT_USAGE = 2,
    EXIT_PORT = 3,
    EXIT_REJECTED = 4,
    EXIT_UNDELIVERED = 5, // poll --mqtt: some accepted readings were not acknowledged by the broker
    EXIT_INTERRUPTED = 130, // Ctrl+C or SIGTERM before a command other than poll had finished
};

struct ScanOptions {
    std::vector<int> addresses;  // in the order asked
    RowFormat format = RowFormat::Table;
    bool progress = false; // a progress bar on err
    std::string setting;   // the line's speed and framing ("9600 8N1"), named when nobody answered
};

// A framing a sweep tries at each speed.
struct Framing {
    int dataBits; // 7 or 8
    int parity;   // 0 none, 1 odd, 2 even
    int stopBits; // 1 or 2
};
// The framings controllers are usually set to, the most usual first.
inline constexpr Framing kSweepFramings[] = {{8, 0, 1}, {8, 2, 1}, {8, 1, 1}, {8, 0, 2}, {7, 2, 1}, {7, 1, 1}};
// "8N1", "7E1": data bits, N, O or E, stop bits.
[[nodiscard]] std::string FramingText(int dataBits, int parity, int stopBits);

struct SweepOptions {
    LineOptions line; // the device, and the timeout of every setting; speed and framing are swept
    std::vector<int> addresses;
    RowFormat format = RowFormat::Table;
    bool progress = false;
};

struct PollOptions {
    std::vector<int> addresses;
    std::chrono::milliseconds interval{1000}; // from the start of one round to the start of the next
    long long count = 0;                      // rounds; 0 until interrupted
    RowFormat format = RowFormat::Table;
    std::string bus;                          // the BUS of the topics
    MqttPublisher* publisher = nullptr;       // null: print only
};

// Prints each controller the moment it has answered for PV and SV, so that what a stop signal
// cuts short keeps every line already printed.
int RunScan(BusLink& link, const ScanOptions& options, std::FILE* out, std::FILE* err);
// Opens the line at each speed of the console's table with each framing of kSweepFramings in
// turn, asks each address for its PV there, and prints a row for each setting at which
// controllers answered, the moment that setting is done. A setting the device refuses is named
// and passed over; a device that no longer opens at the settings it was opened with ends the
// sweep with EXIT_PORT.
int RunSweep(BusLink& link, const SweepOptions& options, std::FILE* out, std::FILE* err);
int RunRead(BusLink& link, int address, bool sv, std::FILE* out, std::FILE* err);
// value as typed, e.g. "30.0"; refused with EXIT_USAGE when it does not fit the controller.
int RunWrite(BusLink& link, int address, const std::string& value, std::FILE* out, std::FILE* err);
// An SV answer is scaled with decimals when given; otherwise, for a command on SV at an address, with
// the count of the controller's PV answer, asked first; the verdict says when neither gave one.
int RunSend(BusLink& link, const std::string& text, std::optional<int> decimals, std::FILE* out, std::FILE* err);
int RunPoll(BusLink& link, const PollOptions& options, std::FILE* out, std::FILE* err);

// "orvelseries/BUS/ADDR/pv" and "orvelseries/BUS/status".
[[nodiscard]] std::string ReadingTopic(const std::string& bus, int address, bool sv);
[[nodiscard]] std::string StatusTopic(const std::string& bus);
