#include "application.h"

#include <QIcon>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <algorithm>

#include "bus_monitor.h"
#include "main_dialog.h"

namespace {

// Below the console, or failing that to its right, when the screen has room there, so that the
// monitor does not open over it; a window manager may place it otherwise.
void PlaceBeside(QWidget* window, const QWidget& dialog) {
    const QScreen* screen = dialog.screen();
    if (screen == nullptr)
        return;
    const QRect room = screen->availableGeometry();
    const QRect frame = dialog.frameGeometry();
    const QSize size = window->size();
    const QPoint below(std::clamp(frame.left(), room.left(), std::max(room.left(), room.right() - size.width())),
                       frame.bottom() + 8);
    const QPoint right(frame.right() + 8, std::max(room.top(), frame.top()));
    if (room.contains(QRect(below, size)))
        window->move(below);
    else if (room.contains(QRect(right, size)))
        window->move(right);
}

} // namespace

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
                PlaceBeside(monitor, dlg);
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
