// SPDX-License-Identifier: GPL-3.0-or-later
#include "reading_store.h"

bool ReadingStore::Claim(int unit, ControllerSnapshot first) {
    const std::lock_guard lock(m_mutex);
    if (m_units.count(unit) != 0)
        return m_units[unit].bus == first.bus && m_units[unit].address == first.address;
    first.known = true;
    m_unitOf[{first.bus, first.address}] = unit;
    m_units[unit] = std::move(first);
    return true;
}

void ReadingStore::Update(const std::string& bus, int address, const std::function<void(ControllerSnapshot&)>& change) {
    const std::lock_guard lock(m_mutex);
    const auto it = m_unitOf.find({bus, address});
    if (it != m_unitOf.end())
        change(m_units[it->second]);
}

ControllerSnapshot ReadingStore::Get(int unit) const {
    const std::lock_guard lock(m_mutex);
    const auto it = m_units.find(unit);
    return it == m_units.end() ? ControllerSnapshot{} : it->second;
}

void ReadingStore::Clear() {
    const std::lock_guard lock(m_mutex);
    m_units.clear();
    m_unitOf.clear();
}

void ReadingStore::Release(const std::string& bus) {
    const std::lock_guard lock(m_mutex);
    std::erase_if(m_units, [&bus](const auto& entry) { return entry.second.bus == bus; });
    std::erase_if(m_unitOf, [&bus](const auto& entry) { return entry.first.first == bus; });
}
