// SPDX-License-Identifier: GPL-3.0-or-later
#include "translation.h"

#include <QCoreApplication>
#include <QTranslator>

QTranslator* InstallTranslation(QCoreApplication& app, const QLocale& locale) {
    // The application owns the translator, so it lives as long as the texts it serves.
    auto* translator = new QTranslator(&app);
    // Tries the user's languages in order of preference (orvelseries_ko_KR, orvelseries_ko, ...).
    if (!translator->load(locale, QStringLiteral("orvelseries"), QStringLiteral("_"),
                          QStringLiteral(":/orvel/translations"))) {
        delete translator;
        return nullptr;
    }
    QCoreApplication::installTranslator(translator);
    return translator;
}
