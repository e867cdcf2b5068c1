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
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QSocketNotifier>
#include <QTabWidget>
#include <QTableView>
#include <QTimerEvent>

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "controller_table.h"
#include "csv_row.h"
#include "glyph_text.h"
#include "transaction_model.h"
#include "transaction_view.h"
#include "trend_view.h"
#include "window_placement.h"

namespace {

// The size the monitor asks for; a smaller screen gets less (MonitorGeometry).
constexpr QSize kPreferredSize{1240, 620};

QTableView* Table(QTableView* view, QAbstractItemModel* model) {
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setWordWrap(false);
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

int64_t NowUs() {
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

} // namespace

// The count of rows: a text that changes with every row, drawn as it is. A label would first
// weigh each new text for markup, mnemonics and its size; this one has a fixed size, room for
// the longest count, so a new count repaints it alone, not the window's layout.
class CountText : public QWidget {
public:
    explicit CountText(QWidget* parent) : QWidget(parent) {
        // It fills its own background: the window's beneath it need not be painted first.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setFont(UnshapedFont(font()));
        setFixedSize(fontMetrics().horizontalAdvance(QStringLiteral("100000 shown of 100000 held")) + 8,
                     fontMetrics().height() + 4);
    }
    void SetText(const QString& text) {
        if (text == m_text)
            return;
        m_text = text;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QBrush background = palette().brush(backgroundRole());
        painter.fillRect(rect(), background);
        painter.setPen(palette().color(QPalette::WindowText));
        if (!m_glyphs.Draw(&painter, font(), rect(), Qt::AlignRight | Qt::AlignVCenter, m_text,
                           background.style() == Qt::SolidPattern ? background.color() : QColor()))
            painter.drawText(rect(), Qt::AlignRight | Qt::AlignVCenter, m_text);
    }

private:
    QString m_text;
    GlyphText m_glyphs;
};

BusMonitor::BusMonitor(Journal& journal, QWidget* parent) : QWidget(parent, Qt::Window), m_journal(journal) {
    setWindowTitle(QStringLiteral("Bus monitor"));
    setObjectName(QStringLiteral("BusMonitor"));

    m_cmbAddress = new QComboBox(this);
    m_cmbAddress->addItem(QStringLiteral("All"));
    m_cmbAddress->setMinimumContentsLength(3);
    m_cmbVerdict = new QComboBox(this);
    m_cmbVerdict->addItem(QStringLiteral("All"));
    for (const TransactionVerdict verdict : kVerdicts)
        m_cmbVerdict->addItem(QLatin1String(VerdictName(verdict)));
    m_btnPause = new QPushButton(QStringLiteral("Pause"), this);
    m_btnPause->setCheckable(true);
    m_btnClear = new QPushButton(QStringLiteral("Clear"), this);
    m_btnCopy = new QPushButton(QStringLiteral("Copy"), this);
    m_btnSave = new QPushButton(QStringLiteral("Save as CSV..."), this);
    m_stcCount = new CountText(this);

    m_transactions = new TransactionModel(journal, this);
    m_tblTransactions = Table(new TransactionView(this), m_transactions);
    m_tblTransactions->setObjectName(QStringLiteral("transactions"));
    SetWidths(m_tblTransactions, {"00:00:00.000", "COM1 /dev/pts/00", "Addr", "01WXS0 0300",
                                  "02 30 31 52 58 50 30 03 6A",
                                  "[06 02 30 31 52 44 50 30 2D 30 31 32 33 31 03 6C]", "00000", "-1234.5",
                                  "rejected: block check 5A, expected 62"});
    m_tblTransactions->setTextElideMode(Qt::ElideRight);
    m_tblTransactions->horizontalHeader()->setStretchLastSection(true);

    m_controllers = new ControllerTable(this);
    m_tblControllers = Table(new QTableView(this), m_controllers);
    m_tblControllers->setAlternatingRowColors(true); // the Transactions view alternates its own
    m_tblControllers->setObjectName(QStringLiteral("controllers"));
    m_tblControllers->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);

    m_trend = new TrendView(this);

    m_tabs = new QTabWidget(this);
    m_tabs->addTab(m_tblTransactions, QStringLiteral("Transactions"));
    m_tabs->addTab(m_tblControllers, QStringLiteral("Controllers"));
    m_tabs->addTab(m_trend, QStringLiteral("Trend"));

    auto* bar = new QHBoxLayout;
    bar->addWidget(new QLabel(QStringLiteral("Address"), this));
    bar->addWidget(m_cmbAddress);
    bar->addSpacing(8);
    bar->addWidget(new QLabel(QStringLiteral("Verdict"), this));
    bar->addWidget(m_cmbVerdict);
    bar->addSpacing(8);
    bar->addWidget(m_btnPause);
    bar->addWidget(m_btnClear);
    bar->addWidget(m_btnCopy);
    bar->addWidget(m_btnSave);
    bar->addStretch();
    bar->addWidget(m_stcCount);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(m_tabs, 1);
    // The window may be smaller than its bar of filters and buttons asks for: on a small screen
    // (or a large scale factor) it must still fit, and the bar is then cut on the right.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    resize(kPreferredSize);

    connect(m_cmbAddress, &QComboBox::activated, this, &BusMonitor::ApplyFilter);
    connect(m_cmbVerdict, &QComboBox::activated, this, &BusMonitor::ApplyFilter);
    connect(m_btnPause, &QPushButton::toggled, this, [this](bool paused) {
        m_transactions->SetPaused(paused);
        if (!paused)
            ShowTransactions();
    });
    m_nWakeFd = journal.WakeFd();
    if (m_nWakeFd >= 0) {
        m_recorded = new QSocketNotifier(m_nWakeFd, QSocketNotifier::Read, this);
        m_recorded->setEnabled(false);
        connect(m_recorded, &QSocketNotifier::activated, this, [this] {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(m_nWakeFd, &count, sizeof count);
            Refresh();
        });
    }
    connect(m_tabs, &QTabWidget::currentChanged, this, [this] {
        m_publishedUs = 0;
        Refresh();
        UpdateTimer();
    });
    connect(m_btnClear, &QPushButton::clicked, this, &BusMonitor::OnClear);
    connect(m_btnCopy, &QPushButton::clicked, this, &BusMonitor::OnCopy);
    connect(m_btnSave, &QPushButton::clicked, this, &BusMonitor::OnSave);
}

BusMonitor::~BusMonitor() = default;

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

void BusMonitor::Refresh() {
    const uint64_t newest = m_journal.Newest();
    const bool news = newest != m_consumed;
    if (news) {
        Transaction t;
        for (uint64_t s = std::max(m_consumed + 1, m_journal.Oldest()); s <= newest; ++s) {
            if (!m_journal.Read(s, t))
                continue;
            m_controllers->Add(t);
            m_trend->Add(t);
            for (const int a : {int(t.address), t.outcome == AnswerOutcome::Accepted ? t.reading.nAddress : -1}) {
                if (a >= 0 && a <= 99 && !m_seenAddresses.test(size_t(a))) {
                    m_seenAddresses.set(size_t(a));
                    m_bAddressesChanged = true;
                }
            }
        }
        m_consumed = newest;
        if (m_bAddressesChanged)
            UpdateAddressFilter();
        ShowTransactions();
    }

    // The pages not in view are brought up to date when they come into view: a hidden chart or
    // table would only be drawn for nothing. Ages move on once a second.
    const int64_t now = NowUs();
    QWidget* page = m_tabs->currentWidget();
    if (page == m_tblControllers && (news || now - m_publishedUs >= 1000000)) {
        m_controllers->Publish(now);
        m_publishedUs = now;
    }
    if (page == m_trend && (news || m_bTrendBehind)) {
        m_trend->Publish(now / 1000);
        m_bTrendBehind = false;
    } else if (news) {
        m_bTrendBehind = true;
    }
}

void BusMonitor::ShowTransactions() {
    // Follow the newest row while the view is at its end; leave it where the user scrolled to.
    QScrollBar* scroll = m_tblTransactions->verticalScrollBar();
    const bool atEnd = scroll->value() >= scroll->maximum();
    const int rowsBefore = m_transactions->rowCount();
    m_transactions->Refresh();
    if (atEnd && m_transactions->rowCount() != rowsBefore)
        m_tblTransactions->scrollToBottom();
    const uint64_t newest = m_journal.Newest();
    const uint64_t oldest = m_journal.Oldest();
    m_stcCount->SetText(QStringLiteral("%1 shown of %2 held")
                            .arg(m_transactions->rowCount())
                            .arg(newest >= oldest ? newest - oldest + 1 : 0));
}

void BusMonitor::UpdateAddressFilter() {
    // New addresses go in at their place among the others; the chosen item stays as it is, so the
    // box (which shows only that) is not drawn again each time an address is first seen.
    m_bAddressesChanged = false;
    int row = 1;
    for (int a = 0; a <= 99; ++a) {
        if (!m_seenAddresses.test(size_t(a)))
            continue;
        const QString text = QStringLiteral("%1").arg(a, 2, 10, QLatin1Char('0'));
        if (row >= m_cmbAddress->count() || m_cmbAddress->itemText(row) != text)
            m_cmbAddress->insertItem(row, text);
        ++row;
    }
}

void BusMonitor::ApplyFilter() {
    TransactionFilter filter;
    // Address 00 (a poll with nothing selected) is an address like any other here.
    filter.address = m_cmbAddress->currentIndex() > 0 ? m_cmbAddress->currentText().toInt() : -1;
    const int verdict = m_cmbVerdict->currentIndex() - 1; // after "All"
    if (verdict >= 0 && verdict < int(std::size(kVerdicts)))
        filter.verdict = kVerdicts[verdict];
    m_transactions->SetFilter(filter);
    m_tblTransactions->scrollToBottom();
    ShowTransactions();
}

void BusMonitor::OnClear() {
    m_transactions->Clear();
    m_controllers->Clear();
    m_trend->Clear();
    ShowTransactions();
}

void BusMonitor::AppendCsv(const Transaction& t, std::string& out) const {
    AppendCsvRow(t, m_journal.Device(t.port), out);
}

QString BusMonitor::SelectedRowsCsv() const {
    QModelIndexList rows = m_tblTransactions->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return {};
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    std::string text(kCsvHeader);
    Transaction t;
    for (const QModelIndex& row : rows)
        if (m_transactions->RecordAt(row.row(), t))
            AppendCsv(t, text);
    return QString::fromStdString(text);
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
            AppendCsv(t, text);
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
    if (m_stcLog == nullptr) {
        if (text.isEmpty())
            return;
        m_stcLog = new QLabel(this);
        m_stcLog->setObjectName(QStringLiteral("logStatus"));
        m_stcLog->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (auto* column = qobject_cast<QBoxLayout*>(layout()))
            column->addWidget(m_stcLog);
    }
    m_stcLog->setText(text);
    m_stcLog->setVisible(!text.isEmpty());
}

void BusMonitor::OnCopy() {
    const QString text = SelectedRowsCsv();
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

void BusMonitor::OnSave() {
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Save as CSV"),
        QStringLiteral("bus-%1.csv").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))),
        QStringLiteral("CSV files (*.csv);;All files (*)"));
    if (path.isEmpty())
        return;
    QString error;
    if (!SaveCsv(path, &error))
        QMessageBox::warning(this, QStringLiteral("Bus monitor"),
                             QStringLiteral("The log could not be saved to %1:\n%2").arg(path, error));
}

void BusMonitor::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_recorded != nullptr)
        m_recorded->setEnabled(true);
    Refresh();
    UpdateTimer();
}

void BusMonitor::UpdateTimer() {
    // Only the ages need a clock, and only on their page; without a wake descriptor the timer
    // also looks for new records.
    const bool wanted = isVisible() && (m_recorded == nullptr || m_tabs->currentWidget() == m_tblControllers);
    if (wanted && m_nTimerId == 0)
        m_nTimerId = startTimer(m_recorded != nullptr ? kAgeRefresh : kAgeRefresh / 5);
    else if (!wanted && m_nTimerId != 0) {
        killTimer(m_nTimerId);
        m_nTimerId = 0;
    }
}

void BusMonitor::hideEvent(QHideEvent* event) {
    // Closed, the monitor costs nothing; the journal keeps what comes meanwhile.
    if (!event->spontaneous()) {
        if (m_recorded != nullptr)
            m_recorded->setEnabled(false);
    }
    QWidget::hideEvent(event);
    UpdateTimer();
}

void BusMonitor::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_nTimerId)
        Refresh();
    else
        QWidget::timerEvent(event);
}
