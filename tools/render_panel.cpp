// SPDX-License-Identifier: GPL-3.0-or-later
// Renders states of the front panel through the real renderers into PNG files, so anyone can
// look at the result without a serial line.
//
//   render_panel [--pv TEXT] [--sv TEXT] [--tx STATE] [--rx STATE] [--scale N] OUTPUT.png
//   render_panel --gallery DIRECTORY      a set of typical states, each at 1:1 and at 3:1
//
// STATE is red, on, off or yellow (or 0..3). Runs without a display.
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QImage>

#include <cstdio>

#include "lamp_display.h"
#include "panel_geometry.h"
#include "panel_widget.h"
#include "segment_display.h"

namespace {

// Input to Render: pv and sv hold the readout text as bytes, tx and rx the lamp states as numbers.
// ParseLampState can yield -1 for a lamp, so a state built from the command line has to be checked
// before it is drawn.
struct PanelState {
    const char* name;
    QByteArray pv, sv;
    int tx, rx;
};

// The position in kNames is the state number, and that number goes on to the lamp renderer as it
// is, so the order of the names matters. "yellow" and "3" both give 3. The match is exact:
// "Yellow" or "03" gives -1, which main turns into the usage text.
int ParseLampState(const QString& text) {
    static const char* const kNames[] = {"red", "on", "off", "yellow"};
    for (int i = 0; i < 4; ++i)
        if (text == QLatin1String(kNames[i]) || text == QString::number(i))
            return i;
    return -1;
}

// The panel as the console draws it: PV in green, SV in red, then the two lamps.
QImage Render(const PanelState& state) {
    // A new panel for each call, so nothing drawn for one gallery state shows up in the next.
    PanelWidget panel;
    CSegmentDisplay readout;
    CLampDisplay lamps;
    readout.Attach(&panel);
    lamps.Attach(&panel);
    // One readout object draws both values. m_nRow keeps its setting between calls, so it is set
    // ahead of each Draw.
    readout.m_nRow = ROW_GREEN;
    readout.Draw(geo::kReadoutX, geo::kPvY, state.pv.constData());
    readout.m_nRow = ROW_RED;
    readout.Draw(geo::kReadoutX, geo::kSvY, state.sv.constData());
    lamps.Draw(geo::kLampX, geo::kTxLampY, state.tx);
    lamps.Draw(geo::kLampX, geo::kRxLampY, state.rx);
    // The panel is destroyed on return; the deep copy gives the caller pixels that don't depend on
    // it.
    return panel.image().copy();
}

// Whole pixels made bigger, none blended, so that single pixels stay visible.
QImage Scaled(const QImage& image, int scale) {
    // Both sides grow by the same factor, so the proportions hold: at 3 each pixel becomes a 3 by
    // 3 block.
    return scale == 1 ? image : image.scaled(image.size() * scale, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

// The format is named outright, so the output is PNG whatever suffix the path has.
bool Save(const QImage& image, const QString& path) {
    if (image.save(path, "PNG"))
        return true;
    std::fprintf(stderr, "render_panel: cannot write %s\n", qPrintable(path));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before QApplication is constructed, since that is when Qt picks its platform
    // plugin. A value already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Renders front-panel states to PNG files."));
    parser.addHelpOption();
    const QCommandLineOption pv(QStringLiteral("pv"), QStringLiteral("PV readout text."), QStringLiteral("text"),
                                QStringLiteral("    0"));
    const QCommandLineOption sv(QStringLiteral("sv"), QStringLiteral("SV readout text."), QStringLiteral("text"),
                                QStringLiteral("    0"));
    const QCommandLineOption tx(QStringLiteral("tx"), QStringLiteral("Transmit lamp: red, on, off, yellow."),
                                QStringLiteral("state"), QStringLiteral("off"));
    const QCommandLineOption rx(QStringLiteral("rx"), QStringLiteral("Receive lamp: red, on, off, yellow."),
                                QStringLiteral("state"), QStringLiteral("off"));
    const QCommandLineOption scale(QStringLiteral("scale"), QStringLiteral("Whole-pixel magnification."),
                                   QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption gallery(QStringLiteral("gallery"),
                                     QStringLiteral("Write a set of typical states into a directory."),
                                     QStringLiteral("directory"));
    parser.addOptions({pv, sv, tx, rx, scale, gallery});
    parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("PNG file to write."));
    // Ends the program itself on --help or an unknown option, so the code below sees only options
    // that parsed.
    parser.process(app);

    // The gallery takes precedence: with it set, the other options and any output argument are
    // ignored.
    if (parser.isSet(gallery)) {
        const QDir dir(parser.value(gallery));
        if (!QDir().mkpath(dir.path())) {
            std::fprintf(stderr, "render_panel: cannot create %s\n", qPrintable(dir.path()));
            return 1;
        }
        const PanelState states[] = {
            {"start", "    0", "    0", LAMP_OFF, LAMP_OFF},
            {"transmitting", "  12.3", "  25.0", LAMP_ON, LAMP_OFF},
            {"answer-accepted", "  12.3", "  25.0", LAMP_OFF, LAMP_ON},
            {"answer-too-short", "  12.3", "  25.0", LAMP_OFF, LAMP_YELLOW},
            {"negative", " -12.5", " 100.0", LAMP_OFF, LAMP_ON},
            {"three-decimals", " 1.234", "-9.999", LAMP_RED, LAMP_ON},
            {"all-segments", "8.8.8.8.8.", "8.8.8.8.8.", LAMP_ON, LAMP_YELLOW},
            {"twelve-digits", "123456789012", "    0", LAMP_OFF, LAMP_OFF},
        };
        for (const PanelState& state : states) {
            const QString base = dir.filePath(QString::fromLatin1(state.name));
            const QImage image = Render(state);
            if (!Save(image, base + QStringLiteral(".png")) || !Save(Scaled(image, 3), base + QStringLiteral("@3x.png")))
                return 1;
        }
        return 0;
    }

    bool scaleOk = false;
    const int factor = parser.value(scale).toInt(&scaleOk);
    const PanelState state{"", parser.value(pv).toLatin1(), parser.value(sv).toLatin1(),
                           ParseLampState(parser.value(tx)), ParseLampState(parser.value(rx))};
    // Checked before Render, so a lamp state of -1 is never drawn. Text that is no number leaves
    // scaleOk false, and the limit of 16 already means 256 times the pixels.
    if (parser.positionalArguments().size() != 1 || !scaleOk || factor < 1 || factor > 16 || state.tx < 0 ||
        state.rx < 0) {
        std::fprintf(stderr, "%s", qPrintable(parser.helpText()));
        return 2;
    }
    // Exit status 1 means the picture could not be written, 2 above means wrong usage.
    return Save(Scaled(Render(state), factor), parser.positionalArguments().first()) ? 0 : 1;
}
