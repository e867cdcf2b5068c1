// SPDX-License-Identifier: GPL-3.0-or-later
// Whether the console has a screen to open its window on, decided before Qt is asked: without
// one, Qt ends the program with a message about platform plugins that tells a user nothing.
#pragma once

#include <QProcessEnvironment>
#include <QString>

inline constexpr int kNoDesktopSession = 1;

// Empty when a window can be opened: DISPLAY or WAYLAND_DISPLAY names a display, or
// QT_QPA_PLATFORM chooses a platform (offscreen, vnc, ...) that is then Qt's to open. Otherwise
// the text to print on stderr before ending with kNoDesktopSession. program is the name the
// text starts with.
[[nodiscard]] QString MissingDesktopSession(const QString& program, const QProcessEnvironment& environment);

// Empty unless the window would open on an X display that cannot be reached (DISPLAY=:998, an X
// server that died or refuses us) while nothing else (QT_QPA_PLATFORM, a Wayland display) could
// take its place; then the text to print on stderr before ending with kNoDesktopSession, as Qt
// would otherwise abort with a message about platform plugins. Connects to the display once.
[[nodiscard]] QString UnreachableDisplay(const QString& program, const QProcessEnvironment& environment);
