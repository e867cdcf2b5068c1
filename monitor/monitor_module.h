// SPDX-License-Identifier: GPL-3.0-or-later
// The bus monitor as the console program loads it: a module of its own, opened the first time the
// monitor is, so that a console whose monitor stays shut never loads the charts and the graphics
// libraries behind them. The program includes this header only; it links nothing of the monitor.
#pragma once

class Journal;
class QString;
class QWidget;

struct BusMonitorEntry {
    // A new monitor window over journal, a child window of parent.
    QWidget* (*create)(Journal& journal, QWidget* parent);
    void (*placeBeside)(QWidget* monitor, const QWidget& console);
    void (*setLogStatus)(QWidget* monitor, const QString& text);
};

// The module's one exported symbol.
inline constexpr char BUS_MONITOR_ENTRY_SYMBOL[] = "OrvelBusMonitorEntry";
using BusMonitorEntryFunction = const BusMonitorEntry* (*)();
