#include "trend_view.h"

#include <QBoxLayout>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QLabel>
#include <QLineSeries>
#include <QPushButton>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Points kept per series; past it the older half goes (a day of polling one value every 2.4 s).
constexpr qsizetype kMostPoints = 40000;

struct Span {
    const char* text;
    qint64 ms; // 0: everything kept
};
constexpr Span kSpans[] = {{"1 minute", 60000},  {"10 minutes", 600000}, {"1 hour", 3600000},
                           {"8 hours", 28800000}, {"everything", 0}};
constexpr int kDefaultSpan = 1;

// The smallest and largest value among points from startMs on, scanning back from the newest.
void Extend(const QList<QPointF>& points, double startMs, double& low, double& high) {
    for (qsizetype i = points.size() - 1; i >= 0 && points[i].x() >= startMs; --i) {
        low = std::min(low, points[i].y());
        high = std::max(high, points[i].y());
    }
}

} // namespace

TrendView::TrendView(QWidget* parent) : QWidget(parent) {
    m_cmbAddress = new QComboBox(this);
    m_cmbAddress->setObjectName(QStringLiteral("trendAddress"));
    m_cmbAddress->setMinimumContentsLength(3);
    m_cmbSpan = new QComboBox(this);
    for (const Span& span : kSpans)
        m_cmbSpan->addItem(QString::fromLatin1(span.text));
    m_cmbSpan->setCurrentIndex(kDefaultSpan);
    m_chkPause = new QCheckBox(QStringLiteral("Pause"), this);
    m_btnResetZoom = new QPushButton(QStringLiteral("Reset zoom"), this);

    auto* chart = new QChart;
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->legend()->setAlignment(Qt::AlignTop);
    m_pv = new QLineSeries(chart);
    m_pv->setName(QStringLiteral("PV"));
    m_pv->setPen(QPen(QColor(0x1B, 0x8A, 0x1B), 2));
    m_sv = new QLineSeries(chart);
    m_sv->setName(QStringLiteral("SV"));
    m_sv->setPen(QPen(QColor(0xC0, 0x20, 0x20), 2));
    chart->addSeries(m_pv);
    chart->addSeries(m_sv);
    m_axisX = new QDateTimeAxis(chart);
    m_axisX->setFormat(QStringLiteral("HH:mm:ss"));
    m_axisX->setTickCount(6);
    m_axisY = new QValueAxis(chart);
    m_axisY->setLabelFormat(QStringLiteral("%g"));
    chart->addAxis(m_axisX, Qt::AlignBottom);
    chart->addAxis(m_axisY, Qt::AlignLeft);
    for (QLineSeries* series : {m_pv, m_sv}) {
        series->attachAxis(m_axisX);
        series->attachAxis(m_axisY);
    }
    m_view = new QChartView(chart, this);
    m_view->setRubberBand(QChartView::HorizontalRubberBand);
    m_view->setRenderHint(QPainter::Antialiasing, false);

    auto* controls = new QHBoxLayout;
    controls->addWidget(new QLabel(QStringLiteral("Address"), this));
    controls->addWidget(m_cmbAddress);
    controls->addSpacing(12);
    controls->addWidget(new QLabel(QStringLiteral("Show the last"), this));
    controls->addWidget(m_cmbSpan);
    controls->addSpacing(12);
    controls->addWidget(m_chkPause);
    controls->addWidget(m_btnResetZoom);
    controls->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(controls);
    layout->addWidget(m_view, 1);

    connect(m_cmbAddress, &QComboBox::activated, this,
            [this] { ShowAddress(m_cmbAddress->currentText().toInt()); });
    connect(m_cmbSpan, &QComboBox::activated, this, [this] {
        m_bFollowing = true;
        FitAxes(m_lastNowMs);
    });
    connect(m_chkPause, &QCheckBox::toggled, this, [this](bool paused) {
        if (!paused)
            Publish(m_lastNowMs);
    });
    connect(m_btnResetZoom, &QPushButton::clicked, this, [this] {
        m_bFollowing = true;
        FitAxes(m_lastNowMs);
    });
    connect(m_axisX, &QDateTimeAxis::rangeChanged, this, &TrendView::OnRangeChangedByUser);
}

void TrendView::Add(const Transaction& t) {
    if (t.outcome != AnswerOutcome::Accepted || t.reading.nAddress < 1 || t.reading.nAddress > 99)
        return;
    History& h = m_history[static_cast<size_t>(t.reading.nAddress)];
    QList<QPointF>& points = t.reading.bSV ? h.sv : h.pv;
    if (h.pv.isEmpty() && h.sv.isEmpty())
        m_bAddressesChanged = true;
    const double x = double(t.requestTimeUs / 1000);
    points.append(QPointF(x, double(t.reading.fValue)));
    if (points.size() > kMostPoints) {
        points.remove(0, kMostPoints / 2);
        (t.reading.bSV ? h.shownSv : h.shownPv) = -1; // the series must be loaded afresh
    }
}

void TrendView::Publish(qint64 nowMs) {
    m_lastNowMs = nowMs;
    if (m_bAddressesChanged) {
        m_bAddressesChanged = false;
        const QString shown = m_cmbAddress->currentText();
        m_cmbAddress->clear();
        for (int a = 1; a <= 99; ++a) {
            const History& h = m_history[static_cast<size_t>(a)];
            if (!h.pv.isEmpty() || !h.sv.isEmpty())
                m_cmbAddress->addItem(QStringLiteral("%1").arg(a, 2, 10, QLatin1Char('0')));
        }
        m_cmbAddress->setCurrentText(shown);
        if (m_address == 0 && m_cmbAddress->count() > 0)
            ShowAddress(m_cmbAddress->itemText(0).toInt());
    }
    if (m_chkPause->isChecked() || m_address == 0)
        return;
    History& h = m_history[static_cast<size_t>(m_address)];
    if (h.shownPv < 0 || h.shownSv < 0) {
        ReloadSeries();
    } else if (h.shownPv < h.pv.size() || h.shownSv < h.sv.size()) {
        m_pv->append(h.pv.mid(h.shownPv));
        m_sv->append(h.sv.mid(h.shownSv));
        h.shownPv = h.pv.size();
        h.shownSv = h.sv.size();
    } else {
        return; // nothing new: the picture stays as it is
    }
    FitAxes(nowMs);
}

void TrendView::Clear() {
    m_history = {};
    m_address = 0;
    m_cmbAddress->clear();
    m_pv->clear();
    m_sv->clear();
    m_bFollowing = true;
}

void TrendView::ShowAddress(int address) {
    m_address = address >= 1 && address <= 99 ? address : 0;
    if (m_address != 0)
        m_cmbAddress->setCurrentText(QStringLiteral("%1").arg(m_address, 2, 10, QLatin1Char('0')));
    ReloadSeries();
    m_bFollowing = true;
    FitAxes(m_lastNowMs);
}

void TrendView::ReloadSeries() {
    if (m_address == 0) {
        m_pv->clear();
        m_sv->clear();
        return;
    }
    History& h = m_history[static_cast<size_t>(m_address)];
    m_pv->replace(h.pv);
    m_sv->replace(h.sv);
    h.shownPv = h.pv.size();
    h.shownSv = h.sv.size();
}

qint64 TrendView::SpanMs() const {
    const int i = m_cmbSpan->currentIndex();
    return i >= 0 && i < int(std::size(kSpans)) ? kSpans[i].ms : kSpans[kDefaultSpan].ms;
}

void TrendView::FitAxes(qint64 nowMs) {
    if (!m_bFollowing)
        return;
    const History* h = m_address != 0 ? &m_history[static_cast<size_t>(m_address)] : nullptr;
    qint64 spanMs = SpanMs();
    if (spanMs == 0) {
        double first = double(nowMs);
        if (h != nullptr && !h->pv.isEmpty())
            first = std::min(first, h->pv.first().x());
        if (h != nullptr && !h->sv.isEmpty())
            first = std::min(first, h->sv.first().x());
        spanMs = std::max<qint64>(60000, nowMs - qint64(first));
    }
    const double startMs = double(nowMs - spanMs);
    double low = std::numeric_limits<double>::max();
    double high = std::numeric_limits<double>::lowest();
    if (h != nullptr) {
        Extend(h->pv, startMs, low, high);
        Extend(h->sv, startMs, low, high);
    }
    if (low > high) {
        low = 0;
        high = 1;
    }
    // A margin of a tenth of the spread, and at least one unit, so that a flat line is not on the edge.
    const double margin = std::max((high - low) / 10.0, 1.0);
    m_bSettingRange = true;
    m_axisX->setRange(QDateTime::fromMSecsSinceEpoch(nowMs - spanMs), QDateTime::fromMSecsSinceEpoch(nowMs));
    m_axisY->setRange(std::floor(low - margin), std::ceil(high + margin));
    m_bSettingRange = false;
}

void TrendView::OnRangeChangedByUser() {
    // A range set by anything but FitAxes is the user's zoom: stop following the clock.
    if (!m_bSettingRange)
        m_bFollowing = false;
}
