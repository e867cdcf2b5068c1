// The bus monitor: a window beside the console that shows every transaction the console made,
// with its verdict and reason, a table of the controllers that answered, and a trend of their
// values. It reads the journal on a timer of its own while it is shown; the console never waits
// for it, and what was recorded while it was closed is taken when it opens again.
#pragma once

#include <QWidget>

#include <bitset>
#include <chrono>

#include "journal.h"

class QBasicTimer;
class QComboBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTableView;
class ControllerTable;
class TransactionModel;
class TrendView;

inline constexpr std::chrono::milliseconds kMonitorRefresh{200};

class BusMonitor : public QWidget {
    Q_OBJECT
public:
    explicit BusMonitor(const Journal& journal, QWidget* parent = nullptr);
    ~BusMonitor() override;

    // Takes what the journal recorded since the last look; the timer calls it while shown.
    void Refresh();
    // Writes the header and every row of the Transactions table, as filtered; false with the
    // reason in *error when the file cannot be written.
    bool SaveCsv(const QString& path, QString* error) const;
    // The selected rows of the Transactions table as CSV, header first; empty for no selection.
    [[nodiscard]] QString SelectedRowsCsv() const;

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
    QLabel* m_stcCount = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    void ApplyFilter();
    void OnClear();
    void OnCopy();
    void OnSave();
    void UpdateAddressFilter();
    void AppendCsv(const Transaction& t, std::string& out) const;

    const Journal& m_journal;
    int m_nTimerId = 0;
    uint64_t m_consumed = 0;          // newest record counted in the tables and the trend
    std::bitset<100> m_seenAddresses; // for the address filter
    bool m_bAddressesChanged = false;
};
