// SPDX-License-Identifier: GPL-3.0-or-later
// The polling cycle (request and answer ticks of the 600 ms timer), the address list of the
// controllers that answered, and the typed command sent from the command edit.
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "answer_judge.h"
#include "device_identity.h"
#include "main_dialog.h"
#include "panel_widget.h"

int32_t g_bPollSV = 1;

namespace {

constexpr int kFirstAddress = 1;
constexpr int kLastAddress = 99;
constexpr int kAddressTextSize = 12; // "%02d" of any int

void FormatAddress(int address, char (&text)[kAddressTextSize]) {
    std::snprintf(text, sizeof text, "%02d", address);
}

void ShowBccLabel(QLabel* label, unsigned char bcc) {
    char text[BCC_LABEL_SIZE];
    FormatBccLabel(bcc, text);
    label->setText(QLatin1String(text));
}

// The list items are "%02d" texts, so the selected one reads back as its address; no selection
// gives an empty text, which reads as 0.
int SelectedAddress(const QComboBox* list) {
    return list->currentText().toInt();
}

} // namespace

void CTestDlg::OnTimer(int nIDEvent) {
    if (nIDEvent == 0 && KeepLine()) {
        if (m_bAnswerDue) {
            // At slow speeds the answer cannot be whole by the next tick; the ticks before it
            // is due do nothing.
            if (std::chrono::steady_clock::now() >= m_judgeAt) {
                ReadAnswer();
                m_bAnswerDue = 0;
            }
        } else {
            int address = 0;
            int sv = 0;
            const bool pnp = m_chkPnp->isChecked();
            if (!pnp || (m_bPollSelected && m_byListCount != 0)) {
                address = SelectedAddress(m_cmbAddress);
                g_bPollSV = !g_bPollSV;
                sv = g_bPollSV;
                if (pnp)
                    m_bPollSelected = 0;
            } else {
                ++m_byScanAddr;
                if (m_byScanAddr > kLastAddress)
                    m_byScanAddr = kFirstAddress;
                address = m_byScanAddr;
                m_bPollSelected = 1;
            }
            m_cCurAddr = static_cast<int8_t>(address);
            SendPoll(address, sv);
            m_bAnswerDue = 1;
        }
        if (m_port.IsGone())
            LoseLine();
    }
    DrawReadouts();
}

bool CTestDlg::KeepLine() {
    if (!m_bLineLost)
        return true;
    // A bare pseudo-terminal path now names somebody else's terminal, and another adapter at a
    // USB path is somebody else's device: neither is opened, let alone written to.
    if (m_bLineForGood)
        return false;
    const std::string refusal = ReopenRefusal(m_port.DevicePath(), m_port.Identity());
    if (!refusal.empty()) {
        ShowLineStatus(tr("COM%1 lost; %2").arg(m_nPort + 1).arg(QString::fromStdString(refusal)));
        return false;
    }
    ShowLineStatus(m_szLostText);
    // The same path with the same settings, once per tick: between ticks nothing runs.
    if (!OpenPort())
        return false;
    ForgetLostLine();
    // Whatever was due when the line went, the cycle goes on with a request.
    m_bAnswerDue = 0;
    return true;
}

void CTestDlg::LoseLine() {
    // The readouts keep their last values and the list its items: nothing was heard, not even
    // silence. The caption says why nothing changes; a modal box would stop the ticks' owner.
    m_port.Close();
    m_bLineLost = true;
    const QString path = QString::fromStdString(m_port.DevicePath());
    m_bLineForGood = IsBarePseudoTerminal(m_port.DevicePath());
    m_szLostText = m_bLineForGood ? tr("COM%1 gone, not reopened (%2): its number goes to other programs. Follow a "
                                       "simulated bus through a link (orvel-sim --link)")
                                        .arg(m_nPort + 1)
                                        .arg(path)
                                  : tr("COM%1 lost, waiting for it (%2)").arg(m_nPort + 1).arg(path);
    ShowLineStatus(m_szLostText);
}

void CTestDlg::ForgetLostLine() {
    if (!m_bLineLost)
        return;
    m_bLineLost = false;
    m_bLineForGood = false;
    ShowLineStatus(QString());
}

void CTestDlg::ShowLineStatus(const QString& text) {
    m_szLineStatus = text;
    ShowCaption();
}

void CTestDlg::SetLogStatus(const QString& text) {
    m_szLogStatus = text;
    ShowCaption();
}

void CTestDlg::SetBusNote(const QString& text) {
    m_szBusNote = text;
    ShowCaption();
}

void CTestDlg::ShowCaption() {
    // The dialog cannot be widened, and window managers cut a title at its end: the news goes
    // first, the dialog's own name last.
    QString caption;
    for (const QString* part : {&m_szLineStatus, &m_szLogStatus, &m_szBusNote})
        if (!part->isEmpty())
            caption += *part + QStringLiteral(" \u2014 ");
    caption += m_szCaption;
    if (caption != windowTitle())
        setWindowTitle(caption);
}

void CTestDlg::SendPoll(int address, int sv) {
    m_lamps.Draw(LAMP_X, TX_LAMP_Y, LAMP_ON);

    FrameBuffer frame;
    ShowBccLabel(m_stcBcc, BuildPollRequest(frame, address, sv));
    char echo[POLL_ECHO_SIZE];
    FormatPollEcho(frame, echo);
    m_edtCommand->setText(QLatin1String(echo));

    // The write blocks for the block's time on the wire: the lit lamp must show during it.
    m_stcPanel->paintNow();
    std::memcpy(m_byRequest, frame, sizeof frame);
    m_nRequestLength = POLL_BLOCK_LENGTH;
    WriteRequest(TransactionKind::Poll, address, sv != 0 ? "SV" : "PV");
    m_lamps.Draw(LAMP_X, TX_LAMP_Y, LAMP_OFF);
    m_lamps.Draw(LAMP_X, RX_LAMP_Y, LAMP_OFF);
}

void CTestDlg::WriteRequest(TransactionKind kind, int address, const char* item) {
    // A late answer to an earlier request, or noise, must not be taken for the answer to this
    // one: everything pending goes, however much, right before the write. (One read's worth at a
    // time took minutes to work through a queue left by a burst of noise, and showed answers that
    // had waited there.)
    const LineExchange& sent = m_port.Transaction().Send(m_byRequest, m_nRequestLength, false);
    m_judgeAt = sent.writeStart + AnswerDelay(m_nRequestLength);
    m_bRequestSent = sent.sent == WriteOutcome::Sent;
    const std::string reason = m_bRequestSent ? std::string() : NotSentReason(sent.notSent);
    m_report.Request(kind, m_nPort + 1, address, item, m_byRequest, m_nRequestLength,
                     m_bRequestSent ? nullptr : reason.c_str());
    m_watch.Start();
}

std::string CTestDlg::NotSentReason(const std::string& written) const {
    if (!m_port.IsOpen() && !m_szOpenFailure.empty())
        return m_szOpenFailure;
    return written;
}

void CTestDlg::ReadAnswer() {
    m_watch.Stop();
    LineTransaction& line = m_port.Transaction();
    // One answer read per request: a second read after it hears no echo.
    if (m_nRequestLength == 0)
        line.Forget();
    const LineExchange& x = line.Collect(ANSWER_READ_MAX);
    m_nRequestLength = 0;
    // The device went away: nothing was heard, not even silence, so nothing is judged.
    if (m_port.IsGone())
        return;
    const unsigned char* answer = x.Answer();
    const int count = x.AnswerCount();
    char dump[DUMP_TEXT_SIZE];
    FormatHexDump(answer, count, dump);
    m_edtResponse->setText(QLatin1String(dump));

    Reading reading;
    const AnswerOutcome outcome = DecodeAnswer(answer, count, &reading);
    // A request that did not go out is on record as such already, and its silence says nothing
    // of the controller; bytes that came all the same are recorded as they are.
    if (m_bRequestSent || x.count > 0)
        m_report.Answer(x.received, x.count, x.echo, outcome, reading, m_watch.LastArrival());
    switch (outcome) {
    case AnswerOutcome::NoAnswer:
        if (m_bRequestSent)
            UpdateAddressList(m_cCurAddr, 0);
        m_lamps.Draw(LAMP_X, RX_LAMP_Y, LAMP_YELLOW);
        return;
    case AnswerOutcome::Rejected:
        ShowFaultText(answer, count);
        return;
    case AnswerOutcome::Accepted:
        break;
    }

    m_lamps.Draw(LAMP_X, RX_LAMP_Y, LAMP_ON);
    UpdateAddressList(reading.nAddress, 1);

    // The address the answer carries decides, not the one asked; the row follows the answer's kind.
    // Its item is in the list now, once, so it is selected exactly when it is the current text.
    if (SelectedAddress(m_cmbAddress) != reading.nAddress)
        return;
    FormatReading(reading, reading.bSV ? m_szSV : m_szPV);
    DrawReadout(reading.bSV != 0);
}

void CTestDlg::ShowFaultText(const unsigned char* answer, int count) {
    // A controller showing a fault ("----", a broken sensor) answers its display's text in place
    // of its sign and digits, under a good block check. Its arithmetic would be a plausible
    // temperature (-333.3); the readout shows what the controller's own display shows instead,
    // and the controller did answer, so it stays listed. Rejected for any other reason, nothing
    // changes.
    const AnswerExplanation why = ExplainAnswer(answer, count, DigitRule::Required);
    if (why.failed != AnswerCheck::Digits)
        return;
    UpdateAddressList(why.address, 1);
    if (SelectedAddress(m_cmbAddress) != why.address)
        return;
    FormatShownText(answer, why.sv ? m_szSV : m_szPV);
    DrawReadout(why.sv);
}

void CTestDlg::UpdateAddressList(int address, int answered) {
    // Covers -1 (nothing asked since the link was opened) and 0 (a poll with nothing selected).
    if (address < kFirstAddress || address > kLastAddress)
        return;
    char text[kAddressTextSize];
    FormatAddress(address, text);
    const int index = FindAddressItem(text);
    // One lost frame is routine on a bus: a listed controller leaves only after several
    // unanswered requests in a row, and one answer forgives them.
    uint8_t& misses = m_byMisses[address];
    const bool add = index < 0 && answered;
    bool remove = false;
    if (answered)
        misses = 0;
    else if (index >= 0)
        remove = ++misses >= kMissesToLeave;
    // Items changed under an open drop-down leave it showing rows that are gone, still holding
    // the mouse, so that the next click only closes it: close it first and let the user open
    // the list as it now is.
    if ((add || remove) && m_cmbAddress->view()->isVisible())
        m_cmbAddress->hidePopup();
    if (add) {
        AddAddressItem(text);
        if (m_cmbAddress->currentIndex() < 0)
            m_cmbAddress->setCurrentIndex(FindAddressItem(text));
    } else if (remove) {
        misses = 0;
        // The selection stays with its controller while it is listed; when it was the one
        // removed, the lowest address left is selected (nothing on an empty list).
        const QString selected = m_cmbAddress->currentText();
        m_cmbAddress->removeItem(index);
        const int kept = m_cmbAddress->findText(selected);
        m_cmbAddress->setCurrentIndex(kept >= 0 ? kept : 0);
    }
    m_byListCount = static_cast<uint8_t>(m_cmbAddress->count());
    FollowSelection();
}

void CTestDlg::FollowSelection() {
    const int selected = SelectedAddress(m_cmbAddress);
    if (selected != m_nReadoutAddress)
        BlankReadouts();
}

void CTestDlg::BlankReadouts() {
    // An empty text puts the printed blank cells back wherever the older text was drawn.
    m_nReadoutAddress = SelectedAddress(m_cmbAddress);
    m_szPV[0] = '\0';
    m_szSV[0] = '\0';
    DrawReadouts();
}

void CTestDlg::OnSend() {
    if (!KeepLine())
        return;
    // One character, one frame byte: the command letters are found by position and the length
    // limit counts characters. Characters beyond Latin-1 cannot go on the wire and become '?'.
    const QByteArray typed = m_edtCommand->text().toLatin1();
    FrameBuffer frame;
    const int frameLength = FormatTypedCommand(frame, typed.constData());
    if (frameLength == 0)
        return;

    m_lamps.Draw(LAMP_X, TX_LAMP_Y, LAMP_ON);
    ShowBccLabel(m_stcBcc, SealTypedCommand(frame, frameLength));
    m_stcPanel->paintNow();
    std::memcpy(m_byRequest, frame, sizeof frame);
    m_nRequestLength = RequestBlockLength(frameLength);
    WriteRequest(TransactionKind::Typed, TypedAddress(typed.constData()), typed.constData());
    m_lamps.Draw(LAMP_X, TX_LAMP_Y, LAMP_OFF);
    m_lamps.Draw(LAMP_X, RX_LAMP_Y, LAMP_OFF);
    m_stcPanel->paintNow();

    // The controller gets one poll period to answer, or at slow speeds as long as the answer
    // tick would give it. The wait blocks the GUI thread on purpose: input made meanwhile is
    // handled only after the answer has been read. Arrivals are timed all the same.
    m_watch.WaitUntil(std::max(std::chrono::steady_clock::now() + kTypedAnswerWait, m_judgeAt));
    ReadAnswer();
    if (m_port.IsGone())
        LoseLine();
}

int CTestDlg::FindAddressItem(const char* text) const {
    const QLatin1String wanted(text);
    for (int i = 0, n = m_cmbAddress->count(); i < n; ++i) {
        if (m_cmbAddress->itemText(i) == wanted)
            return i;
    }
    return -1;
}

int CTestDlg::AddAddressItem(const char* text) {
    // Every item is two digits, so comparing texts orders by address.
    const QLatin1String item(text);
    int index = 0;
    for (const int n = m_cmbAddress->count(); index < n; ++index) {
        if (m_cmbAddress->itemText(index) > item)
            break;
    }
    m_cmbAddress->insertItem(index, item);
    return index;
}
