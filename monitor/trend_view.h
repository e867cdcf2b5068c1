// The Trend page: PV and SV of one controller over time, chosen by address, on a Qt Charts line
// chart that follows the clock over the chosen span (10 minutes at first). Dragging across the
// chart zooms into that time; Pause holds the picture while readings go on being gathered.
#pragma once

#include <QList>
#include <QPointF>
#include <QWidget>

#include <array>
#include <cstdint>

#include "transaction.h"

class QCheckBox;
class QComboBox;
class QDateTimeAxis;
class QLineSeries;
class QValueAxis;
class QChartView;
class QPushButton;

class TrendView : public QWidget {
    Q_OBJECT
public:
    explicit TrendView(QWidget* parent = nullptr);

    // Keeps the value of an accepted answer; shown at the next Publish.
    void Add(const Transaction& t);
    // Brings the chart up to date with what was added, at wall-clock time nowMs.
    void Publish(qint64 nowMs);
    void Clear();

    // The controller shown, 0 for none; shows it when it has readings or the list is empty.
    void ShowAddress(int address);
    [[nodiscard]] int ShownAddress() const { return m_address; }
    [[nodiscard]] const QLineSeries* PvSeries() const { return m_pv; }
    [[nodiscard]] const QLineSeries* SvSeries() const { return m_sv; }
    [[nodiscard]] const QChartView* ChartView() const { return m_view; }

    QComboBox* m_cmbAddress = nullptr;
    QComboBox* m_cmbSpan = nullptr;
    QCheckBox* m_chkPause = nullptr;
    QPushButton* m_btnResetZoom = nullptr;

private:
    struct History {
        QList<QPointF> pv, sv; // x: milliseconds since the epoch
        qsizetype shownPv = 0, shownSv = 0; // how many of them the series hold
    };

    void ReloadSeries();
    void FitAxes(qint64 nowMs);
    void OnRangeChangedByUser();
    [[nodiscard]] qint64 SpanMs() const;

    std::array<History, 100> m_history;
    int m_address = 0;
    bool m_bAddressesChanged = false;
    bool m_bFollowing = true; // false once the user zoomed, until Reset zoom
    bool m_bSettingRange = false;
    qint64 m_lastNowMs = 0;
    QChartView* m_view = nullptr;
    QLineSeries* m_pv = nullptr;
    QLineSeries* m_sv = nullptr;
    QDateTimeAxis* m_axisX = nullptr;
    QValueAxis* m_axisY = nullptr;
};
