// SPDX-License-Identifier: GPL-3.0-or-later
#include "small_disk.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

// Sets up a temporary folder with little room, either by capping this process's file size or by
// mounting a small tmpfs and filling most of it. The constructor records a failure as the refusal
// text instead of throwing, so the destructor still cleans up. Flags note which limit took effect,
// and MakeRoom and the destructor undo only that.
constexpr size_t kTmpfsSize = 64 * 1024;
constexpr size_t kPage = 4096;
const char* const kFiller = "filler";

} // namespace

SmallDisk::SmallDisk(Kind kind, size_t room) : m_kind(kind) {
    char pattern[] = "/tmp/small-disk-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        m_refusal = std::string("no temporary folder: ") + std::strerror(errno);
        return;
    }
    m_dir = pattern;
    if (kind == Kind::SizeLimit) {
        // Past the limit the system would end the process with SIGXFSZ; the writer is to see EFBIG.
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_before);
        rlimit limit = m_before;
        // Only the soft limit drops; the untouched hard limit lets MakeRoom raise it again without
        // privileges.
        limit.rlim_cur = room;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            m_refusal = std::string("setrlimit: ") + std::strerror(errno);
            return;
        }
        m_limited = true;
        return;
    }
    if (geteuid() != 0) {
        m_refusal = "a tmpfs needs root";
        return;
    }
    const std::string options = "size=" + std::to_string(kTmpfsSize);
    if (mount("tmpfs", m_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        m_refusal = std::string("mount: ") + std::strerror(errno);
        return;
    }
    m_mounted = true;
    // Whole pages only: room 10000 gives 55536 / 4096 = 13 pages, so 53248 bytes are filled and
    // 12288 stay free. The first test keeps the unsigned subtraction from wrapping.
    const size_t fill = room >= kTmpfsSize ? 0 : (kTmpfsSize - room) / kPage * kPage;
    const int fd = open(File(kFiller).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::vector<char> zeros(fill, 'f');
    if (fd < 0 || write(fd, zeros.data(), zeros.size()) != ssize_t(zeros.size()))
        m_refusal = "cannot fill the tmpfs";
    if (fd >= 0)
        close(fd);
}

SmallDisk::~SmallDisk() {
    MakeRoom();
    // Unmounting comes before the folder is removed, since a mount point cannot be deleted;
    // detaching works even with files still open.
    if (m_mounted)
        umount2(m_dir.c_str(), MNT_DETACH);
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

void SmallDisk::MakeRoom() {
    if (m_limited) {
        setrlimit(RLIMIT_FSIZE, &m_before);
        m_limited = false;
    }
    if (m_mounted)
        unlink(File(kFiller).c_str());
}
