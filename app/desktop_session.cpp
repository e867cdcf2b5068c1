// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop_session.h"

#include <xcb/xcb.h>

// Decides from the environment whether a window can be opened, and returns either an empty string
// to go on or the finished message. The first function only looks at whether variables have
// values; the second makes a trial connection to the X server. The second returns empty when
// DISPLAY is unset, so that case is reported by the first alone.
QString MissingDesktopSession(const QString& program, const QProcessEnvironment& environment) {
    // An empty value counts as unset, as it does for Qt.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (!environment.value(QLatin1String(name)).isEmpty())
            return {};
    return QStringLiteral(
               "%1: the console needs a desktop session, and this one has no display (neither DISPLAY "
               "nor WAYLAND_DISPLAY is set).\n"
               "Start it from the desktop, or over SSH with X forwarding (ssh -X).\n"
               "To reach the bus without a screen, use orvelctl, e.g. 'orvelctl --device /dev/ttyUSB0 "
               "scan'; see 'orvelctl --help'.\n")
        .arg(program);
}

QString UnreachableDisplay(const QString& program, const QProcessEnvironment& environment) {
    const QString display = environment.value(QStringLiteral("DISPLAY"));
    const QString platform = environment.value(QStringLiteral("QT_QPA_PLATFORM"));
    // The trial is made only where X is the choice: a platform starting with xcb is tested even
    // beside Wayland, while offscreen is not.
    if (display.isEmpty() || (!platform.isEmpty() && !platform.startsWith(QLatin1String("xcb"))) ||
        (platform.isEmpty() && !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty()))
        return {};
    xcb_connection_t* connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    // xcb_connect reports failure through the connection's state, not a null pointer, so the state
    // is read before disconnecting, which a failed connection needs too.
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (error == 0)
        return {};
    return QStringLiteral("%1: cannot open the display '%2': no X server answers there, or it refused the "
                          "connection.\n"
                          "Check DISPLAY, or start the console from the desktop.\n"
                          "To reach the bus without a screen, use orvelctl; see 'orvelctl --help'.\n")
        .arg(program, display);
}
