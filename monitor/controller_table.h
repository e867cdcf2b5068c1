// SPDX-License-Identifier: GPL-3.0-or-later
// The Controllers table: one row per address that ever answered, with its counts, its latest
// PV and SV and how old they are, and its answer times. Kept up to date from each record as the
// monitor takes it from the journal.
#pragma once

#include <QAbstractTableModel>

#include <array>
#include <vector>

#include "transaction.h"

struct ControllerStats {
    uint64_t requests = 0;
    uint64_t accepted = 0;
    uint64_t rejected = 0;
    uint64_t noAnswer = 0;
    bool answered = false;  // an accepted answer carried this address at least once
    bool hasPv = false, hasSv = false;
    Reading pv{}, sv{};
    int64_t pvTimeUs = 0, svTimeUs = 0;     // wall clock of the request they answered
    int64_t answerSumUs = 0;                // over accepted answers
    int64_t answerWorstUs = 0;
};

class ControllerTable : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        Address, Requests, Accepted, Rejected, NoAnswer, Ratio, LastPv, PvAge, LastSv, SvAge, MeanMs, WorstMs,
        ColumnCount
    };

    explicit ControllerTable(QObject* parent = nullptr);

    // Counts one transaction: the request against the address asked (or, when it named none,
    // the address that answered), the values against the address the answer carries.
    void Add(const Transaction& t);
    // Shows the counts added since the last call and moves the ages on to nowUs.
    void Publish(int64_t nowUs);
    void Clear();

    [[nodiscard]] const ControllerStats& Stats(int address) const { return m_stats[static_cast<size_t>(address)]; }
    [[nodiscard]] const std::vector<int>& Addresses() const { return m_rows; } // the rows, ascending

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

signals:
    void addressesChanged();

private:
    std::array<ControllerStats, 100> m_stats{};
    std::vector<int> m_rows;
    bool m_rowsChanged = false;
    int64_t m_nowUs = 0;
};
