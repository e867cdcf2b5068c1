#include "application.h"

#include <QIcon>
#include <QPointer>
#include <QTimer>

#include "bus_monitor.h"
#include "main_dialog.h"

CTestApp::CTestApp(int& argc, char** argv) : QApplication(argc, argv) {
    // The application name is the caption of every message box.
    setApplicationName(QStringLiteral("OrvelSeries"));
    setApplicationVersion(QStringLiteral(ORVEL_VERSION));
    setDesktopFileName(QStringLiteral("orvelseries"));
}

bool CTestApp::InitInstance() {
    CTestDlg dlg;
    dlg.m_port.SetKernelRs485(m_bKernelRs485);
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
            monitor->setWindowIcon(dlg.m_hIcon);
            monitor->show();
            monitor->raise();
            monitor->activateWindow();
        };
        if (m_bOpenMonitor)
            QTimer::singleShot(0, &dlg, dlg.m_openMonitor);
    }
    dlg.exec();
    return false;
}
