// SPDX-License-Identifier: GPL-3.0-or-later
// The journal appended to a CSV file as it fills, one row per transaction, each row handed to the
// system with a write of its own as soon as it is recorded: a row once written survives a crash
// of the program. A thread of its own does the writing, so the console never waits on the file.
//
// Principles of operation:
// - The writer sleeps on the journal until a record comes: an idle log costs no wake-ups.
// - A row goes into the file whole or not at all: after a short write the file is cut back to
//   the end of the last whole row, so a later row is never glued to a cut one.
// - Rows the file cannot take yet stay in the journal's ring. A file that refuses (disk full,
//   file too large, I/O error) is tried again every second; a pipe whose reader stops reading is
//   waited on with the descriptor non-blocking. Rows the ring drops meanwhile are counted, and
//   when writing resumes a row of its own in the file states the gap.
// - A pipe whose reader has gone takes nothing more: every later row is counted as not written.
// - A log file deleted or replaced while running is noticed at the next row (the open file is no
//   longer the one at the path) and a new one is started at the path, with its header.
// - Close never waits longer than its grace, whatever the file does: what could not be written
//   by then is counted.
// - What happens is told to a listener (a sentence for the user) from the writer's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "journal.h"

struct stat;

inline constexpr std::chrono::milliseconds kCsvLogRetry{1000};     // a refusing file is tried again
inline constexpr std::chrono::milliseconds kCsvLogCloseGrace{1500}; // Close's longest wait

class CsvLog {
public:
    // notice: a sentence worth a line on stderr ("log: disk full (No space left on device);
    // retrying every second"), or empty when only the status changed. The listener runs on the
    // writer's thread and must not call back into the log's Close.
    using Listener = std::function<void(const std::string& notice)>;

    explicit CsvLog(Journal& journal);
    // Close with the default grace.
    ~CsvLog();
    CsvLog(const CsvLog&) = delete;
    CsvLog& operator=(const CsvLog&) = delete;

    // May be called at any time from any thread; null stops the telling. Once it returns, the
    // earlier listener is no longer running.
    void SetListener(Listener listener);

    // Opens path for appending (created if missing, the header written if it is empty) and
    // starts writing from the journal's next record on. False with the reason in *error (may be
    // null) when the file cannot be opened; call once.
    bool Open(const std::string& path, std::string* error);

    // Writes the rows recorded until now, for at most grace, then stops; the rows left are
    // counted in RowsLost. Returns RowsLost. Later calls only return it.
    uint64_t Close(std::chrono::milliseconds grace = kCsvLogCloseGrace);

    [[nodiscard]] uint64_t RowsWritten() const { return m_written.load(); }
    // Rows that will never be in the file: dropped by the ring before they could be written,
    // refused for good (the reader gone), or left when the log closed.
    [[nodiscard]] uint64_t RowsLost() const { return m_lost.load(); }
    // Rows recorded and not yet in the file, lost ones included; 0 while the log keeps up.
    [[nodiscard]] uint64_t RowsNotWritten() const;
    // Empty while every row goes in; else what the user should know, with the count
    // ("log: disk full, 20 rows not written").
    [[nodiscard]] std::string Status() const;

private:
    enum class Written { Whole, Refused, Broken, Stopped };

    void Run();
    Written WriteRow(const std::string& row);
    Written WaitForRoom();
    bool FollowPath();
    bool OpenFile(std::string* error);
    void Fail(const std::string& why, bool forGood);
    void Recovered();
    void Tell(const std::string& notice);
    void AppendGapRow(uint64_t rows, std::string& out) const;
    bool SleepUnlessStopped(std::chrono::milliseconds duration);
    [[nodiscard]] bool PastDeadline() const;

    Journal& m_journal;
    std::string m_path;
    int m_fd = -1;
    bool m_regular = false;
    bool m_headerDue = false; // a new, empty file: the header goes before the next row
    uint64_t m_device = 0; // of the open file, to tell it from a new one at the path
    uint64_t m_inode = 0;
    int m_stopFd = -1;     // readable once Close has begun: ends a wait for a pipe's reader
    std::atomic<uint64_t> m_next{1}; // the next record to write
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<int64_t> m_deadlineNs{0}; // steady clock; set once stopping
    std::mutex m_sleepMutex;
    std::condition_variable m_sleep;
    std::atomic<uint64_t> m_written{0};
    std::atomic<uint64_t> m_lost{0};
    uint64_t m_gap = 0;          // rows dropped since the last row written, for the gap row
    std::string m_gapReason;     // why they were dropped
    bool m_failing = false;      // the file refused the last row
    bool m_broken = false;       // the file takes nothing more
    mutable std::mutex m_statusMutex;
    std::string m_failure;       // what the status says while failing
    std::mutex m_listenerMutex;
    Listener m_listener;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_closed{false};
};
