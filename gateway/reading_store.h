// SPDX-License-Identifier: GPL-3.0-or-later
// The latest reading of every controller the gateway polls, by Modbus unit id, for the Modbus TCP
// server: written by the bus threads, read by the server, never waiting on a line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "config.h"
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
    // given. False when the unit is already another controller's (that one keeps it) or is no
    // unit at all.
    bool Claim(int unit, ControllerSnapshot first);
    // Changes the snapshot of unit, if it is still the one of the controller at address on bus:
    // a bus being stopped never writes into a unit that has passed to another.
    template <class Change>
    void Update(int unit, const std::string& bus, int address, Change&& change) {
        if (unit < kLowestModbusUnit || unit > kHighestModbusUnit)
            return;
        const std::lock_guard lock(m_mutex);
        ControllerSnapshot& s = m_units[static_cast<size_t>(unit)];
        if (s.known && s.address == address && s.bus == bus)
            change(s);
    }
    [[nodiscard]] ControllerSnapshot Get(int unit) const;
    void Clear();
    // Forgets the controllers of one bus, which is stopped (its units are unknown until claimed again).
    void Release(const std::string& bus);

private:
    mutable std::mutex m_mutex;
    // By unit: a bus thread takes its controller's snapshot at once, with nothing to search.
    std::array<ControllerSnapshot, kHighestModbusUnit + 1> m_units{};
};
