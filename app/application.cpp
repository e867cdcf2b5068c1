// SPDX-License-Identifier: GPL-3.0-or-later
#include "application.h"

#include <QIcon>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include "bus_monitor.h"
#include "csv_log.h"
#include "main_dialog.h"
#include "translation.h"

CTestApp::CTestApp(int& argc, char** argv) : QApplication(argc, argv) {
    // The application name is the caption of every message box.
    setApplicationName(QStringLiteral("OrvelSeries"));
    setApplicationVersion(QStringLiteral(ORVEL_VERSION));
    setDesktopFileName(QStringLiteral("orvelseries"));
    // The language of the session (LANG, LC_MESSAGES, LC_ALL), before any window is made.
    InstallTranslation(*this);
}

bool CTestApp::InitInstance() {
    CTestDlg dlg;
    dlg.m_port.SetKernelRs485(m_bKernelRs485);
    if (m_bDemo)
        dlg.SetBusNote(tr("Simulated bus"));
    setWindowIcon(dlg.m_hIcon);
    QPointer<BusMonitor> monitor;
    if (m_pJournal != nullptr) {
        dlg.m_report.m_pJournal = m_pJournal;
        // A window of the dialog's own, so that the modal dialog leaves it usable; made when first
        // opened, and from then on only shown and hidden, keeping what it gathered.
        dlg.m_openMonitor = [this, &dlg, &monitor] {
            if (monitor.isNull()) {
                monitor = new BusMonitor(*m_pJournal, &dlg);
                monitor->PlaceBeside(dlg);
            }
            if (m_pLog != nullptr)
                monitor->SetLogStatus(QString::fromStdString(m_pLog->Status()));
            monitor->setWindowIcon(dlg.m_hIcon);
            monitor->show();
            monitor->raise();
            monitor->activateWindow();
        };
        if (m_bOpenMonitor)
            QTimer::singleShot(0, &dlg, dlg.m_openMonitor);
    }
    if (m_pLog != nullptr) {
        // Told on the log's own thread: stderr at once, the windows on the GUI thread. A call
        // queued for the dialog dies with it.
        m_pLog->SetListener([this, &dlg, &monitor](const std::string& notice) {
            if (!notice.empty())
                std::fprintf(stderr, "orvelseries: %s\n", notice.c_str());
            QMetaObject::invokeMethod(
                &dlg,
                [this, &dlg, &monitor] {
                    const QString status = QString::fromStdString(m_pLog->Status());
                    dlg.SetLogStatus(status);
                    if (!monitor.isNull())
                        monitor->SetLogStatus(status);
                },
                Qt::QueuedConnection);
        });
    }
    dlg.exec();
    if (m_pLog != nullptr)
        m_pLog->SetListener(nullptr);
    return false;
}
