// SPDX-License-Identifier: GPL-3.0-or-later
// The test console: one modal dialog owning the port, the panel renderers, the readout texts,
// the polling state and the line settings. Everything runs on the GUI thread.
#pragma once

#include <QDialog>
#include <QIcon>

#include <chrono>
#include <cstdint>

#include "answer_timing.h"
#include "lamp_display.h"
#include "panel_geometry.h"
#include "protocol.h"
#include "segment_display.h"
#include "serial_port.h"
#include "transaction_report.h"

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class PanelWidget;

// PV/SV turn of the polls of the selected address; 1 at start, flipped before each such poll.
extern int32_t g_bPollSV;

inline constexpr int IDM_ABOUTBOX = 0x0010;
inline constexpr int IDM_MONITOR = 0x0020;
inline constexpr std::chrono::milliseconds kPollPeriod{600};
inline constexpr std::chrono::milliseconds kTypedAnswerWait{600};
// Unanswered requests in a row after which a listed controller leaves the list.
inline constexpr int kMissesToLeave = 3;

// Panel positions of the readouts and lamps, as the panel artwork is drawn.
inline constexpr int PV_X = geo::kReadoutX, PV_Y = geo::kPvY;
inline constexpr int SV_X = geo::kReadoutX, SV_Y = geo::kSvY;
inline constexpr int LAMP_X = geo::kLampX, TX_LAMP_Y = geo::kTxLampY, RX_LAMP_Y = geo::kRxLampY;

class CTestDlg : public QDialog {
    Q_OBJECT
public:
    explicit CTestDlg(QWidget* parent = nullptr);
    ~CTestDlg() override;

    // Members in declaration order.
    CSerialPort m_port;
    CSegmentDisplay m_readout;
    CLampDisplay m_lamps;
    char m_szPV[READOUT_TEXT_SIZE] = {};
    char m_szSV[READOUT_TEXT_SIZE] = {};
    // Polling state, with its OpenLink values from construction on so that ticks that come
    // before the first OpenLink (under the start-up failure box) are harmless.
    uint8_t m_byScanAddr = 0;
    int8_t m_cCurAddr = -1;
    uint8_t m_bAnswerDue = 0;
    uint8_t m_bPollSelected = 1;
    uint8_t m_byListCount = 0;
    int32_t m_nPort = 0;
    int32_t m_nSpeed = 6;
    int32_t m_nDataBits = 1;
    int32_t m_nParity = 0;
    int32_t m_nStopBits = 0;
    QLabel* m_stcBcc = nullptr;
    PanelWidget* m_stcPanel = nullptr;
    QLineEdit* m_edtCommand = nullptr;
    QLineEdit* m_edtResponse = nullptr;
    QComboBox* m_cmbAddress = nullptr;
    QCheckBox* m_chkPnp = nullptr;
    QCheckBox* m_chkAutoscan = nullptr;
    QPushButton* m_btnSend = nullptr;
    QIcon m_hIcon;
    // Beside the dialog as written: where each transaction is reported, and what the context
    // menu's monitor item (offered only when this is set) opens.
    TransactionReport m_report;
    std::function<void()> m_openMonitor;
    // Unanswered requests in a row to each address 1..99 while it is listed.
    uint8_t m_byMisses[100] = {};

    // Start-up, shutdown, system menu.
    bool OnInitDialog();
    void OnSysCommand(unsigned int nID, long lParam);
    bool DestroyWindow();

    // Link and timer control.
    void OpenLink();
    void CloseLink();
    void StartPolling();
    void StopPolling();
    void OnAutoscan();

    // Polling cycle and typed command.
    void OnTimer(int nIDEvent);
    void SendPoll(int address, int sv);
    void ReadAnswer();
    void UpdateAddressList(int address, int answered);
    // After a rejected answer: the text of a controller showing a fault, as its display shows it.
    void ShowFaultText(const unsigned char* answer, int count);
    void OnSend();

    // Settings dialog, opened by a click on the panel.
    void OnPanelClick();

    [[nodiscard]] bool IsPolling() const { return m_nTimerId != 0; }
    // The port's device went away (adapter pulled); the caption says so, and each poll tick or
    // Send tries the same path with the same settings until it opens again.
    [[nodiscard]] bool IsLineLost() const { return m_bLineLost; }
    // What the CSV log has to say (a full disk, rows not written); empty when all is well. Shown
    // in the caption after the line's own state.
    void SetLogStatus(const QString& text);
    // What the caption says of the bus itself after the line's and the log's state (--demo: that
    // it is simulated); empty for nothing.
    void SetBusNote(const QString& text);
    // The address whose PV and SV the readouts may show: the selected one when the readouts were
    // last made to follow it (0: none).
    [[nodiscard]] int ReadoutAddress() const { return m_nReadoutAddress; }
    // How long after a request's write began its answer may be judged at the current settings;
    // zero when the next tick may judge it.
    [[nodiscard]] std::chrono::microseconds AnswerDelay(int requestLength) const;

protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    void DrawReadouts();
    // The SV (sv) or PV readout from its text, unless the panel shows that text there already.
    void DrawReadout(bool sv);
    // Both readouts back to the printed blank cells, for the address now selected.
    void BlankReadouts();
    // Blanks the readouts when the selected address is no longer the one they show.
    void FollowSelection();
    // Throws away pending input, writes the request block in m_byRequest (m_nRequestLength
    // bytes), timed and watched, and reports it; m_bRequestSent tells whether it went out whole.
    void WriteRequest(TransactionKind kind, int address, const char* item);
    // Why nothing went out: the port's failure to open, or what the write said (written).
    [[nodiscard]] std::string NotSentReason(const std::string& written) const;
    // Caption with the port's failure to open, or without when reason is empty.
    void ShowOpenFailure(const QString& reason);
    // Opens m_port with the current settings; false when they are out of range or Open fails.
    bool OpenPort();
    // A device that went away: checked once per tick and per Send.
    bool KeepLine();
    void LoseLine();
    void ForgetLostLine();
    void ShowLineStatus(const QString& text);
    void ShowCaption();
    // Sorted address list helpers (the list keeps its items in ascending order).
    int FindAddressItem(const char* text) const;
    int AddAddressItem(const char* text);

    int m_nTimerId = 0;  // Qt's id of the poll timer; its ticks reach OnTimer(0)
    bool m_bInitialised = false;
    bool m_bDestroyed = false;
    // The request block last sent, for telling its echo from the answer; length 0 once read.
    unsigned char m_byRequest[FRAME_BUFFER_SIZE] = {};
    int m_nRequestLength = 0;
    bool m_bLineLost = false;
    bool m_bLineForGood = false; // lost, and its path is never to be opened again by a tick
    QString m_szCaption;         // the dialog's own caption, before the line's and the log's state
    QString m_szLostText;        // what the caption says of a lost line
    QString m_szLineStatus;
    QString m_szLogStatus;
    QString m_szBusNote;
    // What each readout last drew, once it drew anything.
    char m_szShownPV[READOUT_TEXT_SIZE] = {};
    char m_szShownSV[READOUT_TEXT_SIZE] = {};
    bool m_bShownPV = false;
    bool m_bShownSV = false;
    int m_nReadoutAddress = 0;
    bool m_bRequestSent = true; // the last request went out whole
    ArrivalWatch m_watch;
    // Not before then may the answer tick judge the answer (slow speeds).
    std::chrono::steady_clock::time_point m_judgeAt{};
    std::string m_szOpenFailure; // "COM1 can't open: ..." while the last OpenLink failed
};
