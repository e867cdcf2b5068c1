// SPDX-License-Identifier: GPL-3.0-or-later
#include "trend_view.h"

#include <QBoxLayout>
#include <QBuffer>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QSvgGenerator>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Points kept per series; past it the older half goes (a day of polling one value every 2.4 s).
constexpr qsizetype kMostPoints = 40000;

struct Span {
    const char* text;
    qint64 ms; // 0: everything kept
};
constexpr Span kSpans[] = {{QT_TRANSLATE_NOOP("TrendView", "1 minute"), 60000},
                           {QT_TRANSLATE_NOOP("TrendView", "10 minutes"), 600000},
                           {QT_TRANSLATE_NOOP("TrendView", "1 hour"), 3600000},
                           {QT_TRANSLATE_NOOP("TrendView", "8 hours"), 28800000},
                           {QT_TRANSLATE_NOOP("TrendView", "everything"), 0}};
constexpr int kDefaultSpan = 1;

// Time ticks fall on round times of the clock: the smallest of these steps that leaves at most
// kMostTimeTicks of them across the axis.
constexpr qint64 kTimeSteps[] = {1000,    2000,    5000,     10000,    15000,    30000,     60000,
                                 120000,  300000,  600000,   900000,   1800000,  3600000,   7200000,
                                 10800000, 21600000, 43200000, 86400000, 172800000, 604800000};
constexpr int kMostTimeTicks = 8;
// A reading alone between gaps is drawn as a dot this wide.
constexpr qreal kDotSize = 7;

// One colour per controller shown, PV drawn solid and SV dashed in it.
constexpr QRgb kColours[] = {0x1B7A1B, 0xC02020, 0x1F5FBF, 0xB8860B, 0x7B2FA8, 0x008B8B, 0x5A5A5A, 0xD2691E};

QString AddressText(int address) {
    return QStringLiteral("%1").arg(address, 2, 10, QLatin1Char('0'));
}

// The smallest and largest value among points from startMs on, scanning back from the newest;
// gaps have none.
void Extend(const QList<QPointF>& points, double startMs, double& low, double& high) {
    for (qsizetype i = points.size() - 1; i >= 0 && points[i].x() >= startMs; --i) {
        if (std::isnan(points[i].y()))
            continue;
        low = std::min(low, points[i].y());
        high = std::max(high, points[i].y());
    }
}

// A set value changes at once: each change is drawn as a step, level up to the new value's time.
void Steps(const QList<QPointF>& points, QList<QPointF>& out) {
    out.clear();
    for (qsizetype i = 0; i < points.size(); ++i) {
        if (i > 0 && points[i].y() != points[i - 1].y())
            out.append(QPointF(points[i].x(), points[i - 1].y()));
        out.append(points[i]);
    }
}

// The points of points[from, count) that a line drawn across `columns` pixel columns from startMs to
// endMs needs, into out. A run of points in one column draws a vertical stroke from its lowest to
// its highest value, entered at its first point and left at its last: those four, in their order,
// draw the same pixels as the whole run, so a one-reading spike stays and the line ends at the
// newest value. A column of four points or fewer keeps them all, and so does a line of no more
// points than columns. Of the points before startMs only the last is kept, for the line coming in
// at the left edge.
void Thin(const QList<QPointF>& points, qsizetype from, qsizetype count, double startMs, double endMs,
          double columns, QList<QPointF>& out) {
    out.clear();
    qsizetype begin = count;
    while (begin > from && points[begin - 1].x() >= startMs)
        --begin;
    if (begin > from)
        out.append(points[begin - 1]);
    const double columnMs = (endMs - startMs) / columns;
    if (!(columnMs > 0) || double(count - begin) <= columns) {
        out.append(points.mid(begin, count - begin));
        return;
    }
    for (qsizetype first = begin; first < count;) {
        const double column = std::floor((points[first].x() - startMs) / columnMs);
        qsizetype last = first, lowest = first, highest = first;
        while (last + 1 < count && std::floor((points[last + 1].x() - startMs) / columnMs) == column) {
            ++last;
            if (points[last].y() < points[lowest].y())
                lowest = last;
            if (points[last].y() > points[highest].y())
                highest = last;
        }
        if (last - first < 4) {
            out.append(points.mid(first, last - first + 1));
        } else {
            qsizetype previous = -1;
            for (const qsizetype k : {first, std::min(lowest, highest), std::max(lowest, highest), last}) {
                if (k != previous)
                    out.append(points[k]);
                previous = k;
            }
        }
        first = last + 1;
    }
}

} // namespace

TrendView::TrendView(QWidget* parent) : QWidget(parent) {
    m_addresses = new QListWidget(this);
    m_addresses->setObjectName(QStringLiteral("trendAddresses"));
    m_addresses->setToolTip(tr("Tick the controllers whose PV and SV the chart shows"));
    m_addresses->setMaximumWidth(m_addresses->fontMetrics().horizontalAdvance(QStringLiteral("00000000")) + 40);
    m_spanBox = new QComboBox(this);
    for (const Span& span : kSpans)
        m_spanBox->addItem(tr(span.text));
    m_spanBox->setCurrentIndex(kDefaultSpan);
    m_resetZoomButton = new QPushButton(tr("Reset zoom"), this);
    m_saveImageButton = new QPushButton(tr("Save image..."), this);

    auto* chart = new QChart;
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->legend()->setAlignment(Qt::AlignTop);
    // Each legend entry drawn as its line: PV solid, SV dashed, in the controller's colour.
    chart->legend()->setMarkerShape(QLegend::MarkerShapeFromSeries);
    m_timeAxis = new QCategoryAxis(chart);
    m_timeAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    m_timeAxis->setTitleText(tr("Time"));
    m_valueAxis = new QValueAxis(chart);
    m_valueAxis->setLabelFormat(QStringLiteral("%g"));
    m_valueAxis->setTitleText(tr("Temperature (°C)"));
    chart->addAxis(m_timeAxis, Qt::AlignBottom);
    chart->addAxis(m_valueAxis, Qt::AlignLeft);
    m_view = new QChartView(chart, this);
    m_view->setRubberBand(QChartView::HorizontalRubberBand);
    m_view->setRenderHint(QPainter::Antialiasing, false);

    auto* controls = new QHBoxLayout;
    controls->addWidget(new QLabel(tr("Show the last"), this));
    controls->addWidget(m_spanBox);
    controls->addSpacing(12);
    controls->addWidget(m_resetZoomButton);
    controls->addWidget(m_saveImageButton);
    controls->addStretch();
    auto* side = new QVBoxLayout;
    side->addWidget(new QLabel(tr("Controllers"), this));
    side->addWidget(m_addresses, 1);
    auto* body = new QHBoxLayout;
    body->addLayout(side);
    body->addWidget(m_view, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(controls);
    layout->addLayout(body, 1);

    connect(m_addresses, &QListWidget::itemChanged, this, &TrendView::OnAddressTicked);
    connect(m_spanBox, &QComboBox::activated, this, [this] {
        m_following = true;
        FitAxes(m_lastNowMs);
    });
    connect(m_resetZoomButton, &QPushButton::clicked, this, [this] {
        m_following = true;
        FitAxes(m_lastNowMs);
    });
    connect(m_saveImageButton, &QPushButton::clicked, this, &TrendView::OnSaveImage);
    connect(m_timeAxis, &QValueAxis::rangeChanged, this, &TrendView::OnRangeChanged);
    // The points are thinned to the plot's columns, a wider plot taking more of them, and the axes
    // take as many labels as the plot has room for.
    // New labels change the plot's area again: that change is left alone.
    connect(chart, &QChart::plotAreaChanged, this, [this] {
        if (m_settingRange)
            return;
        m_settingRange = true;
        LabelTimeAxis(m_timeAxis->min(), m_timeAxis->max());
        if (const int ticks = ValueTicks(); ticks != m_valueAxis->tickCount()) {
            m_valueAxis->setTickCount(ticks);
            m_valueAxis->applyNiceNumbers();
        }
        m_settingRange = false;
        DrawSeries();
    });
    FitAxes(QDateTime::currentMSecsSinceEpoch());
}

void TrendView::Add(const Transaction& t) {
    if (t.outcome != AnswerOutcome::Accepted) {
        AddGap(t);
        return;
    }
    if (t.reading.nAddress < 1 || t.reading.nAddress > 99)
        return;
    History& h = m_history[static_cast<size_t>(t.reading.nAddress)];
    QList<QPointF>& points = t.reading.bSV ? h.sv : h.pv;
    if (h.pv.isEmpty() && h.sv.isEmpty())
        m_addressesChanged = true;
    points.append(QPointF(double(t.requestTimeUs / 1000), double(t.reading.fValue)));
    if (points.size() > kMostPoints) {
        points.remove(0, kMostPoints / 2);
        qsizetype& drawn = t.reading.bSV ? h.drawnSv : h.drawnPv;
        drawn = std::max<qsizetype>(0, drawn - kMostPoints / 2);
    }
}

void TrendView::AddGap(const Transaction& t) {
    // A poll of PV or SV that got no value (silence, a request not sent, an answer refused) breaks
    // that curve: no line is drawn across the time it did not show. An answer left unread says
    // nothing of the controller.
    if (t.kind != TransactionKind::Poll || t.address < 1 || t.address > 99 ||
        VerdictOf(t) == TransactionVerdict::NotRead)
        return;
    const bool sv = std::strcmp(t.item, "SV") == 0;
    if (!sv && std::strcmp(t.item, "PV") != 0)
        return;
    History& h = m_history[static_cast<size_t>(t.address)];
    QList<QPointF>& points = sv ? h.sv : h.pv;
    if (points.isEmpty() || std::isnan(points.last().y()))
        return;
    points.append(QPointF(double(t.requestTimeUs / 1000), std::numeric_limits<double>::quiet_NaN()));
}

void TrendView::UpdateAddressList() {
    // New addresses go in at their place; the ticks already given stay.
    m_addressesChanged = false;
    int row = 0;
    bool anyShown = false;
    for (int a = 1; a <= 99; ++a) {
        const History& h = m_history[static_cast<size_t>(a)];
        anyShown = anyShown || h.pvSeries != nullptr;
        if (h.pv.isEmpty() && h.sv.isEmpty())
            continue;
        if (row >= m_addresses->count() || m_addresses->item(row)->text() != AddressText(a)) {
            auto* item = new QListWidgetItem(AddressText(a));
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
            item->setCheckState(h.pvSeries != nullptr ? Qt::Checked : Qt::Unchecked);
            const QSignalBlocker quiet(m_addresses);
            m_addresses->insertItem(row, item);
        }
        ++row;
    }
    if (!anyShown && m_addresses->count() > 0)
        ShowAddress(m_addresses->item(0)->text().toInt());
}

void TrendView::Publish(qint64 nowMs) {
    m_lastNowMs = nowMs;
    if (m_addressesChanged)
        UpdateAddressList();
    if (m_paused)
        return;
    bool changed = false;
    for (History& h : m_history) {
        if (h.pvSeries != nullptr && (h.drawnPv != h.pv.size() || h.drawnSv != h.sv.size()))
            changed = true;
        h.drawnPv = h.pv.size();
        h.drawnSv = h.sv.size();
    }
    // With nothing new the picture stays as it is, unless the clock has moved the window on.
    if (m_following)
        FitAxes(nowMs);
    else if (changed)
        DrawSeries();
}

void TrendView::Clear() {
    for (int a = 1; a <= 99; ++a)
        ShowAddress(a, false);
    m_history = {};
    m_addresses->clear();
    m_following = true;
    FitAxes(m_lastNowMs);
}

void TrendView::SetPaused(bool paused) {
    m_paused = paused;
    if (!paused)
        Publish(m_lastNowMs);
}

void TrendView::ShowAddress(int address, bool shown) {
    if (address < 1 || address > 99)
        return;
    History& h = m_history[static_cast<size_t>(address)];
    QChart* chart = m_view->chart();
    if (shown == (h.pvSeries != nullptr))
        return;
    if (shown) {
        // Colours by order of showing: the first few controllers never share one.
        const size_t shownBefore = ShownAddresses().size();
        const auto colour = QColor::fromRgb(kColours[shownBefore % std::size(kColours)]);
        h.pvSeries = new QLineSeries(chart);
        h.pvSeries->setName(tr("%1 PV").arg(AddressText(address)));
        h.pvSeries->setPen(QPen(colour, 2));
        h.svSeries = new QLineSeries(chart);
        h.svSeries->setName(tr("%1 SV").arg(AddressText(address)));
        h.svSeries->setPen(QPen(colour, 1.5, Qt::DashLine));
        for (QLineSeries* series : {h.pvSeries, h.svSeries}) {
            chart->addSeries(series);
            series->setMarkerSize(kDotSize);
            series->attachAxis(m_timeAxis);
            series->attachAxis(m_valueAxis);
        }
        h.drawnPv = h.pv.size();
        h.drawnSv = h.sv.size();
    } else {
        QList<QLineSeries*> pieces = h.pvMore + h.svMore;
        pieces << h.pvSeries << h.svSeries;
        for (QLineSeries* series : pieces) {
            chart->removeSeries(series);
            delete series;
        }
        h.pvSeries = h.svSeries = nullptr;
        h.pvMore.clear();
        h.svMore.clear();
    }
    for (int row = 0; row < m_addresses->count(); ++row) {
        QListWidgetItem* item = m_addresses->item(row);
        if (item->text().toInt() == address && (item->checkState() == Qt::Checked) != shown) {
            const QSignalBlocker quiet(m_addresses);
            item->setCheckState(shown ? Qt::Checked : Qt::Unchecked);
        }
    }
    m_following = true;
    FitAxes(m_lastNowMs);
}

void TrendView::OnAddressTicked(QListWidgetItem* item) {
    ShowAddress(item->text().toInt(), item->checkState() == Qt::Checked);
}

std::vector<int> TrendView::ShownAddresses() const {
    std::vector<int> shown;
    for (int a = 1; a <= 99; ++a)
        if (m_history[static_cast<size_t>(a)].pvSeries != nullptr)
            shown.push_back(a);
    return shown;
}

const QLineSeries* TrendView::PvSeries(int address) const {
    return address >= 1 && address <= 99 ? m_history[static_cast<size_t>(address)].pvSeries : nullptr;
}

const QLineSeries* TrendView::SvSeries(int address) const {
    return address >= 1 && address <= 99 ? m_history[static_cast<size_t>(address)].svSeries : nullptr;
}

QList<const QLineSeries*> TrendView::Pieces(int address, bool sv) const {
    QList<const QLineSeries*> pieces;
    if (address < 1 || address > 99 || m_history[static_cast<size_t>(address)].pvSeries == nullptr)
        return pieces;
    const History& h = m_history[static_cast<size_t>(address)];
    pieces << (sv ? h.svSeries : h.pvSeries);
    for (const QLineSeries* piece : sv ? h.svMore : h.pvMore)
        pieces << piece;
    return pieces;
}

void TrendView::DrawCurve(const QList<QPointF>& points, qsizetype count, bool steps, QLineSeries* first,
                          QList<QLineSeries*>& more, double fromMs, double toMs, double columns) {
    QList<QPointF> thinned, stepped;
    qsizetype piece = 0;
    for (qsizetype begin = 0; begin < count;) {
        qsizetype end = begin;
        while (end < count && !std::isnan(points[end].y()))
            ++end;
        // A run wholly before the window or after it draws nothing there.
        if (end > begin && points[end - 1].x() >= fromMs && points[begin].x() <= toMs) {
            Thin(points, begin, end, fromMs, toMs, columns, thinned);
            if (steps)
                Steps(thinned, stepped);
            if (piece > 0 && piece > more.size()) {
                QChart* chart = m_view->chart();
                auto* added = new QLineSeries(chart);
                added->setName(first->name());
                added->setPen(first->pen());
                chart->addSeries(added);
                added->setMarkerSize(kDotSize);
                added->attachAxis(m_timeAxis);
                added->attachAxis(m_valueAxis);
                for (QLegendMarker* marker : chart->legend()->markers(added))
                    marker->setVisible(false);
                more.append(added);
            }
            QLineSeries* series = piece == 0 ? first : more[piece - 1];
            series->replace(steps ? stepped : thinned);
            // A reading alone between gaps has no line to show it: a dot does.
            series->setPointsVisible(series->count() == 1);
            ++piece;
        }
        begin = end + 1;
    }
    if (piece == 0)
        first->clear();
    for (qsizetype i = std::max<qsizetype>(0, piece - 1); i < more.size(); ++i)
        more[i]->clear();
}

void TrendView::DrawSeries() {
    // Drawing every point of a long history took longer than a user waits for a tab (a full ring
    // of 100,000 transactions: 100-300 ms); the plot has only so many columns of pixels to show.
    const double columns =
        std::max(64.0, m_view->chart()->plotArea().width() * std::max(1.0, m_view->devicePixelRatioF()));
    const double fromMs = m_timeAxis->min();
    const double toMs = m_timeAxis->max();
    for (History& h : m_history) {
        if (h.pvSeries == nullptr)
            continue;
        DrawCurve(h.pv, h.drawnPv, false, h.pvSeries, h.pvMore, fromMs, toMs, columns);
        DrawCurve(h.sv, h.drawnSv, true, h.svSeries, h.svMore, fromMs, toMs, columns);
    }
}

int TrendView::ValueTicks() const {
    // Labels at least two lines apart; a short plot gets fewer, none cut.
    const double height = m_view->chart()->plotArea().height();
    const int line = QFontMetrics(m_valueAxis->labelsFont()).height();
    return height > 0 ? std::clamp(int(height / (line * 2.5)), 2, 9) : 5;
}

qint64 TrendView::SpanMs() const {
    const int i = m_spanBox->currentIndex();
    return i >= 0 && i < int(std::size(kSpans)) ? kSpans[i].ms : kSpans[kDefaultSpan].ms;
}

void TrendView::FitAxes(qint64 nowMs) {
    if (!m_following)
        return;
    qint64 spanMs = SpanMs();
    if (spanMs == 0) {
        double first = double(nowMs);
        for (const History& h : m_history) {
            if (h.pvSeries == nullptr)
                continue;
            if (!h.pv.isEmpty())
                first = std::min(first, h.pv.first().x());
            if (!h.sv.isEmpty())
                first = std::min(first, h.sv.first().x());
        }
        spanMs = std::max<qint64>(60000, nowMs - qint64(first));
    }
    const double startMs = double(nowMs - spanMs);
    double low = std::numeric_limits<double>::max();
    double high = std::numeric_limits<double>::lowest();
    for (const History& h : m_history) {
        if (h.pvSeries == nullptr)
            continue;
        Extend(h.pv, startMs, low, high);
        Extend(h.sv, startMs, low, high);
    }
    if (low > high) {
        low = 0;
        high = 1;
    }
    // A margin of a tenth of the spread, and at least one unit, so that a flat line is not on the edge.
    const double margin = std::max((high - low) / 10.0, 1.0);
    m_settingRange = true;
    m_timeAxis->setRange(startMs, double(nowMs));
    LabelTimeAxis(startMs, double(nowMs));
    m_valueAxis->setRange(low - margin, high + margin);
    m_valueAxis->setTickCount(ValueTicks());
    m_valueAxis->applyNiceNumbers(); // ticks on round values: 5, 10, 20, ... not 17.3
    m_settingRange = false;
    DrawSeries();
}

void TrendView::LabelTimeAxis(double fromMs, double toMs) {
    const double span = std::max(1.0, toMs - fromMs);
    // No more labels than fit side by side with room between them, or the chart cuts them to "...".
    const QFontMetrics metrics(m_timeAxis->labelsFont());
    const int labelWidth = metrics.horizontalAdvance(span > 86400000.0 ? QStringLiteral("00-00 00:00")
                                                                         : QStringLiteral("00:00:00"));
    const double width = m_view->chart()->plotArea().width();
    const int most = width > 0 ? std::clamp(int(width / (labelWidth * 1.6)), 2, kMostTimeTicks) : kMostTimeTicks;
    qint64 step = kTimeSteps[std::size(kTimeSteps) - 1];
    for (const qint64 s : kTimeSteps) {
        if (span / double(s) <= most) {
            step = s;
            break;
        }
    }
    // Round in the local clock, which the labels show: "10:30", not 10:30 in another zone.
    const qint64 offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(qint64(fromMs)).offsetFromUtc()) * 1000;
    const QString format = span > 86400000.0 ? QStringLiteral("MM-dd HH:mm")
                           : step < 60000     ? QStringLiteral("HH:mm:ss")
                                              : QStringLiteral("HH:mm");
    for (const QString& label : m_timeAxis->categoriesLabels())
        m_timeAxis->remove(label);
    m_timeAxis->setStartValue(fromMs);
    qint64 tick = (qint64(std::ceil(fromMs)) + offsetMs + step - 1) / step * step - offsetMs;
    for (; double(tick) <= toMs; tick += step)
        m_timeAxis->append(QDateTime::fromMSecsSinceEpoch(tick).toString(format), double(tick));
}

void TrendView::OnRangeChanged() {
    if (m_settingRange)
        return;
    // A range set by anything but FitAxes is the user's zoom: stop following the clock, and put
    // the time ticks where the zoomed range has its round times.
    m_following = false;
    m_settingRange = true;
    LabelTimeAxis(m_timeAxis->min(), m_timeAxis->max());
    m_settingRange = false;
    DrawSeries(); // thinned afresh for the zoomed range: its detail comes back
}

bool TrendView::SaveImage(const QString& path, QString* error) const {
    QSaveFile file(path);
    bool drawn = false;
    if (file.open(QIODevice::WriteOnly)) {
        if (path.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive)) {
            QSvgGenerator svg;
            svg.setOutputDevice(&file);
            svg.setSize(m_view->size());
            svg.setViewBox(m_view->rect());
            svg.setTitle(tr("Bus monitor trend"));
            QPainter painter;
            drawn = painter.begin(&svg);
            if (drawn) {
                m_view->render(&painter);
                drawn = painter.end();
            }
        } else {
            drawn = m_view->grab().toImage().save(&file, "PNG");
        }
        if (drawn && file.commit())
            return true;
    }
    if (error != nullptr)
        *error = file.errorString().isEmpty() || file.error() == QFileDevice::NoError ? tr("the image could not be made")
                                                                                      : file.errorString();
    return false;
}

void TrendView::OnSaveImage() {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString filter;
    QString path = QFileDialog::getSaveFileName(this, tr("Save image"), QStringLiteral("trend-%1.png").arg(stamp),
                                                      tr("PNG image (*.png);;SVG drawing (*.svg)"), &filter);
    if (path.isEmpty())
        return;
    // A name typed without a suffix takes the kind of file chosen in the dialog.
    if (QFileInfo(path).suffix().isEmpty())
        path += filter.contains(QStringLiteral("*.svg")) ? QStringLiteral(".svg") : QStringLiteral(".png");
    QString error;
    if (!SaveImage(path, &error))
        QMessageBox::warning(this, tr("Bus monitor"), tr("The image could not be saved to %1:\n%2").arg(path, error));
}
