// SPDX-License-Identifier: GPL-3.0-or-later
#include "console_fixture.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <unistd.h>

#include <cerrno>

// Feeds and watches the real dialogs while their calls block in nested event loops. Steps queue up
// in order, a 10 ms timer fires inside those loops and runs the next step whose condition holds,
// and a single-shot deadline closes what is still open. StartConsole puts one such step in place
// before it shows the dialog, because a failure box would keep show from returning. Reading the
// terminal retries after a signal and stops at the first read that yields nothing.
QByteArray TerminalLine::TakeQueued() {
    QByteArray got;
    char buffer[256];
    for (;;) {
        const ssize_t n = read(m_pty.Master(), buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return got;
    }
}

std::string MissingDevicePath() {
    // As long as the by-id names of USB converters are, so that a box that breaks it shows.
    return "/dev/orvel-test-no-such-device/serial/by-id/usb-Example_RS485_Converter_A50285BI-if00-port0";
}

ModalDriver::ModalDriver(std::chrono::milliseconds timeout) {
    m_poll.setInterval(10ms);
    connect(&m_poll, &QTimer::timeout, this, &ModalDriver::Poll);
    m_poll.start();
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        m_poll.stop();
        // Close from the innermost out; each close ends one waiting event loop.
        auto closeAll = [] {
            // A pop-up opened over a dialog holds the inner loop, so it has to go first.
            if (QWidget* popup = QApplication::activePopupWidget())
                popup->close();
            else if (QWidget* modal = QApplication::activeModalWidget())
                modal->close();
        };
        closeAll();
        // One pass closes one window. The one behind it becomes active only after the inner loop
        // has ended, hence the repeat.
        auto* again = new QTimer(this);
        connect(again, &QTimer::timeout, this, closeAll);
        again->start(10ms);
    });
    m_deadline.start(timeout);
}

ModalDriver& ModalDriver::Then(const char* name, std::function<bool()> ready, std::function<void()> act) {
    m_steps.push_back({name, std::move(ready), std::move(act)});
    return *this;
}

QString ModalDriver::Pending() const {
    return Finished() ? QStringLiteral("none") : QString::fromLatin1(m_steps[m_next].name);
}

void ModalDriver::Poll() {
    // The timer runs from construction on, so this also covers the time before the first Then.
    if (Finished() || !m_steps[m_next].ready())
        return;
    // Advance before acting: if act enters an event loop, the next tick must not run the same step
    // again. The reference points into the vector, so act must not add steps.
    const Step& step = m_steps[m_next++];
    step.act();
}

void RecordAndClose(QMessageBox* box, const CTestDlg& dlg, BoxSeen* seen) {
    seen->seen = true;
    seen->text = box->text();
    seen->informative = box->informativeText();
    if (const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        seen->informativeWidth = label->width();
        seen->informativeFont = label->font();
    }
    seen->caption = box->windowTitle();
    // Read before the click, after which the waiting code goes on and may change both.
    seen->polling = dlg.IsPolling();
    seen->portOpen = dlg.m_port.IsOpen();
    box->button(QMessageBox::Ok)->click();
}

void StartConsole(CTestDlg& dlg, BoxSeen* box, int ticksUnderBox) {
    BoxSeen ignored;
    ModalDriver driver;
    driver.Then(
        "failure box", [&] { return ModalOf<QMessageBox>() && dlg.m_byScanAddr >= ticksUnderBox; },
        [&] { RecordAndClose(ModalOf<QMessageBox>(), dlg, box ? box : &ignored); });
    dlg.show();
}
