#include "desktop_session.h"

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
