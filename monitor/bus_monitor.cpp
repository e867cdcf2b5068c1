// SPDX-License-Identifier: GPL-3.0-or-later
#include "bus_monitor.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QTimerEvent>

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "controller_table.h"
#include "csv_row.h"
#include "transaction_model.h"
#include "trend_view.h"
#include "window_placement.h"

namespace {

// The size the monitor asks for; a smaller screen gets less (MonitorGeometry).
constexpr QSize kPreferredSize{1320, 620};

QTableView* Table(QTableView* view, QAbstractItemModel* model) {
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setWordWrap(false);
    view->setAlternatingRowColors(true);
    // Every row one line high, fixed: the view then never measures 100,000 rows.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
    view->verticalHeader()->hide();
    view->horizontalHeader()->setHighlightSections(false);
    return view;
}

// Column widths from sample texts, not from the contents: measuring 100,000 rows would take long.
void SetWidths(QTableView* view, std::initializer_list<const char*> samples) {
    const QFontMetrics metrics = view->fontMetrics();
    int column = 0;
    for (const char* sample : samples)
        view->setColumnWidth(column++, metrics.horizontalAdvance(QString::fromLatin1(sample)) + 16);
}

// The CSV of the records with these sequence numbers, header first; records the ring has dropped
// since they were chosen are left out.
std::string CsvOf(const Journal& journal, const std::vector<uint64_t>& sequences) {
    std::string text(kCsvHeader);
    text.reserve(sequences.size() * 160);
    Transaction t;
    for (const uint64_t sequence : sequences)
        if (journal.Read(sequence, t))
            AppendCsvRow(t, journal.Device(t.port), text);
    return text;
}

// A reason's start says which check failed and its end what was found: a narrow cell keeps both.
class ElideMiddleDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->textElideMode = Qt::ElideMiddle;
    }
};

int64_t NowUs() {
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

} // namespace

BusMonitor::BusMonitor(Journal& journal, QWidget* parent) : QWidget(parent, Qt::Window), m_journal(journal) {
    setWindowTitle(tr("Bus monitor"));
    setObjectName(QStringLiteral("BusMonitor"));

    m_addressFilter = new QComboBox(this);
    m_addressFilter->addItem(tr("All"));
    m_addressFilter->setMinimumContentsLength(3);
    m_verdictFilter = new QComboBox(this);
    m_verdictFilter->addItem(tr("All"));
    for (const TransactionVerdict verdict : kVerdicts)
        m_verdictFilter->addItem(VerdictLabel(verdict), int(verdict));
    m_pauseButton = new QPushButton(tr("Pause"), this);
    m_pauseButton->setCheckable(true);
    m_pauseButton->setToolTip(tr("Hold the Transactions table and the trend; recording goes on"));
    m_clearButton = new QPushButton(tr("Clear"), this);
    m_copyButton = new QPushButton(tr("Copy"), this);
    m_saveButton = new QPushButton(tr("Save as CSV..."), this);

    m_transactions = new TransactionModel(journal, this);
    m_transactionView = Table(new QTableView(this), m_transactions);
    m_transactionView->setObjectName(QStringLiteral("transactions"));
    // Wide enough for a poll's frame and a whole answer frame; the request's filler and longer
    // reads are cut at the end, and shown whole in the cell's tooltip, as is the port's device.
    SetWidths(m_transactionView, {"00:00:00.000", "COM8", "Addr", "01WXS0 0300", "02 30 31 52 58 50 30 03 6A 00",
                                  "[06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C]", "00000", "-1234.5"});
    // The verdict whole in a column of its own, in whatever language; the reason takes the rest.
    int verdictWidth = m_transactionView->fontMetrics().horizontalAdvance(
        m_transactions->headerData(TransactionModel::Verdict, Qt::Horizontal, Qt::DisplayRole).toString());
    for (const TransactionVerdict verdict : kVerdicts)
        verdictWidth = std::max(verdictWidth, m_transactionView->fontMetrics().horizontalAdvance(VerdictLabel(verdict)));
    m_transactionView->setColumnWidth(TransactionModel::Verdict, verdictWidth + 16);
    m_transactionView->setTextElideMode(Qt::ElideRight);
    m_transactionView->setItemDelegateForColumn(TransactionModel::Reason, new ElideMiddleDelegate(m_transactionView));
    m_transactionView->horizontalHeader()->setStretchLastSection(true);

    m_controllers = new ControllerTable(this);
    m_controllerView = Table(new QTableView(this), m_controllers);
    m_controllerView->setObjectName(QStringLiteral("controllers"));
    m_controllerView->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);

    m_trend = new TrendView(this);

    m_tabs = new QTabWidget(this);
    m_tabs->addTab(m_transactionView, tr("Transactions"));
    m_tabs->addTab(m_controllerView, tr("Controllers"));
    m_tabs->addTab(m_trend, tr("Trend"));

    m_countLabel = new QLabel(this);
    // A fixed size, with room for the longest count: a new count then repaints the label alone,
    // where a label that fits its text lays the window out again and repaints all of it.
    m_countLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_countLabel->setFixedSize(
        m_countLabel->fontMetrics().horizontalAdvance(tr("%1 shown of %2 held").arg(100000).arg(100000)) + 8,
        m_countLabel->fontMetrics().height() + 4);
    m_statusBar = new QStatusBar(this);
    m_statusBar->setSizeGripEnabled(false);
    m_statusBar->addPermanentWidget(m_countLabel);

    auto* bar = new QHBoxLayout;
    bar->addWidget(new QLabel(tr("Address"), this));
    bar->addWidget(m_addressFilter);
    bar->addSpacing(8);
    bar->addWidget(new QLabel(tr("Verdict"), this));
    bar->addWidget(m_verdictFilter);
    bar->addSpacing(8);
    bar->addWidget(m_pauseButton);
    bar->addWidget(m_clearButton);
    bar->addWidget(m_copyButton);
    bar->addWidget(m_saveButton);
    bar->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(m_tabs, 1);
    // The window may be smaller than its bar of filters and buttons asks for: on a small screen
    // (or a large scale factor) it must still fit, and the bar is then cut on the right.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    layout->addWidget(m_statusBar);
    resize(kPreferredSize);

    m_batch.setSingleShot(true);
    m_batch.setInterval(kBatchDelay);
    connect(&m_batch, &QTimer::timeout, this, &BusMonitor::Take);
    connect(m_addressFilter, &QComboBox::activated, this, &BusMonitor::ApplyFilter);
    connect(m_verdictFilter, &QComboBox::activated, this, &BusMonitor::ApplyFilter);
    connect(m_pauseButton, &QPushButton::toggled, this, &BusMonitor::OnPause);
    m_wakeFd = journal.WakeFd();
    if (m_wakeFd >= 0) {
        m_recorded = new QSocketNotifier(m_wakeFd, QSocketNotifier::Read, this);
        m_recorded->setEnabled(false);
        connect(m_recorded, &QSocketNotifier::activated, this, [this] {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
            if (!m_batch.isActive())
                m_batch.start(kBatchDelay);
        });
    }
    connect(m_tabs, &QTabWidget::currentChanged, this, [this] {
        m_publishedUs = 0;
        Take();
        UpdateTimer();
    });
    connect(m_clearButton, &QPushButton::clicked, this, &BusMonitor::OnClear);
    connect(m_copyButton, &QPushButton::clicked, this, &BusMonitor::OnCopy);
    connect(m_saveButton, &QPushButton::clicked, this, &BusMonitor::OnSave);
}

BusMonitor::~BusMonitor() {
    if (m_copier.joinable())
        m_copier.join();
}

void BusMonitor::PlaceBeside(const QWidget& console) {
    const QScreen* screen = console.screen();
    if (screen == nullptr)
        return;
    const QRect frame = console.frameGeometry();
    const QRect placed = MonitorGeometry(frame, screen->availableGeometry(), kPreferredSize,
                                         frame.size() - console.size());
    resize(placed.size());
    move(placed.topLeft());
}

void BusMonitor::Take() {
    if (!Refresh())
        m_batch.start(0); // a backlog: the next pass once the event loop has had its turn
}

bool BusMonitor::Refresh() {
    const uint64_t newest = m_journal.Newest();
    const uint64_t first = std::max(m_consumed + 1, m_journal.Oldest());
    const uint64_t upTo = std::max(m_consumed, std::min(newest, first - 1 + kRecordsPerPass));
    const bool news = upTo != m_consumed;
    if (news) {
        Transaction t;
        for (uint64_t s = first; s <= upTo; ++s) {
            if (!m_journal.Read(s, t))
                continue;
            m_controllers->Add(t);
            m_trend->Add(t);
            for (const int a : {int(t.address), t.outcome == AnswerOutcome::Accepted ? t.reading.nAddress : -1}) {
                if (a >= 0 && a <= 99 && !m_seenAddresses.test(size_t(a))) {
                    m_seenAddresses.set(size_t(a));
                    m_addressesChanged = true;
                }
            }
        }
        m_consumed = upTo;
        if (m_addressesChanged)
            UpdateAddressFilter();
        ShowTransactions(upTo);
    }

    // The pages not in view are brought up to date when they come into view: a hidden chart or
    // table would only be drawn for nothing. Ages move on once a second.
    const int64_t now = NowUs();
    QWidget* page = m_tabs->currentWidget();
    if (page == m_controllerView && (news || now - m_publishedUs >= 1000000)) {
        m_controllers->Publish(now);
        m_publishedUs = now;
    }
    if (page == m_trend && (news || m_trendBehind)) {
        m_trend->Publish(now / 1000);
        m_trendBehind = false;
    } else if (news) {
        m_trendBehind = true;
    }
    return upTo == newest;
}

void BusMonitor::ShowTransactions(uint64_t upTo) {
    // Follow the newest row while the view is at its end; leave it where the user scrolled to.
    QScrollBar* scroll = m_transactionView->verticalScrollBar();
    const bool atEnd = scroll->value() >= scroll->maximum();
    const int rowsBefore = m_transactions->rowCount();
    m_transactions->Refresh(upTo);
    if (atEnd && m_transactions->rowCount() != rowsBefore)
        m_transactionView->scrollToBottom();
    const uint64_t newest = m_journal.Newest();
    const uint64_t oldest = m_journal.Oldest();
    m_countLabel->setText(
        tr("%1 shown of %2 held").arg(m_transactions->rowCount()).arg(newest >= oldest ? newest - oldest + 1 : 0));
}

void BusMonitor::UpdateAddressFilter() {
    // New addresses go in at their place among the others; the chosen item stays as it is.
    m_addressesChanged = false;
    int row = 1;
    for (int a = 0; a <= 99; ++a) {
        if (!m_seenAddresses.test(size_t(a)))
            continue;
        const QString text = QStringLiteral("%1").arg(a, 2, 10, QLatin1Char('0'));
        if (row >= m_addressFilter->count() || m_addressFilter->itemText(row) != text)
            m_addressFilter->insertItem(row, text);
        ++row;
    }
}

void BusMonitor::ApplyFilter() {
    TransactionFilter filter;
    // Address 00 (a poll with nothing selected) is an address like any other here.
    filter.address = m_addressFilter->currentIndex() > 0 ? m_addressFilter->currentText().toInt() : -1;
    const QVariant verdict = m_verdictFilter->currentData();
    if (verdict.isValid())
        filter.verdict = static_cast<TransactionVerdict>(verdict.toInt());
    m_transactions->SetFilter(filter);
    m_transactionView->scrollToBottom();
    ShowTransactions(m_consumed);
}

void BusMonitor::OnPause(bool paused) {
    m_transactions->SetPaused(paused);
    m_trend->SetPaused(paused);
    if (!paused)
        ShowTransactions(m_consumed);
}

void BusMonitor::OnClear() {
    m_transactions->Clear();
    m_controllers->Clear();
    m_trend->Clear();
    ShowTransactions(m_consumed);
}

std::vector<uint64_t> BusMonitor::SelectedSequences() const {
    // The rows from the selection's ranges: asking the selection model for its rows one by one
    // weighs every row of a large selection cell by cell.
    std::vector<int> rows;
    for (const QItemSelectionRange& range : m_transactionView->selectionModel()->selection())
        for (int row = range.top(); row <= range.bottom(); ++row)
            rows.push_back(row);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::vector<uint64_t> sequences;
    sequences.reserve(rows.size());
    for (const int row : rows)
        if (row < m_transactions->rowCount())
            sequences.push_back(m_transactions->SequenceAt(row));
    return sequences;
}

QString BusMonitor::SelectedRowsCsv() const {
    const std::vector<uint64_t> sequences = SelectedSequences();
    return sequences.empty() ? QString() : QString::fromStdString(CsvOf(m_journal, sequences));
}

bool BusMonitor::SaveCsv(const QString& path, QString* error) const {
    // Whatever goes wrong, nothing is put in place of the file at path: the half-written copy is
    // thrown away and an earlier file there stays as it was.
    QSaveFile file(path);
    const auto fail = [&] {
        if (error != nullptr)
            *error = file.errorString();
        file.cancelWriting();
        return false;
    };
    // Unbuffered, so that each write reaches the file system here and its answer is seen: a disk
    // that takes only part of a block answers with the part, and the retry of the rest with why.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail();
    const auto put = [&file](const std::string& bytes) {
        for (qint64 done = 0, size = qint64(bytes.size()); done < size;) {
            const qint64 n = file.write(bytes.data() + done, size - done);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    };
    std::string text(kCsvHeader);
    Transaction t;
    for (int row = 0, n = m_transactions->rowCount(); row < n; ++row) {
        if (m_transactions->RecordAt(row, t))
            AppendCsvRow(t, m_journal.Device(t.port), text);
        if (text.size() > (1u << 20)) {
            if (!put(text))
                return fail();
            text.clear();
        }
    }
    if (!put(text) || !file.commit())
        return fail();
    return true;
}

void BusMonitor::SetLogStatus(const QString& text) {
    if (m_logStatus == nullptr) {
        if (text.isEmpty())
            return;
        m_logStatus = new QLabel(this);
        m_logStatus->setObjectName(QStringLiteral("logStatus"));
        m_logStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_statusBar->addWidget(m_logStatus, 1);
    }
    m_logStatus->setText(text);
    m_logStatus->setVisible(!text.isEmpty());
}

void BusMonitor::OnCopy() {
    std::vector<uint64_t> sequences = SelectedSequences();
    if (sequences.empty())
        return;
    // The text of a large selection takes longer to make than a user waits for a click (a
    // quarter of a second for 100,000 rows), so it is made beside the window, from the journal,
    // which any thread may read; the clipboard takes it on this thread once it is done.
    if (m_copier.joinable())
        m_copier.join();
    const int count = int(sequences.size());
    m_statusBar->showMessage(tr("Copying %n row(s)...", nullptr, count));
    m_copier = std::thread([this, count, sequences = std::move(sequences)] {
        QString text = QString::fromStdString(CsvOf(m_journal, sequences));
        QMetaObject::invokeMethod(
            this,
            [this, count, text = std::move(text)] {
                QApplication::clipboard()->setText(text);
                m_statusBar->showMessage(tr("%n row(s) copied", nullptr, count), 5000);
            },
            Qt::QueuedConnection);
    });
}

void BusMonitor::OnSave() {
    const QString path = QFileDialog::getSaveFileName(
        this, tr("Save as CSV"),
        QStringLiteral("bus-%1.csv").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))),
        tr("CSV files (*.csv);;All files (*)"));
    if (path.isEmpty())
        return;
    QString error;
    if (!SaveCsv(path, &error))
        QMessageBox::warning(this, tr("Bus monitor"), tr("The log could not be saved to %1:\n%2").arg(path, error));
}

void BusMonitor::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_recorded != nullptr)
        m_recorded->setEnabled(true);
    Take();
    UpdateTimer();
}

void BusMonitor::UpdateTimer() {
    // Only the ages need a clock, and only on their page; without a wake descriptor the timer
    // also looks for new records.
    const bool wanted = isVisible() && (m_recorded == nullptr || m_tabs->currentWidget() == m_controllerView);
    if (wanted && m_ageTimer == 0)
        m_ageTimer = startTimer(m_recorded != nullptr ? kAgeRefresh : kBatchDelay);
    else if (!wanted && m_ageTimer != 0) {
        killTimer(m_ageTimer);
        m_ageTimer = 0;
    }
}

void BusMonitor::hideEvent(QHideEvent* event) {
    // Closed or minimised, the monitor costs nothing; the journal keeps what comes meanwhile, and
    // the show event that brings the window back takes it.
    if (m_recorded != nullptr)
        m_recorded->setEnabled(false);
    m_batch.stop();
    QWidget::hideEvent(event);
    UpdateTimer();
}

void BusMonitor::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_ageTimer)
        Take();
    else
        QWidget::timerEvent(event);
}
