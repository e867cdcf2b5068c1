// The bus monitor: a window beside the console that shows every transaction the console made,
// with its verdict and reason, a table of the controllers that answered, and a trend of their
// values. While it is shown it takes each record as the journal signals it (on an eventfd the
// event loop watches, so an idle monitor costs no wake-ups); the console never waits for it, and
// what was recorded while it was closed is taken when it opens again.
#pragma once

#include <QWidget>

#include <bitset>
#include <chrono>

#include "journal.h"

class QSocketNotifier;
class QComboBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTableView;
class ControllerTable;
class CountText;
class TransactionModel;
class TrendView;

// How often the Controllers page moves its ages on while in view.
inline constexpr std::chrono::milliseconds kAgeRefresh{1000};

class BusMonitor : public QWidget {
    Q_OBJECT
public:
    explicit BusMonitor(Journal& journal, QWidget* parent = nullptr);
    ~BusMonitor() override;

    // Moves and sizes the monitor beside console (MonitorGeometry), on console's screen.
    void PlaceBeside(const QWidget& console);
    // Takes what the journal recorded since the last look; called whenever the journal records
    // while the monitor is shown.
    void Refresh();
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
    QTableView* m_tblTransactions = nullptr;
    QTableView* m_tblControllers = nullptr;
    QTabWidget* m_tabs = nullptr;
    QComboBox* m_cmbAddress = nullptr;
    QComboBox* m_cmbVerdict = nullptr;
    QPushButton* m_btnPause = nullptr;
    QPushButton* m_btnClear = nullptr;
    QPushButton* m_btnCopy = nullptr;
    QPushButton* m_btnSave = nullptr;
    CountText* m_stcCount = nullptr;
    QLabel* m_stcLog = nullptr; // made when the log first has something to say

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    void ShowTransactions();
    void UpdateTimer();
    void ApplyFilter();
    void OnClear();
    void OnCopy();
    void OnSave();
    void UpdateAddressFilter();
    void AppendCsv(const Transaction& t, std::string& out) const;

    const Journal& m_journal;
    QSocketNotifier* m_recorded = nullptr; // the journal's wake descriptor; null when there is none
    int m_nWakeFd = -1;
    int m_nTimerId = 0; // ages on the Controllers page; without a wake descriptor, every refresh
    uint64_t m_consumed = 0;          // newest record counted in the tables and the trend
    std::bitset<100> m_seenAddresses; // for the address filter
    bool m_bAddressesChanged = false;
    int64_t m_publishedUs = 0;  // when the Controllers page was last brought up to date
    bool m_bTrendBehind = false; // records came while the Trend page was not in view
};
