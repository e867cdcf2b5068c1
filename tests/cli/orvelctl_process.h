// SPDX-License-Identifier: GPL-3.0-or-later
// orvelctl run as a user runs it, and the simulated bus it is pointed at.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

#include "sim_server.h"

struct CtlResult {
    int status = -1;
    QString out;
    QString err;
};

// Runs orvelctl to its end (at most waitMs) and gives its exit status and output.
CtlResult RunCtl(const QStringList& args, int waitMs = 60000);

// Starts orvelctl and leaves it running; the caller reads and ends it.
std::unique_ptr<QProcess> StartCtl(const QStringList& args);

// Waits until the process has printed at least lines lines on stdout (read into *out). False when
// it ended or waitMs passed first.
bool WaitForLines(QProcess& process, int lines, QString* out, int waitMs = 20000);

// Waits until the process has said text on stderr (all of stderr so far read into *err). False
// when it ended or waitMs passed first.
bool WaitForError(QProcess& process, const QString& text, QString* err, int waitMs = 20000);
// Sends sig to the process while it runs; never kill(0, ...), which would reach this test's whole
// process group once the process has ended and has no id.
void Signal(QProcess& process, int sig);

// The test bus, values fixed so that outputs can be compared:
//   01  PV -12.3  SV 25.0  one decimal
//   03  PV 150    SV 200   no decimals
//   05  silent
//   07  every answer with a wrong block check
//   09  every answer from another address
//   11  PV 12.34  SV 45.67, two decimals, each answer split in two with 20 ms between
//   13  every answer shows the fault text "----" (one decimal) under a good block check
std::unique_ptr<SimServer> StartTestBus();
