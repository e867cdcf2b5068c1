// SPDX-License-Identifier: GPL-3.0-or-later
// The latest reading of every controller the gateway polls, by Modbus unit id, for the Modbus TCP
// server: written by the bus threads, read by the server, never waiting on a line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "write_result.h"

struct ControllerSnapshot {
    bool known = false;        // configured on some bus
    std::string bus;           // where the unit is: the bus and the controller's address on it
    int address = 0;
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
    // The longest the outcome of a write can take on its bus, a full write queue included.
    std::chrono::steady_clock::duration writeWait{};
};

// A write of SV in raw digits to a unit, to be carried out by the bus that has it; `done` is
// called once with the outcome, from any thread.
using WriteRequest = std::function<void(int unit, int raw, WriteDone done)>;

class ReadingStore {
public:
    // The unit for the controller at first.address on first.bus, the snapshot's other fields as
    // given. False when the unit is already another controller's: that one keeps it.
    bool Claim(int unit, ControllerSnapshot first);
    // Changes the snapshot of the controller at address on bus, if it has a unit.
    void Update(const std::string& bus, int address, const std::function<void(ControllerSnapshot&)>& change);
    [[nodiscard]] ControllerSnapshot Get(int unit) const;
    void Clear();
    // Forgets the controllers of one bus, which is stopped (its units are unknown until claimed again).
    void Release(const std::string& bus);

private:
    mutable std::mutex m_mutex;
    std::map<int, ControllerSnapshot> m_units;
    std::map<std::pair<std::string, int>, int> m_unitOf; // (bus, address) -> unit
};
