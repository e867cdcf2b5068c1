// SPDX-License-Identifier: GPL-3.0-or-later
// Where the bus monitor opens beside the console: geometry kept in plain rectangles, so that it
// can be checked for any screen and scale factor without showing a window.
#pragma once

#include <QRect>
#include <QSize>

// The least client size at which the monitor is still of use (its bar and a few rows); below it
// the monitor would rather overlap the console than shrink further.
inline constexpr QSize kMonitorLeastSize{320, 120};

// The monitor's geometry: its frame's top left corner and its client size. console is the
// console's frame, available the screen's area for windows (both in the same logical
// pixels), wanted the monitor's preferred client size and decoration what a window manager adds
// around a client (the console's frame size less its client size; empty without one).
//
// The size is never larger than the available area. The monitor goes below the console, else
// to its right, else above, else to its left, wherever it fits whole at the wanted size without
// covering the console. Where none of them has room, it takes the side with the most room,
// shrunk to fit there, so that the console stays wholly visible; only when even that side is
// smaller than kMonitorLeastSize does the monitor open at that least size and overlap the console.
[[nodiscard]] QRect MonitorGeometry(const QRect& console, const QRect& available, const QSize& wanted,
                                    const QSize& decoration = {});
