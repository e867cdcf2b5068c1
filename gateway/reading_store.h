// SPDX-License-Identifier: GPL-3.0-or-later
// The latest reading of every controller the gateway polls, for the Modbus TCP server: written
// by the bus threads, read by the server, never waiting on a line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

struct ControllerSnapshot {
    bool known = false;        // configured on some bus
    bool online = false;
    bool hasPv = false;
    int pvRaw = 0;             // the four digits with their sign, as the controller sent them
    int decimals = 0;
    bool hasSv = false;
    int svRaw = 0;
    std::chrono::steady_clock::time_point pvAt{};
    bool allowWrite = false;
    double min = 0;
    double max = 0;
};

// A write of SV in raw digits, to be carried out by the bus that has the address; false with a
// reason when it is refused before it reaches the line.
using WriteRequest = std::function<bool(int address, int raw, std::string* why)>;

class ReadingStore {
public:
    // Unit ids are controller addresses; an address on several buses is served from the first.
    void Claim(int address, const std::string& bus, bool allowWrite, double min, double max);
    void Update(int address, const std::string& bus, const std::function<void(ControllerSnapshot&)>& change);
    [[nodiscard]] ControllerSnapshot Get(int address) const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::map<int, std::pair<std::string, ControllerSnapshot>> m_entries; // address -> (bus, snapshot)
};
