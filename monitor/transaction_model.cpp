// SPDX-License-Identifier: GPL-3.0-or-later
#include "transaction_model.h"

#include <QBrush>
#include <QColor>
#include <QCoreApplication>
#include <QDateTime>

#include <cstring>

#include "csv_row.h"
#include "iso_time.h"

namespace {

QString Hex(const unsigned char* data, int count) {
    char text[HEX_TEXT_SIZE];
    FormatHexBytes(data, count, text);
    return QString::fromLatin1(text);
}

// The journal's verdict names, which it writes in English to its logs, marked for translation.
constexpr const char* kVerdictNames[] = {QT_TRANSLATE_NOOP("Verdict", "accepted"), QT_TRANSLATE_NOOP("Verdict", "rejected"),
                                         QT_TRANSLATE_NOOP("Verdict", "no answer"),
                                         QT_TRANSLATE_NOOP("Verdict", "not sent"),
                                         QT_TRANSLATE_NOOP("Verdict", "not read")};

} // namespace

// Matches by text, not by enum value, so the order of kVerdictNames does not matter, but a name
// spelled differently from the journal's falls through to the untranslated return.
QString VerdictLabel(TransactionVerdict verdict) {
    const char* name = VerdictName(verdict);
    for (const char* known : kVerdictNames)
        if (std::strcmp(known, name) == 0)
            return QCoreApplication::translate("Verdict", known);
    // A verdict not listed above yet reads as the journal names it.
    return QString::fromLatin1(name);
}

// Fills m_text with the translated words and points m_reason and m_detail into it. Slots 0 to
// REASON_PHRASE_COUNT - 1 hold the phrases, the last three the detail words; a further word needs
// a larger m_text.
ReasonText::ReasonText() {
    // The pointer returned stays good only while its slot is left alone, so each slot is written
    // once, here.
    const auto take = [this](int slot, const char* english) {
        m_text[slot] = QCoreApplication::translate("Reason", english).toUtf8();
        return m_text[slot].constData();
    };
    const ReasonWords& english = EnglishReasonWords();
    for (int i = 0; i < REASON_PHRASE_COUNT; ++i)
        m_reason.phrase[i] = take(i, english.phrase[i]);
    const EnglishDetail& detail = EnglishDetailWords();
    // This points at a sibling member, so a copied object would still refer to the one it was
    // copied from; hence the deleted copy operations.
    m_detail.reason = &m_reason;
    m_detail.echo = take(REASON_PHRASE_COUNT, detail.echo);
    m_detail.echoAnd = take(REASON_PHRASE_COUNT + 1, detail.echoAnd);
    m_detail.unread = take(REASON_PHRASE_COUNT + 2, detail.unread);
}

QString ReasonText::Of(const Transaction& t) const {
    char detail[DETAIL_TEXT_SIZE];
    const int length = FormatDetail(t, detail, m_detail);
    // A reason the port gave for a request not sent is the system's text, in its encoding: UTF-8.
    return QString::fromUtf8(detail, length);
}

bool TransactionFilter::Passes(const Transaction& t) const {
    if (verdict && *verdict != VerdictOf(t))
        return false;
    if (address < 0)
        return true;
    // With address 5, a request sent to 3 passes too if its accepted reading names 5. The
    // reading's address counts for accepted answers alone.
    return t.address == address || (t.outcome == AnswerOutcome::Accepted && t.reading.nAddress == address);
}

// Splits the answer at the echo's end, then at the frame's two ends, which count from after the
// echo. For 10 bytes with an echo of 4, a frameStart of 2 and a frameSpan of 3: four bytes in
// echo[...], two loose, three in brackets, and 6 - 5 = 1 loose at the end.
QString AnswerText(const Transaction& t) {
    QString text;
    const int echo = t.echoLength;
    if (echo > 0)
        text += QStringLiteral("echo[") + Hex(t.answer, echo) + QStringLiteral("]");
    const AnswerExplanation why = ExplainTransaction(t);
    const int rest = t.answerLength - echo;
    const unsigned char* bytes = t.answer + echo;
    auto add = [&text](const QString& part) {
        if (part.isEmpty())
            return;
        if (!text.isEmpty())
            text += QLatin1Char(' ');
        text += part;
    };
    // With no frame to mark, what follows the echo is shown in one piece.
    if (why.frameSpan == 0 || why.outcome == AnswerOutcome::NoAnswer) {
        add(Hex(bytes, rest));
        return text;
    }
    add(Hex(bytes, why.frameStart));
    add(QStringLiteral("[") + Hex(bytes + why.frameStart, why.frameSpan) + QStringLiteral("]"));
    const int after = why.frameStart + why.frameSpan;
    add(Hex(bytes + after, rest - after));
    return text;
}

TransactionModel::TransactionModel(const Journal& journal, QObject* parent)
    : QAbstractTableModel(parent), m_journal(journal) {}

// Dropped rows go even while paused. A pause leaves m_taken where it was, so the next unpaused
// call catches up on what the ring still holds: with m_taken at 100 and the oldest record at 151,
// it starts at 151.
void TransactionModel::Refresh(uint64_t upTo) {
    DropGone();
    upTo = std::min(upTo, m_journal.Newest());
    if (!m_paused && upTo > m_taken) {
        Append(std::max(m_taken + 1, std::max(m_floor, m_journal.Oldest())), upTo);
        m_taken = upTo;
    }
}

// Sequences in m_rows ascend, so the dropped ones are all at the front and the count stops at the
// first survivor.
void TransactionModel::DropGone() {
    const uint64_t oldest = m_journal.Oldest();
    size_t gone = 0;
    while (gone < m_rows.size() && m_rows[gone] < oldest)
        ++gone;
    if (gone == 0)
        return;
    beginRemoveRows({}, 0, static_cast<int>(gone) - 1);
    m_rows.erase(m_rows.begin(), m_rows.begin() + static_cast<std::ptrdiff_t>(gone));
    endRemoveRows();
}

// Passing records are gathered before the model changes, because beginInsertRows must be told the
// exact range first. A record that can no longer be read is skipped.
void TransactionModel::Append(uint64_t first, uint64_t last) {
    std::deque<uint64_t> passing;
    Transaction t;
    for (uint64_t s = first; s <= last; ++s) {
        if (m_journal.Read(s, t) && m_filter.Passes(t))
            passing.push_back(s);
    }
    // An empty insertion would announce a last row before its first.
    if (passing.empty())
        return;
    const int at = static_cast<int>(m_rows.size());
    beginInsertRows({}, at, at + static_cast<int>(passing.size()) - 1);
    m_rows.insert(m_rows.end(), passing.begin(), passing.end());
    endInsertRows();
}

// Announces an empty table, then adds the passing records as one insertion. It does not look at
// m_paused, so a new filter takes in records up to the newest even during a pause.
void TransactionModel::Rebuild() {
    beginResetModel();
    m_rows.clear();
    // Zero matches no row, as m_floor keeps sequences at 1 or above, so the next cell is read
    // afresh.
    m_cachedSequence = 0;
    endResetModel();
    // One before the first sequence wanted; m_floor is at least 1, so this cannot wrap below zero.
    m_taken = std::max(m_floor, m_journal.Oldest()) - 1;
    const uint64_t newest = m_journal.Newest();
    if (newest > m_taken) {
        Append(m_taken + 1, newest);
        m_taken = newest;
    }
}

// With the newest record at 500 the floor becomes 501 and Rebuild finds nothing to add. The floor
// outlasts later filter changes, so cleared rows stay away.
void TransactionModel::Clear() {
    m_floor = m_journal.Newest() + 1;
    Rebuild();
}

void TransactionModel::SetFilter(const TransactionFilter& filter) {
    m_filter = filter;
    Rebuild();
}

bool TransactionModel::RecordAt(int row, Transaction& out) const {
    if (row < 0 || row >= rowCount())
        return false;
    return m_journal.Read(m_rows[static_cast<size_t>(row)], out);
}

int TransactionModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int TransactionModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TransactionModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::ForegroundRole &&
        role != Qt::TextAlignmentRole)
        return {};
    const uint64_t sequence = m_rows[static_cast<size_t>(index.row())];
    // A record the ring has dropped gives empty cells until Refresh removes its row.
    if (sequence != m_cachedSequence) {
        if (!m_journal.Read(sequence, m_cached))
            return {};
        m_cachedSequence = sequence;
    }
    const Transaction& t = m_cached;
    if (role == Qt::ForegroundRole) {
        if (index.column() != Verdict)
            return {};
        switch (VerdictOf(t)) {
        case TransactionVerdict::Accepted:
            return QBrush(QColor(0x1B, 0x7A, 0x1B));
        case TransactionVerdict::Rejected:
            return QBrush(QColor(0xB0, 0x20, 0x20));
        case TransactionVerdict::NoAnswer:
            return QBrush(QColor(0x9A, 0x6A, 0x00));
        // No colour of their own: the delegate falls back to the palette's text colour.
        case TransactionVerdict::NotSent:
        case TransactionVerdict::NotRead:
            break;
        }
        return {};
    }
    if (role == Qt::TextAlignmentRole)
        return index.column() == AnswerMs || index.column() == Value ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                                                                     : QVariant();
    // The long texts are shown whole in their tooltip when the column is too narrow for them.
    if (role == Qt::ToolTipRole && index.column() != Port && index.column() != Request && index.column() != Answer &&
        index.column() != Reason)
        return {};
    switch (index.column()) {
    case Time: {
        char time[ISO_TIME_SIZE];
        if (WriteIsoTime(t.requestTimeUs, time) == 0)
            return QString();
        // The time of day; a copied or saved row has the date and the UTC offset too.
        return QString::fromLatin1(time + ISO_TIME_OF_DAY_AT, ISO_TIME_OF_DAY_LENGTH);
    }
    case Port:
        if (t.port == 0)
            return QString();
        // The console speaks on one port at a time: its device is in the tooltip, and the room
        // goes to the reason.
        if (role == Qt::ToolTipRole)
            return QStringLiteral("COM%1 %2").arg(t.port).arg(QString::fromStdString(m_journal.Device(t.port)));
        return QStringLiteral("COM%1").arg(t.port);
    case Address: {
        char address[4];
        FormatAddress(t, address);
        return QString::fromLatin1(address);
    }
    case Item:
        return QString::fromLatin1(t.item);
    case Request:
        return Hex(t.request, t.requestLength);
    case Answer:
        if (role == Qt::ToolTipRole)
            return AnswerText(t) + QLatin1Char('\n') +
                   tr("echo[...]: the request heard back; [...]: the frame decoded; "
                      "bytes outside it: noise or what followed");
        return AnswerText(t);
    case AnswerMs:
        // Rounds to the nearest millisecond: 1,499 us gives 1 and 1,500 gives 2. A negative time
        // leaves the cell empty.
        return t.answerUs < 0 ? QVariant() : QVariant(static_cast<qlonglong>((t.answerUs + 500) / 1000));
    case Verdict:
        return VerdictLabel(VerdictOf(t));
    case Reason:
        return m_reasonText.Of(t);
    case Value: {
        char value[READOUT_TEXT_SIZE];
        FormatValue(t, value);
        return QString::fromLatin1(value);
    }
    default:
        return {};
    }
}

QVariant TransactionModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Vertical)
        return {};
    // The order must follow the Column enum, which indexes this array. The names are only marked
    // here and translated on each call below.
    static const char* const kHeaders[ColumnCount] = {
        QT_TR_NOOP("Time"),   QT_TR_NOOP("Port"), QT_TR_NOOP("Addr"),  QT_TR_NOOP("Item"),   QT_TR_NOOP("Request"),
        QT_TR_NOOP("Answer"), QT_TR_NOOP("ms"),   QT_TR_NOOP("Value"), QT_TR_NOOP("Verdict"), QT_TR_NOOP("Reason")};
    return section >= 0 && section < ColumnCount ? tr(kHeaders[section]) : QString();
}
