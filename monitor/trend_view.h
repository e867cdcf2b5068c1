// SPDX-License-Identifier: GPL-3.0-or-later
// The Trend page: PV and SV of the controllers ticked in its list, over time, on a Qt Charts line
// chart that follows the clock over the chosen span (10 minutes at first). Dragging across the
// chart zooms into that time; while the window is paused the picture holds and readings go on
// being gathered. The picture saves as PNG or SVG.
#pragma once

#include <QList>
#include <QPointF>
#include <QWidget>

#include <array>
#include <cstdint>
#include <vector>

#include "transaction.h"

class QCategoryAxis;
class QChartView;
class QComboBox;
class QLineSeries;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QValueAxis;

class TrendView : public QWidget {
    Q_OBJECT
public:
    explicit TrendView(QWidget* parent = nullptr);

    // Keeps the value of an accepted answer, or a gap where a poll of PV or SV got none (no
    // answer, not sent, rejected); shown at the next Publish.
    void Add(const Transaction& t);
    // Brings the chart up to date with what was added, at wall-clock time nowMs.
    void Publish(qint64 nowMs);
    void Clear();
    // Paused, the picture stays as it is; Add goes on keeping values, shown once resumed.
    void SetPaused(bool paused);

    // Shows or hides the curves of one controller (1..99). The first controller to answer is
    // shown by itself; the user ticks others in the list.
    void ShowAddress(int address, bool shown = true);
    [[nodiscard]] std::vector<int> ShownAddresses() const;
    // The curves of a shown controller, the ones in the legend; null when it is not shown. A curve
    // with gaps goes on in further pieces, drawn alike and left out of the legend.
    [[nodiscard]] const QLineSeries* PvSeries(int address) const;
    [[nodiscard]] const QLineSeries* SvSeries(int address) const;
    // Every piece of a shown controller's PV or SV curve, the legend's first; pieces beyond what is
    // drawn are empty.
    [[nodiscard]] QList<const QLineSeries*> Pieces(int address, bool sv) const;
    [[nodiscard]] const QChartView* ChartView() const { return m_view; }
    [[nodiscard]] QCategoryAxis* TimeAxis() const { return m_timeAxis; }
    [[nodiscard]] const QValueAxis* ValueAxis() const { return m_valueAxis; }

    // Writes the chart as an SVG drawing when the path ends in ".svg", else as a PNG image; false
    // with the reason in *error when the file cannot be written.
    bool SaveImage(const QString& path, QString* error) const;

    QListWidget* m_addresses = nullptr;
    QComboBox* m_spanBox = nullptr;
    QPushButton* m_resetZoomButton = nullptr;
    QPushButton* m_saveImageButton = nullptr;

private:
    struct History {
        // x: milliseconds since the epoch; a y of NaN is a gap: a poll that got no value.
        QList<QPointF> pv, sv;
        qsizetype drawnPv = 0, drawnSv = 0; // how many of them, from the first, the picture shows
        QLineSeries* pvSeries = nullptr;    // while shown: the legend's pieces
        QLineSeries* svSeries = nullptr;
        QList<QLineSeries*> pvMore, svMore; // the pieces after gaps
    };

    // Loads a curve's pieces with its runs between gaps, thinned; SV as steps.
    void DrawCurve(const QList<QPointF>& points, qsizetype count, bool steps, QLineSeries* first,
                   QList<QLineSeries*>& more, double fromMs, double toMs, double columns);

    void AddGap(const Transaction& t);
    void UpdateAddressList();
    [[nodiscard]] int ValueTicks() const;
    void OnAddressTicked(QListWidgetItem* item);
    // Loads the shown series with the drawn points, thinned to what the plot's pixel columns can show.
    void DrawSeries();
    void FitAxes(qint64 nowMs);
    void LabelTimeAxis(double fromMs, double toMs);
    void OnRangeChanged();
    void OnSaveImage();
    [[nodiscard]] qint64 SpanMs() const;

    std::array<History, 100> m_history;
    bool m_addressesChanged = false;
    bool m_following = true; // false once the user zoomed, until Reset zoom
    bool m_settingRange = false;
    bool m_paused = false;
    qint64 m_lastNowMs = 0;
    QChartView* m_view = nullptr;
    QCategoryAxis* m_timeAxis = nullptr;
    QValueAxis* m_valueAxis = nullptr;
};
