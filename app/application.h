// SPDX-License-Identifier: GPL-3.0-or-later
// The application object: it runs the main dialog modally, and the program ends with it.
#pragma once

#include <QApplication>

class CsvLog;
class Journal;

class CTestApp : public QApplication {
    Q_OBJECT
public:
    CTestApp(int& argc, char** argv);

    // Runs the main dialog until it ends. Returns false: there is nothing left to run after it.
    bool InitInstance();

    Journal* m_pJournal = nullptr; // where the console reports each transaction; the monitor reads it
    bool m_bOpenMonitor = false;   // --monitor: the bus monitor opens with the console
    CsvLog* m_pLog = nullptr;      // --log: its state is shown in the caption and the monitor
    bool m_bKernelRs485 = false;   // --rs485: the console's port asks the driver to key the transmitter
    bool m_bDemo = false;          // --demo: COM1 is the simulated bus, which the caption says
};
