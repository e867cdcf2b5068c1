#include "csv_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "csv_row.h"

using namespace std::chrono_literals;

CsvLog::CsvLog(Journal& journal) : m_journal(journal) {}

CsvLog::~CsvLog() {
    if (m_thread.joinable()) {
        m_stopping = true;
        m_journal.Wake();
        m_thread.join();
    }
    if (m_fd >= 0)
        ::close(m_fd);
}

bool CsvLog::Open(const std::string& path, std::string* error) {
    // Any writable file will do (a pipe, /dev/stdout). Not blocking while opening, so that a
    // pipe without a reader is refused at once instead of holding up the start.
    m_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    struct stat info {};
    if (m_fd < 0 || ::fstat(m_fd, &info) != 0 || ::fcntl(m_fd, F_SETFL, O_APPEND) != 0) {
        const int code = errno;
        if (error != nullptr)
            *error = path + ": " + std::strerror(code);
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return false;
    }
    if (info.st_size == 0 && !WriteAll(std::string(kCsvHeader))) {
        if (error != nullptr)
            *error = path + ": " + LastError();
        return false;
    }
    m_thread = std::thread(&CsvLog::Run, this, m_journal.Newest() + 1);
    return true;
}

std::string CsvLog::LastError() const {
    const std::lock_guard lock(m_errorMutex);
    return m_lastError;
}

bool CsvLog::WriteAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const std::lock_guard lock(m_errorMutex);
            m_lastError = n < 0 ? std::strerror(errno) : "the file took no bytes";
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void CsvLog::Run(uint64_t next) {
    Transaction t;
    std::string row;
    row.reserve(512);
    for (;;) {
        // Read the flag before looking for records, so that whatever was recorded before the
        // stop is still written.
        const bool stopping = m_stopping.load();
        const uint64_t newest = m_journal.WaitNewer(next - 1, 500ms, &m_stopping);
        for (; next <= newest; ++next) {
            if (!m_journal.Read(next, t)) {
                // Overtaken by the ring: whatever it dropped is gone; carry on from its oldest.
                const uint64_t oldest = m_journal.Oldest();
                if (oldest > next) {
                    m_lost += oldest - next;
                    next = oldest - 1;
                }
                continue;
            }
            row.clear();
            AppendCsvRow(t, m_journal.Device(t.port), row);
            if (WriteAll(row))
                ++m_written;
            else
                ++m_lost;
        }
        if (stopping)
            return;
    }
}
