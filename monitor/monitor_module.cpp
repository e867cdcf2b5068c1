// SPDX-License-Identifier: GPL-3.0-or-later
#include "monitor_module.h"

#include <QtGlobal>

#include "bus_monitor.h"

namespace {

// The cast is unchecked, so the table's functions must be given a widget that create made.
BusMonitor* AsMonitor(QWidget* monitor) {
    return static_cast<BusMonitor*>(monitor);
}

constexpr BusMonitorEntry kEntry{
    [](Journal& journal, QWidget* parent) -> QWidget* { return new BusMonitor(journal, parent); },
    [](QWidget* monitor, const QWidget& console) { AsMonitor(monitor)->PlaceBeside(console); },
    [](QWidget* monitor, const QString& text) { AsMonitor(monitor)->SetLogStatus(text); },
};

} // namespace

// C linkage keeps the name unmangled, matching BUS_MONITOR_ENTRY_SYMBOL; the table is static, so
// the caller must not free it.
extern "C" Q_DECL_EXPORT const BusMonitorEntry* OrvelBusMonitorEntry() {
    return &kEntry;
}
