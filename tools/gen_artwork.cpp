// SPDX-License-Identifier: GPL-3.0-or-later
// Draws the console's pictures into a directory as PNG files, and the icon also as SVG; the
// build runs it, compiles the pictures into the program's resources and installs the icons.
//
//   gen_artwork OUTPUT_DIRECTORY
#include <QDir>
#include <QImage>
#include <QSaveFile>
#include <QString>

#include <cstdio>

#include "artwork.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gen_artwork OUTPUT_DIRECTORY\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.exists() && !QDir().mkpath(dir.path())) {
        std::fprintf(stderr, "gen_artwork: cannot create %s\n", argv[1]);
        return 1;
    }
    const QImage digits = artwork::DigitSheet();
    const QImage lamps = artwork::LampSheet();
    const struct {
        const char* name;
        QImage image;
    } outputs[] = {
        {"panel.png", artwork::Panel(digits, lamps)},
        {"digits.png", digits},
        {"lamps.png", lamps},
        {"logo.png", artwork::Logo()},
    };
    const auto failed = [](const QString& path) {
        std::fprintf(stderr, "gen_artwork: cannot write %s\n", qPrintable(path));
        return 1;
    };
    for (const auto& out : outputs) {
        const QString path = dir.filePath(QString::fromLatin1(out.name));
        if (!out.image.save(path, "PNG"))
            return failed(path);
    }
    // The icon at every size a desktop's icon theme asks for, each drawn at its own size.
    for (const int size : {16, 32, 48, 64, 128, 256}) {
        const QString path = dir.filePath(QStringLiteral("icon%1.png").arg(size));
        if (!artwork::Icon(size).save(path, "PNG"))
            return failed(path);
    }
    QSaveFile svg(dir.filePath(QStringLiteral("icon.svg")));
    if (!svg.open(QIODevice::WriteOnly) || svg.write(artwork::IconSvg()) < 0 || !svg.commit())
        return failed(svg.fileName());
    return 0;
}
