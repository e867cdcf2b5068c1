// The Transactions table's view. Rows arrive at its end about once a second for as long as the
// console polls. A plain QTableView answers each new row by laying out and repainting its whole
// viewport, which costs more CPU than the polling itself; this view lets rows appended at the end
// cost what they change: the scroll range, and the strip where they come into view. Following
// the end, the view leaves room below its last row for the rows to come, so that most rows appear
// in place and the rows already drawn move (copied, not drawn again) once per quarter of the view.
#pragma once

#include <QTableView>

#include <vector>

class TransactionView : public QTableView {
    Q_OBJECT
public:
    explicit TransactionView(QWidget* parent = nullptr);
    void setModel(QAbstractItemModel* model) override;

protected:
    void doItemsLayout() override;
    void paintEvent(QPaintEvent* event) override;
    void updateGeometries() override;

private:
    void OnRowsInserted(const QModelIndex& parent, int first, int last);
    void NeedFullLayout() { m_bFullLayout = true; }

    struct Geometry {
        QSize viewport;
        int width = 0;   // of the columns
        int columns = 0;
        int length = 0;  // of the rows
        bool verticalBar = false;
        bool valid = false;
    };
    [[nodiscard]] Geometry GeometryNow() const;
    // The end of the vertical range for rows of `length` pixels in a view `page` pixels high.
    int RangeEnd(int length, int page);

    Geometry m_laidOut; // what the scroll area was last laid out for
    int m_nEnd = 0;     // the vertical range's end: past the last row, while it leaves room
    // What changed since the last layout: only rows appended from m_nFirstAppended on, or more.
    int m_nFirstAppended = -1;
    bool m_bFullLayout = true;
    std::vector<QMetaObject::Connection> m_connections;
};
