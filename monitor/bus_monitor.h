// SPDX-License-Identifier: GPL-3.0-or-later
// The bus monitor: a window beside the console that shows every transaction the console made,
// with its verdict and reason, a table of the controllers that answered, and a trend of their
// values. While it is shown the journal wakes it (on an eventfd the event loop watches, so an idle
// monitor costs no wake-ups) and it takes what came in batches, a few times a second; the console
// never waits for it, and what was recorded while it was closed is taken when it opens again, in
// steps small enough that the window stays responsive.
#pragma once

#include <QTimer>
#include <QWidget>

#include <bitset>
#include <chrono>
#include <thread>
#include <vector>

#include "journal.h"

class QComboBox;
class QLabel;
class QPushButton;
class QSocketNotifier;
class QStatusBar;
class QTabWidget;
class QTableView;
class ControllerTable;
class TransactionModel;
class TrendView;

// How often the Controllers page moves its ages on while in view.
inline constexpr std::chrono::milliseconds kAgeRefresh{1000};
// Records that arrive within this time of each other are shown together: one insertion of rows
// and one paint for them, not one per record.
inline constexpr std::chrono::milliseconds kBatchDelay{250};
// The most records one pass takes; a backlog (a window shown after a long time closed) is taken
// in passes of this many, with the event loop running between them.
inline constexpr uint64_t kRecordsPerPass = 2000;

class BusMonitor : public QWidget {
    Q_OBJECT
public:
    explicit BusMonitor(Journal& journal, QWidget* parent = nullptr);
    ~BusMonitor() override;

    // Moves and sizes the monitor beside console (MonitorGeometry), on console's screen.
    void PlaceBeside(const QWidget& console);
    // Takes what the journal recorded since the last look; called whenever the journal records
    // while the monitor is shown.
    // Takes what the journal recorded since the last look (called whenever the journal records
    // while the monitor is shown), at most kRecordsPerPass of it, and
    // returns true when that was all; the rest follows on its own while the window is shown.
    bool Refresh();
    // Writes the header and every row of the Transactions table, as filtered; false with the
    // reason in *error when the file cannot be written.
    bool SaveCsv(const QString& path, QString* error) const;
    // The selected rows of the Transactions table as CSV, header first; empty for no selection.
    [[nodiscard]] QString SelectedRowsCsv() const;
    // What the CSV log has to say (a full disk, rows not written), on a status line under the
    // pages; empty hides it.
    void SetLogStatus(const QString& text);

    TransactionModel* m_transactions = nullptr;
    ControllerTable* m_controllers = nullptr;
    TrendView* m_trend = nullptr;
    QTableView* m_transactionView = nullptr;
    QTableView* m_controllerView = nullptr;
    QTabWidget* m_tabs = nullptr;
    QComboBox* m_addressFilter = nullptr;
    QComboBox* m_verdictFilter = nullptr;
    QPushButton* m_pauseButton = nullptr;
    QPushButton* m_clearButton = nullptr;
    QPushButton* m_copyButton = nullptr;
    QPushButton* m_saveButton = nullptr;
    QStatusBar* m_statusBar = nullptr;
    QLabel* m_countLabel = nullptr;
    QLabel* m_logStatus = nullptr; // made when the log first has something to say

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    void Take();
    void ShowTransactions(uint64_t upTo);
    void UpdateTimer();
    void ApplyFilter();
    void OnClear();
    void OnCopy();
    [[nodiscard]] std::vector<uint64_t> SelectedSequences() const;
    void OnSave();
    void OnPause(bool paused);
    void UpdateAddressFilter();

    const Journal& m_journal;
    QSocketNotifier* m_recorded = nullptr; // the journal's wake descriptor; null when there is none
    int m_wakeFd = -1;
    QTimer m_batch;     // from the first record of a batch to its taking
    int m_ageTimer = 0; // ages on the Controllers page; without a wake descriptor, every refresh
    uint64_t m_consumed = 0;          // newest record counted in the tables and the trend
    std::bitset<100> m_seenAddresses; // for the address filter
    bool m_addressesChanged = false;
    int64_t m_publishedUs = 0;  // when the Controllers page was last brought up to date
    bool m_trendBehind = false; // records came while the Trend page was not in view
    std::thread m_copier;       // makes the text of a copy; joined before the next and at the end
};
