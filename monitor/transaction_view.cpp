#include "transaction_view.h"

#include "plain_text_delegate.h"

#include <QHeaderView>
#include <QPaintEvent>
#include <QPainter>
#include <QSignalBlocker>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>

namespace {

// A scroll bar that repaints what a change of range or value changes, not the whole bar. The
// view's range grows with every row; a whole tall bar costs more to paint than the row itself,
// while the handle's ends move by a pixel or two, or not at all once the table is long.
class SparingScrollBar : public QScrollBar {
public:
    SparingScrollBar(Qt::Orientation orientation, QWidget* parent) : QScrollBar(orientation, parent) {
        // The bar covers all of its area; what lies beneath (the frames of the view and of the
        // tab page, drawn with paths) need not be drawn first whenever a part of it changes.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void sliderChange(SliderChange change) override {
        // A style whose bars come and go shows itself on every change.
        if (style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this) != 0 || !m_drawn.valid) {
            QScrollBar::sliderChange(change);
            m_drawn = LookNow();
            return;
        }
        // Changes come in bursts (a longer range, then the value at its new end, which leaves the
        // arrows as they were); what they change is weighed once, after the last of them.
        if (!m_bCheckPending) {
            m_bCheckPending = true;
            QMetaObject::invokeMethod(this, &SparingScrollBar::UpdateChanged, Qt::QueuedConnection);
        }
    }

    void paintEvent(QPaintEvent* event) override {
        if (!m_bCheckPending && event->region().contains(rect()))
            m_drawn = LookNow();
        QScrollBar::paintEvent(event);
    }

private:
    // Pixels either side of a handle's end that a style may shade.
    static constexpr int kEdge = 4;

    void UpdateChanged() {
        m_bCheckPending = false;
        const Look was = m_drawn;
        m_drawn = LookNow();
        if (!SameAcross(was, m_drawn)) {
            update();
            return;
        }
        QRegion changed;
        // An arrow looks disabled while the value sits at its end of the range.
        if (was.atMinimum != m_drawn.atMinimum)
            changed += SubControl(QStyle::SC_ScrollBarSubLine);
        if (was.atMaximum != m_drawn.atMaximum)
            changed += SubControl(QStyle::SC_ScrollBarAddLine);
        // Along the bar the handle and the groove each look the same everywhere but at the
        // handle's ends: those are what move.
        for (const auto& [from, to] : {std::pair{Start(was.slider), Start(m_drawn.slider)},
                                       std::pair{End(was.slider), End(m_drawn.slider)}}) {
            if (from != to)
                changed += Strip(std::min(from, to) - kEdge, std::max(from, to) + kEdge);
        }
        if (!changed.isEmpty())
            update(changed);
    }

    struct Look {
        QRect slider;
        bool atMinimum = false;
        bool atMaximum = false;
        bool valid = false;
    };

    QRect SubControl(QStyle::SubControl which) const {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return style()->subControlRect(QStyle::CC_ScrollBar, &option, which, this);
    }
    Look LookNow() const {
        return {SubControl(QStyle::SC_ScrollBarSlider), value() == minimum(), value() == maximum(), true};
    }
    bool SameAcross(const Look& a, const Look& b) const {
        return orientation() == Qt::Vertical ? a.slider.left() == b.slider.left() && a.slider.width() == b.slider.width()
                                             : a.slider.top() == b.slider.top() && a.slider.height() == b.slider.height();
    }
    int Start(const QRect& r) const { return orientation() == Qt::Vertical ? r.top() : r.left(); }
    int End(const QRect& r) const { return orientation() == Qt::Vertical ? r.bottom() : r.right(); }
    QRect Strip(int from, int to) const {
        return orientation() == Qt::Vertical ? QRect(0, from, width(), to - from + 1)
                                             : QRect(from, 0, to - from + 1, height());
    }

    Look m_drawn; // what the bar shows once the updates asked for are drawn
    bool m_bCheckPending = false;
};

} // namespace

TransactionView::TransactionView(QWidget* parent) : QTableView(parent) {
    // Per pixel, a move of the view moves what is drawn by exactly that many pixels, and what
    // comes into view is only the strip uncovered: the new rows, and the room below them.
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFont(UnshapedFont(font()));
    setItemDelegate(new PlainTextDelegate(this));
    setShowGrid(false);             // the delegate draws it,
    setAlternatingRowColors(false); // and the rows' alternate colours
    // Each cell fills its own background (the delegate), and paintEvent what lies outside the
    // cells; the viewport's own fill first, under every new row, would paint it twice.
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setVerticalScrollBar(new SparingScrollBar(Qt::Vertical, this));
    // Shown from the start: a bar that appears once the rows fill the view would narrow it then,
    // and every row in view would be laid out and drawn again, in the middle of polling.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBar(new SparingScrollBar(Qt::Horizontal, this));
}

void TransactionView::setModel(QAbstractItemModel* model) {
    for (const QMetaObject::Connection& c : m_connections)
        disconnect(c);
    m_connections.clear();
    QTableView::setModel(model);
    m_bFullLayout = true;
    if (model == nullptr)
        return;
    // Connected after the view's own handlers, so these run once the view has taken the change.
    m_connections.push_back(connect(model, &QAbstractItemModel::rowsInserted, this, &TransactionView::OnRowsInserted));
    m_connections.push_back(connect(model, &QAbstractItemModel::rowsRemoved, this, &TransactionView::NeedFullLayout));
    m_connections.push_back(connect(model, &QAbstractItemModel::rowsMoved, this, &TransactionView::NeedFullLayout));
    m_connections.push_back(connect(model, &QAbstractItemModel::columnsInserted, this, &TransactionView::NeedFullLayout));
    m_connections.push_back(connect(model, &QAbstractItemModel::columnsRemoved, this, &TransactionView::NeedFullLayout));
    m_connections.push_back(connect(model, &QAbstractItemModel::columnsMoved, this, &TransactionView::NeedFullLayout));
    m_connections.push_back(connect(model, &QAbstractItemModel::modelReset, this, &TransactionView::NeedFullLayout));
    m_connections.push_back(connect(model, &QAbstractItemModel::layoutChanged, this, &TransactionView::NeedFullLayout));
}

void TransactionView::OnRowsInserted(const QModelIndex& parent, int first, int last) {
    if (parent.isValid() || last != model()->rowCount() - 1) {
        m_bFullLayout = true;
        return;
    }
    if (m_nFirstAppended < 0 || first < m_nFirstAppended)
        m_nFirstAppended = first;
}

void TransactionView::doItemsLayout() {
    const int first = m_nFirstAppended;
    const bool full = m_bFullLayout || first < 0;
    m_nFirstAppended = -1;
    m_bFullLayout = false;
    if (full) {
        QTableView::doItemsLayout();
        return;
    }
    // Only rows appended: the rows above keep their place and their look (alternate colours go by
    // row number), so the scroll range and the appended rows are all there is to bring up to date.
    updateGeometries();
    const int last = model()->rowCount() - 1;
    const int top = rowViewportPosition(first);
    const int bottom = rowViewportPosition(last) + rowHeight(last);
    if (top < viewport()->height() && bottom > 0)
        viewport()->update(0, top, viewport()->width(), bottom - top);
}

void TransactionView::paintEvent(QPaintEvent* event) {
    // Outside the cells (below the last row, right of the last column) is the viewport's own
    // background, which the viewport no longer fills by itself.
    const QRect cells(0, -verticalHeader()->offset(), horizontalHeader()->length() - horizontalHeader()->offset(),
                      verticalHeader()->length());
    const QRegion outside = event->region() - cells;
    if (!outside.isEmpty()) {
        QPainter painter(viewport());
        const QBrush background = viewport()->palette().brush(viewport()->backgroundRole());
        for (const QRect& r : outside)
            painter.fillRect(r, background);
    }
    QTableView::paintEvent(event);
}

TransactionView::Geometry TransactionView::GeometryNow() const {
    return {viewport()->size(), horizontalHeader()->length(), horizontalHeader()->count(), verticalHeader()->length(),
            verticalScrollBar()->isVisibleTo(this), true};
}

void TransactionView::updateGeometries() {
    // A longer table changes the vertical range and nothing else. Laying the scroll area out again
    // for it would raise both scroll bars over each other, which repaints them whole, twice per
    // row; the range alone is set here, and the layout is left as it is while it stays right: the
    // same viewport and columns, and a vertical bar that was shown already or is still not needed.
    const Geometry now = GeometryNow();
    const Geometry& was = m_laidOut;
    const bool longerOnly = was.valid && now.viewport == was.viewport && now.width == was.width &&
                            now.columns == was.columns && now.length >= was.length &&
                            now.verticalBar == was.verticalBar &&
                            (now.verticalBar || now.length <= now.viewport.height());
    if (!longerOnly) {
        QTableView::updateGeometries();
        m_laidOut = GeometryNow();
        const int end = RangeEnd(m_laidOut.length, m_laidOut.viewport.height());
        if (end != verticalScrollBar()->maximum())
            verticalScrollBar()->setRange(0, end);
        return;
    }
    if (now.length != was.length) {
        // Nothing but the scroll area listens for the range, and only to lay itself out again.
        const QSignalBlocker quiet(verticalScrollBar());
        verticalScrollBar()->setRange(0, RangeEnd(now.length, now.viewport.height()));
    }
    m_laidOut.length = now.length;
}

int TransactionView::RangeEnd(int length, int page) {
    // A view that ends where its last row fills the bottom moves every row up for each row added
    // while it follows the end: a copy of the whole view, per row, that costs more than drawing
    // the row. Past the last row, this end leaves room for the rows of the next few seconds, a
    // quarter of the view: they then come into view where they belong, nothing moves, and the
    // view moves once, by a quarter, when that room is full. The room goes when the rows no
    // longer reach past the view, or leave more room than that (a filter, a taller window).
    const int rowsEnd = std::max(0, length - page);
    const int room = std::max(1, page / 4);
    if (rowsEnd == 0)
        m_nEnd = 0;
    else if (m_nEnd < rowsEnd)
        m_nEnd = rowsEnd + room;
    else if (m_nEnd > rowsEnd + room)
        m_nEnd = rowsEnd;
    return m_nEnd;
}
