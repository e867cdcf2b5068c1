// SPDX-License-Identifier: GPL-3.0-or-later
#include "application.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QIcon>
#include <QLibrary>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cstdio>

#include "csv_log.h"
#include "main_dialog.h"
#include "monitor_module.h"
#include "translation.h"

namespace {

// The monitor's module, opened on first use and kept for the program's life: where it is installed
// beside the program, else where the build made it. Null with *error set when neither opens.
const BusMonitorEntry* MonitorModule(QString* error) {
    static const BusMonitorEntry* entry = nullptr;
    if (entry != nullptr)
        return entry;
    const QString installed = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral(ORVEL_MONITOR_INSTALLED));
    for (const QString& path : {installed, QStringLiteral(ORVEL_MONITOR_BUILT)}) {
        QLibrary module(path);
        if (!module.load()) {
            *error = module.errorString();
            continue;
        }
        const auto function = reinterpret_cast<BusMonitorEntryFunction>(module.resolve(BUS_MONITOR_ENTRY_SYMBOL));
        if (function != nullptr && (entry = function()) != nullptr)
            return entry;
        *error = module.errorString();
    }
    return nullptr;
}

// For tools/bench_console's start figure: with ORVEL_FIRST_PAINT_EXIT set, the moment the dialog
// or any of its widgets has first been painted (CLOCK_MONOTONIC, nanoseconds) goes to stdout and the program ends.
class FirstPaintExit : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !m_done && watched->isWidgetType()) {
            m_done = true;
            QTimer::singleShot(0, watched, [] {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                std::printf("first-paint %lld\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
                std::fflush(stdout);
                std::_Exit(0);
            });
        }
        return false;
    }

private:
    bool m_done = false;
};

} // namespace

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
    QPointer<QWidget> monitor;
    if (m_pJournal != nullptr) {
        dlg.m_report.m_pJournal = m_pJournal;
        // A window of the dialog's own, so that the modal dialog leaves it usable; made when first
        // opened, and from then on only shown and hidden, keeping what it gathered.
        dlg.m_openMonitor = [this, &dlg, &monitor] {
            QString error;
            const BusMonitorEntry* module = MonitorModule(&error);
            if (module == nullptr) {
                QMessageBox::warning(&dlg, QCoreApplication::applicationName(),
                                     tr("The bus monitor could not be loaded: %1").arg(error));
                return;
            }
            if (monitor.isNull()) {
                monitor = module->create(*m_pJournal, &dlg);
                module->placeBeside(monitor, dlg);
            }
            if (m_pLog != nullptr)
                module->setLogStatus(monitor, QString::fromStdString(m_pLog->Status()));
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
                    QString error;
                    if (!monitor.isNull())
                        MonitorModule(&error)->setLogStatus(monitor, status);
                },
                Qt::QueuedConnection);
        });
    }
    FirstPaintExit firstPaint;
    if (qEnvironmentVariableIsSet("ORVEL_FIRST_PAINT_EXIT"))
        qApp->installEventFilter(&firstPaint);
    dlg.exec();
    if (m_pLog != nullptr)
        m_pLog->SetListener(nullptr);
    return false;
}
