#include "application.h"

#include <QIcon>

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
    dlg.exec();
    return false;
}
