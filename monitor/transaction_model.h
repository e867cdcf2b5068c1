// SPDX-License-Identifier: GPL-3.0-or-later
// The Transactions table: a model over the journal's ring, one row per record that passes the
// filter, newest last. The model holds only sequence numbers; each cell is read from the ring
// when the view asks for it, so 100,000 rows cost 800 KB here and no widget per row.
#pragma once

#include <QAbstractTableModel>
#include <QByteArray>

#include <deque>
#include <optional>

#include "journal.h"

struct TransactionFilter {
    int address = -1;                       // -1: every address; else rows asked of or answered by it
    std::optional<TransactionVerdict> verdict;       // empty: every verdict
    [[nodiscard]] bool Passes(const Transaction& t) const;
};

// The judge's and the journal's words for a reason in the user's language (from the translation
// installed when made), over the one formatter that writes them in English to files and logs.
class ReasonText {
public:
    ReasonText();
    ReasonText(const ReasonText&) = delete;
    ReasonText& operator=(const ReasonText&) = delete;
    // The reason for t's verdict, e.g. "block check 5A, expected 62", without the verdict's name.
    [[nodiscard]] QString Of(const Transaction& t) const;

private:
    // Storage for the words the patterns point at.
    QByteArray m_text[REASON_PHRASE_COUNT + 3];
    ReasonWords m_reason{};
    DetailWords m_detail;
};

class TransactionModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Time, Port, Address, Item, Request, Answer, AnswerMs, Value, Verdict, Reason, ColumnCount };

    explicit TransactionModel(const Journal& journal, QObject* parent = nullptr);

    // Takes the records recorded since the last call up to sequence upTo (unless paused), as one
    // insertion of rows, and lets go of rows the ring has dropped.
    void Refresh(uint64_t upTo);
    void SetPaused(bool paused) { m_paused = paused; }
    [[nodiscard]] bool Paused() const { return m_paused; }
    // Forgets every row up to the newest record; later records appear as they come.
    void Clear();
    void SetFilter(const TransactionFilter& filter);
    [[nodiscard]] const TransactionFilter& Filter() const { return m_filter; }

    // The record of a row; false when the ring has dropped it since.
    bool RecordAt(int row, Transaction& out) const;
    [[nodiscard]] uint64_t SequenceAt(int row) const { return m_rows[static_cast<size_t>(row)]; }

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    void Rebuild();
    void DropGone();
    void Append(uint64_t first, uint64_t last);

    const Journal& m_journal;
    const ReasonText m_reasonText;
    std::deque<uint64_t> m_rows;
    uint64_t m_taken = 0;  // newest sequence looked at
    uint64_t m_floor = 1;  // rows start at this sequence after a clear
    bool m_paused = false;
    TransactionFilter m_filter;
    // One record copied out for the cells of one row; the view asks for a row's cells in turn.
    mutable Transaction m_cached;
    mutable uint64_t m_cachedSequence = 0;
};

// The bytes read, in hex, with the echo, the frame and what lies before and after it told apart:
// "echo[02 30 ...] 55 AA [06 02 ... 6C] FF".
[[nodiscard]] QString AnswerText(const Transaction& t);
// The verdict's name as the journal gives it (what a saved file says), in the user's language.
[[nodiscard]] QString VerdictLabel(TransactionVerdict verdict);
