// SPDX-License-Identifier: GPL-3.0-or-later
// The program's own texts in the user's language: the bus monitor, the messages and tooltips of
// ours around the console. The console's panel and dialog texts are fixed and are not translated.
#pragma once

#include <QLocale>

class QCoreApplication;
class QTranslator;

// Installs the translation for the locale's languages into the application, when one is built
// in; English, the language of the sources, needs none. Returns the translator, owned by the
// application (deleting it takes the translation out again), or null when none was installed.
QTranslator* InstallTranslation(QCoreApplication& app, const QLocale& locale = QLocale::system());
