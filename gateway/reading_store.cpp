// SPDX-License-Identifier: GPL-3.0-or-later
#include "reading_store.h"

// Keeps one snapshot per Modbus unit in a fixed array behind one mutex, with the unit range
// checked before it is used as an index.
bool ReadingStore::Claim(int unit, ControllerSnapshot first) {
    if (unit < kLowestModbusUnit || unit > kHighestModbusUnit)
        return false;
    const std::lock_guard lock(m_mutex);
    ControllerSnapshot& held = m_units[static_cast<size_t>(unit)];
    // A repeated claim by the same controller succeeds but leaves the held snapshot, readings
    // included, as it is; `first` is dropped.
    if (held.known)
        return held.bus == first.bus && held.address == first.address;
    first.known = true;
    held = std::move(first);
    return true;
}

ControllerSnapshot ReadingStore::Get(int unit) const {
    if (unit < kLowestModbusUnit || unit > kHighestModbusUnit)
        return {};
    const std::lock_guard lock(m_mutex);
    return m_units[static_cast<size_t>(unit)];
}

void ReadingStore::Clear() {
    const std::lock_guard lock(m_mutex);
    m_units.fill({});
}

void ReadingStore::Release(const std::string& bus) {
    const std::lock_guard lock(m_mutex);
    for (ControllerSnapshot& s : m_units) {
        if (s.known && s.bus == bus)
            s = {};
    }
}
