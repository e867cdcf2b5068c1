// SPDX-License-Identifier: GPL-3.0-or-later
#include "window_placement.h"

#include <algorithm>
#include <array>

namespace {

constexpr int kGap = 8; // between the console's frame and the monitor's

enum class Side { Below, Right, Above, Left };

// The free part of the available area on one side of the console (may be empty).
QRect Band(Side side, const QRect& console, const QRect& room) {
    switch (side) {
    case Side::Below:
        return QRect(QPoint(room.left(), console.bottom() + 1 + kGap), room.bottomRight());
    case Side::Right:
        return QRect(QPoint(console.right() + 1 + kGap, room.top()), room.bottomRight());
    case Side::Above:
        return QRect(room.topLeft(), QPoint(room.right(), console.top() - 1 - kGap));
    case Side::Left:
        break;
    }
    return QRect(room.topLeft(), QPoint(console.left() - 1 - kGap, room.bottom()));
}

int ClampTo(int value, int low, int high) {
    return std::clamp(value, low, std::max(low, high));
}

// The frame of the given size in the band, against the console and lined up with it where the
// band allows; for a frame larger than the band, at the band's far edge.
QRect PlaceIn(Side side, const QSize& frame, const QRect& band, const QRect& console, const QRect& room) {
    const int x = ClampTo(console.left(), room.left(), room.right() + 1 - frame.width());
    const int y = ClampTo(console.top(), room.top(), room.bottom() + 1 - frame.height());
    switch (side) {
    case Side::Below:
        return QRect(QPoint(x, std::min(band.top(), room.bottom() + 1 - frame.height())), frame);
    case Side::Right:
        return QRect(QPoint(std::min(band.left(), room.right() + 1 - frame.width()), y), frame);
    case Side::Above:
        return QRect(QPoint(x, std::max(room.top(), band.bottom() + 1 - frame.height())), frame);
    case Side::Left:
        break;
    }
    return QRect(QPoint(std::max(room.left(), band.right() + 1 - frame.width()), y), frame);
}

} // namespace

QRect MonitorGeometry(const QRect& console, const QRect& available, const QSize& wanted, const QSize& decoration) {
    const QSize extra = decoration.isValid() ? decoration : QSize(0, 0);
    // The whole frame, decoration included, within the available area.
    const QSize most = (available.size() - extra).expandedTo(QSize(1, 1));
    const QSize client = wanted.boundedTo(most).expandedTo(QSize(1, 1));
    const auto result = [&extra](const QRect& frame) { return QRect(frame.topLeft(), frame.size() - extra); };

    constexpr std::array<Side, 4> kOrder = {Side::Below, Side::Right, Side::Above, Side::Left};
    const auto area = [](const QSize& size) { return size.isValid() ? size.width() * size.height() : 0; };
    const QSize least = kMonitorLeastSize.boundedTo(client);
    // The side with the most room for a client of at least the least size, and failing that the
    // side with the most room of all, where the least size then overlaps the console.
    Side usable = Side::Below, roomiest = Side::Below;
    QSize usableClient, roomiestClient;
    for (const Side side : kOrder) {
        const QRect band = Band(side, console, available);
        if (band.isEmpty())
            continue;
        const QSize fits = (band.size() - extra).boundedTo(client);
        if (fits == client)
            return result(PlaceIn(side, client + extra, band, console, available));
        if (area(fits) > area(roomiestClient)) {
            roomiest = side;
            roomiestClient = fits;
        }
        if (fits.width() >= least.width() && fits.height() >= least.height() && area(fits) > area(usableClient)) {
            usable = side;
            usableClient = fits;
        }
    }
    if (usableClient.isValid())
        return result(PlaceIn(usable, usableClient + extra, Band(usable, console, available), console, available));
    return result(PlaceIn(roomiest, least + extra, Band(roomiest, console, available), console, available));
}
