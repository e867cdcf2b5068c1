// SPDX-License-Identifier: GPL-3.0-or-later
#include "reading_store.h"

void ReadingStore::Claim(int address, const std::string& bus, bool allowWrite, double min, double max) {
    const std::lock_guard lock(m_mutex);
    if (m_entries.count(address) != 0)
        return;
    ControllerSnapshot s;
    s.known = true;
    s.allowWrite = allowWrite;
    s.min = min;
    s.max = max;
    m_entries[address] = {bus, s};
}

void ReadingStore::Update(int address, const std::string& bus, const std::function<void(ControllerSnapshot&)>& change) {
    const std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(address);
    if (it != m_entries.end() && it->second.first == bus)
        change(it->second.second);
}

ControllerSnapshot ReadingStore::Get(int address) const {
    const std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(address);
    return it == m_entries.end() ? ControllerSnapshot{} : it->second.second;
}

void ReadingStore::Clear() {
    const std::lock_guard lock(m_mutex);
    m_entries.clear();
}
