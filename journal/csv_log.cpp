// SPDX-License-Identifier: GPL-3.0-or-later
#include "csv_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "csv_row.h"
#include "iso_time.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int64_t WallUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A refusal the file may get over (space freed, the file shrunk or moved away by the user).
std::string Refusal(int error) {
    switch (error) {
    case ENOSPC:
        return "disk full";
    case EDQUOT:
        return "disk quota reached";
    case EFBIG:
        return "file too large";
    default:
        return std::string("write error (") + std::strerror(error) + ")";
    }
}

// Errors after which the descriptor takes nothing more.
bool ForGood(int error) {
    return error == EPIPE || error == EBADF || error == EINVAL;
}

std::string RowsText(uint64_t rows) {
    return std::to_string(rows) + (rows == 1 ? " row" : " rows");
}

} // namespace

CsvLog::CsvLog(Journal& journal) : m_journal(journal) {}

CsvLog::~CsvLog() {
    Close();
    if (m_stopFd >= 0)
        ::close(m_stopFd);
}

void CsvLog::SetListener(Listener listener) {
    const std::lock_guard lock(m_listenerMutex);
    m_listener = std::move(listener);
}

void CsvLog::Tell(const std::string& notice) {
    const std::lock_guard lock(m_listenerMutex);
    if (m_listener)
        m_listener(notice);
}

bool CsvLog::OpenFile(std::string* error) {
    // Any writable file will do (a pipe, /dev/stdout). Not blocking, so that a pipe without a
    // reader is refused at once instead of holding up the start, and a reader that stops
    // reading never holds the writer in the kernel (a regular file ignores the flag).
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        const int code = errno;
        if (error != nullptr)
            *error = m_path + ": " + std::strerror(code);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    m_regular = S_ISREG(info.st_mode);
    m_device = info.st_dev;
    m_inode = info.st_ino;
    // Goes in with the first row, in the same write: a file that refuses it gets neither.
    m_headerDue = info.st_size == 0;
    return true;
}

bool CsvLog::Open(const std::string& path, std::string* error) {
    m_path = path;
    m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool opened = OpenFile(error);
    if (opened && m_headerDue) {
        opened = WriteRow(std::string(kCsvHeader)) == Written::Whole;
        m_headerDue = false;
        if (!opened && error != nullptr)
            *error = m_path + ": " + (m_failure.empty() ? "the header could not be written" : m_failure);
    }
    if (!opened) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_failure.clear();
        return false;
    }
    m_next = m_journal.Newest() + 1;
    m_started = true;
    m_thread = std::thread(&CsvLog::Run, this);
    return true;
}

uint64_t CsvLog::Close(std::chrono::milliseconds grace) {
    if (!m_closed) {
        m_closed = true;
        if (m_thread.joinable()) {
            m_deadlineNs = NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count();
            {
                const std::lock_guard lock(m_sleepMutex);
                m_stopping = true;
            }
            m_sleep.notify_all();
            if (m_stopFd >= 0) {
                const uint64_t one = 1;
                [[maybe_unused]] const ssize_t n = ::write(m_stopFd, &one, sizeof one);
            }
            m_journal.Wake();
            m_thread.join();
        }
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    return m_lost.load();
}

uint64_t CsvLog::RowsNotWritten() const {
    if (m_closed.load() || !m_started.load())
        return m_lost.load();
    const uint64_t next = m_next.load();
    const uint64_t newest = m_journal.Newest();
    return m_lost.load() + (newest >= next ? newest - next + 1 : 0);
}

std::string CsvLog::Status() const {
    std::string failure;
    {
        const std::lock_guard lock(m_statusMutex);
        failure = m_failure;
    }
    const uint64_t missing = RowsNotWritten();
    if (failure.empty())
        return m_lost.load() == 0 ? std::string() : "log: " + RowsText(m_lost.load()) + " not written";
    return "log: " + failure + ", " + RowsText(missing) + " not written";
}

bool CsvLog::PastDeadline() const {
    return m_stopping.load() && NowNs() >= m_deadlineNs.load();
}

bool CsvLog::SleepUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_sleepMutex);
    if (m_stopping.load()) {
        // Closing: one more try, if the grace leaves room for it.
        const auto left = std::chrono::nanoseconds(m_deadlineNs.load() - NowNs());
        if (left <= 0ns)
            return false;
        m_sleep.wait_for(lock, std::min<std::chrono::nanoseconds>(left, duration));
        return !PastDeadline();
    }
    m_sleep.wait_for(lock, duration, [this] { return m_stopping.load(); });
    return true;
}

CsvLog::Written CsvLog::WaitForRoom() {
    // The stop descriptor ends the wait when Close begins; from then on only the grace is left.
    bool stalled = false;
    for (;;) {
        int timeout = m_stopping.load() ? int(std::max<int64_t>(0, (m_deadlineNs.load() - NowNs()) / 1'000'000))
                                        : int(kCsvLogRetry.count());
        if (m_stopping.load() && timeout == 0)
            return Written::Stopped;
        pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, m_stopping.load() ? 1 : 2, timeout);
        if (ready < 0 && errno != EINTR)
            return Written::Broken;
        if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return Written::Broken; // the reader has gone
        if (ready > 0 && (fds[0].revents & POLLOUT) != 0) {
            if (stalled)
                Recovered();
            return Written::Whole;
        }
        if (ready == 0 && !m_stopping.load()) {
            // Said once; then only the count moves on, once a second.
            if (!stalled)
                Fail("the reader is not reading", false);
            else
                Tell({});
            stalled = true;
        }
    }
}

CsvLog::Written CsvLog::WriteRow(const std::string& row) {
    // Where the file ends before the row, to cut a part of it back off.
    off_t start = -1;
    if (m_regular) {
        struct stat info {};
        if (::fstat(m_fd, &info) == 0)
            start = info.st_size;
    }
    size_t done = 0;
    while (done < row.size()) {
        const ssize_t n = ::write(m_fd, row.data() + done, row.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        const int error = n < 0 ? errno : ENOSPC; // a file that takes no bytes has no room
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // Only a pipe or a device: a row up to the pipe's atomic size goes in whole or not at
            // all, so done stays 0 for every row of ours.
            const Written room = WaitForRoom();
            if (room != Written::Whole) {
                if (room == Written::Broken)
                    Fail("the reader has gone", true);
                return room;
            }
            continue;
        }
        if (m_regular && start >= 0 && done > 0) {
            while (::ftruncate(m_fd, start) != 0 && errno == EINTR) {
            }
        }
        if (ForGood(error)) {
            Fail(error == EPIPE ? "the reader has gone" : std::string("write error (") + std::strerror(error) + ")",
                 true);
            return Written::Broken;
        }
        Fail(Refusal(error), false);
        return Written::Refused;
    }
    return Written::Whole;
}

void CsvLog::Fail(const std::string& why, bool forGood) {
    const bool news = !m_failing || why != m_failure;
    m_failing = true;
    m_broken = m_broken || forGood;
    {
        const std::lock_guard lock(m_statusMutex);
        m_failure = why;
    }
    if (!news) {
        Tell({}); // only the count has moved
        return;
    }
    if (forGood)
        Tell("log: " + m_path + ": " + why + "; no more rows can be written");
    else if (why == "the reader is not reading")
        Tell("log: " + m_path + ": " + why + "; rows are kept meanwhile");
    else
        Tell("log: " + m_path + ": " + why + "; trying again every second, rows are kept meanwhile");
}

void CsvLog::Recovered() {
    if (!m_failing)
        return;
    m_failing = false;
    std::string was;
    {
        const std::lock_guard lock(m_statusMutex);
        was.swap(m_failure);
    }
    Tell("log: " + m_path + ": writing again after \"" + was + "\"");
}

bool CsvLog::FollowPath() {
    // A file deleted or replaced (rotated) under the path: the rows would go where nobody finds
    // them. A pipe or a device has nothing to follow.
    if (!m_regular)
        return true;
    struct stat now {};
    if (::stat(m_path.c_str(), &now) == 0 && uint64_t(now.st_dev) == m_device && uint64_t(now.st_ino) == m_inode)
        return true;
    const bool gone = errno == ENOENT;
    std::string error;
    if (!OpenFile(&error)) {
        Fail("cannot start a new file (" + error + ")", false);
        return false;
    }
    Tell("log: " + m_path + (gone ? " was deleted" : " was replaced") + "; a new file was started with its header");
    return true;
}

void CsvLog::AppendGapRow(uint64_t rows, std::string& out) const {
    // A row of the file's own shape, so that every line stays a row a spreadsheet reads.
    char when[ISO_TIME_SIZE];
    WriteIsoTime(WallUs(), when);
    out += when;
    out += ",,,,,,,not logged,";
    AppendCsvField(out, RowsText(rows) + " not written before this one: " + m_gapReason);
    out += ",,\r\n";
}

void CsvLog::Run() {
    Transaction t;
    std::string row;
    row.reserve(1024);
    uint64_t next = m_next.load();
    for (;;) {
        // Read the flag before looking for records, so that whatever was recorded before the
        // stop is still written. Asleep until a record comes or Close begins.
        const bool stopping = m_stopping.load();
        const uint64_t newest = stopping ? m_journal.Newest() : m_journal.WaitNewer(next - 1, 24h, &m_stopping);
        while (next <= newest && !m_broken) {
            if (!m_journal.Read(next, t)) {
                // Overtaken by the ring: whatever it dropped is gone; carry on from its oldest.
                const uint64_t oldest = m_journal.Oldest();
                if (oldest > next) {
                    m_lost += oldest - next;
                    m_gap += oldest - next;
                    if (m_gapReason.empty())
                        m_gapReason = m_failure.empty() ? "the log fell behind" : m_failure;
                    next = oldest;
                    m_next = next;
                }
                continue;
            }
            const bool onPath = FollowPath();
            row.clear();
            if (m_headerDue)
                row += kCsvHeader;
            if (m_gap != 0)
                AppendGapRow(m_gap, row);
            AppendCsvRow(t, m_journal.Device(t.port), row);
            const Written result = onPath ? WriteRow(row) : Written::Refused;
            if (result == Written::Whole) {
                m_headerDue = false;
                Recovered();
                if (m_gap != 0)
                    Tell("log: " + m_path + ": " + RowsText(m_gap) + " not written (" + m_gapReason +
                         "); the gap is stated in the file");
                m_gap = 0;
                m_gapReason.clear();
                ++m_written;
                m_next = ++next;
                continue;
            }
            if (result == Written::Refused && SleepUnlessStopped(kCsvLogRetry))
                continue; // the same row again
            break;
        }
        if (m_broken && !stopping) {
            // Nothing more goes in; count what comes until the end.
            std::unique_lock lock(m_sleepMutex);
            m_sleep.wait(lock, [this] { return m_stopping.load(); });
            continue;
        }
        if (stopping || PastDeadline()) {
            const uint64_t last = m_journal.Newest();
            if (last >= next)
                m_lost += last - next + 1;
            m_next = last + 1;
            return;
        }
    }
}
