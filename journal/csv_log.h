// The journal appended to a CSV file as it fills, one row per transaction, each row handed to the
// system with a write of its own as soon as it is recorded: a row once written survives a crash
// of the program. A thread of its own does the writing, so the console never waits on the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "journal.h"

class CsvLog {
public:
    explicit CsvLog(Journal& journal);
    // Writes every row recorded until then, then stops.
    ~CsvLog();
    CsvLog(const CsvLog&) = delete;
    CsvLog& operator=(const CsvLog&) = delete;

    // Opens path for appending (created if missing, the header written if it is empty) and
    // starts writing from the journal's next record on. False with the reason in *error (may be
    // null) when the file cannot be opened; call once.
    bool Open(const std::string& path, std::string* error);

    [[nodiscard]] uint64_t RowsWritten() const { return m_written.load(); }
    // Records dropped by the ring before they could be written, and rows the file refused.
    [[nodiscard]] uint64_t RowsLost() const { return m_lost.load(); }
    [[nodiscard]] std::string LastError() const; // empty while every write succeeded

private:
    void Run(uint64_t next);
    bool WriteAll(const std::string& bytes);

    Journal& m_journal;
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint64_t> m_written{0};
    std::atomic<uint64_t> m_lost{0};
    mutable std::mutex m_errorMutex;
    std::string m_lastError;
};
