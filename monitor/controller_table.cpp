// SPDX-License-Identifier: GPL-3.0-or-later
#include "controller_table.h"

#include <algorithm>

namespace {

// Addresses run from 1 to 99 and index m_stats directly. Slot 0 exists in the array but never
// becomes a row, so 0 can stand for no address.
bool IsAddress(int address) {
    return address >= 1 && address <= 99;
}

QString ReadingText(const Reading& reading) {
    char text[READOUT_TEXT_SIZE];
    FormatReading(reading, text);
    return QString::fromLatin1(text).trimmed();
}

// Whole units, rounded down: 119 s stays "119 s", 120 s becomes "2 min", 7199 s is "119 min" and
// 7200 s is "2 h". A time later than nowUs, as after the wall clock is set back, shows as 0 s.
QString Age(int64_t nowUs, int64_t thenUs) {
    const int64_t seconds = std::max<int64_t>(0, (nowUs - thenUs) / 1000000);
    if (seconds < 120)
        return ControllerTable::tr("%1 s").arg(seconds);
    if (seconds < 7200)
        return ControllerTable::tr("%1 min").arg(seconds / 60);
    return ControllerTable::tr("%1 h").arg(seconds / 3600);
}

} // namespace

ControllerTable::ControllerTable(QObject* parent) : QAbstractTableModel(parent) {}

void ControllerTable::Add(const Transaction& t) {
    // A request that never reached the line asked no controller anything, and an answer the
    // console did not read (polling stopped first) is none of the controller's silence.
    const TransactionVerdict verdict = VerdictOf(t);
    if (verdict == TransactionVerdict::NotSent || verdict == TransactionVerdict::NotRead)
        return;
    const bool accepted = t.outcome == AnswerOutcome::Accepted;
    int asked = t.address;
    // Without a usable address in the request, only an accepted answer can tell whom to count.
    // Otherwise 0 fails the next check and the request is counted for nobody.
    if (!IsAddress(asked))
        asked = accepted ? t.reading.nAddress : 0;
    if (IsAddress(asked)) {
        ControllerStats& s = m_stats[static_cast<size_t>(asked)];
        ++s.requests;
        switch (t.outcome) {
        case AnswerOutcome::Accepted:
            ++s.accepted;
            s.answerSumUs += t.answerUs;
            s.answerWorstUs = std::max(s.answerWorstUs, t.answerUs);
            break;
        case AnswerOutcome::Rejected:
            ++s.rejected;
            break;
        case AnswerOutcome::NoAnswer:
            ++s.noAnswer;
            break;
        }
    }
    if (!accepted)
        return;
    // The address in the answer may differ from the one asked. If 5 is asked and 7 answers, the
    // request and its answer time count for 5, while the value and the row go to 7.
    ControllerStats& from = m_stats[static_cast<size_t>(t.reading.nAddress)];
    // Only a first answer alters the set of rows. The flag leaves the model's rows as they are
    // until Publish rebuilds them inside a reset.
    if (!from.answered) {
        from.answered = true;
        m_rowsChanged = true;
    }
    if (t.reading.bSV) {
        from.hasSv = true;
        from.sv = t.reading;
        from.svTimeUs = t.requestTimeUs;
    } else {
        from.hasPv = true;
        from.pv = t.reading;
        from.pvTimeUs = t.requestTimeUs;
    }
}

// A reset makes views drop their selection and current cell, so it is kept for a new address;
// otherwise only the cell texts are announced as changed.
void ControllerTable::Publish(int64_t nowUs) {
    m_nowUs = nowUs;
    if (m_rowsChanged) {
        m_rowsChanged = false;
        beginResetModel();
        m_rows.clear();
        // Scanning upwards keeps m_rows ascending, as Addresses() promises.
        for (int a = 1; a <= 99; ++a)
            if (m_stats[static_cast<size_t>(a)].answered)
                m_rows.push_back(a);
        endResetModel();
        // Sent after the reset has ended, so a receiver that reads Addresses() finds the new rows.
        emit addressesChanged();
        return;
    }
    if (!m_rows.empty())
        emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1), {Qt::DisplayRole});
}

void ControllerTable::Clear() {
    beginResetModel();
    m_stats = {};
    m_rows.clear();
    // A row still waiting for Publish goes too, since its counts have just been wiped.
    m_rowsChanged = false;
    endResetModel();
    emit addressesChanged();
}

int ControllerTable::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int ControllerTable::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

// Counts and values are read live from m_stats, but ages are measured from the last Publish. A
// record added since then can be newer than m_nowUs, and its age shows as 0 s.
QVariant ControllerTable::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    if (role == Qt::TextAlignmentRole)
        return index.column() == Address ? QVariant() : QVariant(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole)
        return {};
    const int address = m_rows[static_cast<size_t>(index.row())];
    const ControllerStats& s = m_stats[static_cast<size_t>(address)];
    switch (index.column()) {
    case Address:
        return QStringLiteral("%1").arg(address, 2, 10, QLatin1Char('0'));
    case Requests:
        return static_cast<qulonglong>(s.requests);
    case Accepted:
        return static_cast<qulonglong>(s.accepted);
    case Rejected:
        return static_cast<qulonglong>(s.rejected);
    case NoAnswer:
        return static_cast<qulonglong>(s.noAnswer);
    case Ratio:
        // A row can have no requests of its own when its address only answered for another, hence
        // the guard against dividing by zero. With 3 accepted of 8, this gives "37.5 %".
        return s.requests == 0 ? QString()
                               : QStringLiteral("%1 %").arg(100.0 * double(s.accepted) / double(s.requests), 0, 'f', 1);
    case LastPv:
        return s.hasPv ? ReadingText(s.pv) : QString();
    case PvAge:
        return s.hasPv ? Age(m_nowUs, s.pvTimeUs) : QString();
    case LastSv:
        return s.hasSv ? ReadingText(s.sv) : QString();
    case SvAge:
        return s.hasSv ? Age(m_nowUs, s.svTimeUs) : QString();
    case MeanMs:
        // Integer division drops fractions: 3 answers totalling 50000 us give 16666 us, shown as
        // 16.
        return s.accepted == 0 ? QVariant()
                               : QVariant(static_cast<qlonglong>(s.answerSumUs / int64_t(s.accepted) / 1000));
    case WorstMs:
        return s.accepted == 0 ? QVariant() : QVariant(static_cast<qlonglong>(s.answerWorstUs / 1000));
    default:
        return {};
    }
}

QVariant ControllerTable::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
        return {};
    // The order must follow enum Column, which indexes this array. The macro only marks the texts
    // for translation; tr() looks them up at each call, so the language in use then applies.
    static const char* const kHeaders[ColumnCount] = {
        QT_TR_NOOP("Addr"),   QT_TR_NOOP("Requests"), QT_TR_NOOP("Accepted"), QT_TR_NOOP("Rejected"),
        QT_TR_NOOP("No answer"), QT_TR_NOOP("Answered"), QT_TR_NOOP("PV"),   QT_TR_NOOP("PV age"),
        QT_TR_NOOP("SV"),     QT_TR_NOOP("SV age"),   QT_TR_NOOP("Mean ms"),  QT_TR_NOOP("Worst ms")};
    return section >= 0 && section < ColumnCount ? tr(kHeaders[section]) : QString();
}
