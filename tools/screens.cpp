// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-screens OUTDIR: shows the settings dialog (with the start-up settings selected), the
// about box and the bus monitor's three pages over a few minutes of a bus of three controllers,
// and saves each as it is drawn to OUTDIR/settings.png, about.png and monitor-<page>.png, in the
// language of the session.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDateTime>
#include <QTabWidget>
#include <QWindow>

#include <cstdio>

#include "about_dlg.h"
#include "bus_monitor.h"
#include "trend_view.h"
#include "journal.h"
#include "port_settings.h"
#include "setup_dlg.h"
#include "translation.h"

namespace {

bool SaveWhenShown(QWidget& dialog, const QString& path) {
    dialog.show();
    QDeadlineTimer deadline(5000);
    while (!(dialog.windowHandle() && dialog.windowHandle()->isExposed()) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::processEvents();
    const bool saved = dialog.grab().save(path);
    dialog.hide();
    if (!saved)
        std::fprintf(stderr, "orvel-screens: cannot write %s\n", qPrintable(path));
    return saved;
}

// Five minutes of polls of three controllers, one poll every 1.2 s: PVs that drift, now and then a
// bad block check or silence.
void FillBus(Journal& journal) {
    const int64_t startUs = (QDateTime::currentMSecsSinceEpoch() - 300000) * 1000;
    for (int n = 0; n < 250; ++n) {
        const int address = 1 + n % 3;
        const bool sv = n / 3 % 4 == 3;
        FrameBuffer request;
        BuildPollRequest(request, address, sv ? 1 : 0);
        const int tenths = sv ? 250 + address * 40 : 200 + address * 40 + (n * 7 % 60) - 30;
        char text[32];
        std::snprintf(text, sizeof text, "\x06\x02%02dRD%s %04d1\x03 ", address, sv ? "S0" : "P0", tenths);
        auto* answer = reinterpret_cast<unsigned char*>(text);
        answer[15] = CalcBCC(answer, 15);
        int count = 16;
        if (n % 23 == 5)
            answer[15] ^= 0x21;
        else if (n % 31 == 7)
            count = 0;
        Transaction t;
        t.requestTimeUs = startUs + int64_t(n) * 1200000;
        t.port = 1;
        t.address = int8_t(address);
        SetRequest(t, request, POLL_BLOCK_LENGTH, sv ? "SV" : "PV");
        SetAnswer(t, answer, count, 0);
        t.outcome = DecodeAnswer(answer, count, &t.reading);
        t.answerUs = count > 0 ? 38000 + n % 9 * 1000 : -1;
        journal.Record(t);
    }
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("OrvelSeries"));
    // In the session's language, as the program shows them (LANG=ko_KR.UTF-8 for Korean).
    InstallTranslation(app);
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvel-screens OUTDIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));

    CSetupDlg setup;
    const PortSettings defaults;
    setup.m_nPort = defaults.m_nPort;
    setup.m_nSpeed = defaults.m_nSpeed;
    setup.m_nParity = defaults.m_nParity;
    setup.m_nDataBits = defaults.m_nDataBits;
    setup.m_nStopBits = defaults.m_nStopBits;
    CAboutDlg about;
    const bool ok = SaveWhenShown(setup, out.filePath(QStringLiteral("settings.png"))) &&
                    SaveWhenShown(about, out.filePath(QStringLiteral("about.png")));
    if (!ok)
        return 1;

    Journal journal;
    journal.SetDevice(1, "/dev/ttyUSB0");
    FillBus(journal);
    BusMonitor monitor(journal);
        monitor.Refresh();
    for (int address = 1; address <= 3; ++address)
        monitor.m_trend->ShowAddress(address);
    const char* const pages[] = {"transactions", "controllers", "trend"};
    for (int page = 0; page < 3; ++page) {
        monitor.m_tabs->setCurrentIndex(page);
        if (!SaveWhenShown(monitor, out.filePath(QStringLiteral("monitor-%1.png").arg(QLatin1String(pages[page])))))
            return 1;
    }
    return 0;
}
