// SPDX-License-Identifier: GPL-3.0-or-later
// A folder where files find no room beyond a few kilobytes, for tests of writers meeting a full
// disk: a tmpfs of its own when this process may mount one (root), or else a file size limit
// (RLIMIT_FSIZE) on this process, whose writes then fail with EFBIG instead of ENOSPC.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <string>

class SmallDisk {
public:
    enum class Kind { Tmpfs, SizeLimit };

    // About room bytes can still be written (rounded down to whole pages on a tmpfs).
    SmallDisk(Kind kind, size_t room);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Empty when ready, else why not (not root, mount refused).
    [[nodiscard]] const std::string& Refusal() const { return m_refusal; }
    [[nodiscard]] const std::string& Dir() const { return m_dir; }
    [[nodiscard]] std::string File(const char* name) const { return m_dir + "/" + name; }

    // Space comes back: the filler taking the tmpfs goes, or the size limit is lifted.
    void MakeRoom();

private:
    Kind m_kind;
    std::string m_dir;
    std::string m_refusal;
    bool m_mounted = false;
    bool m_limited = false;
    rlimit m_before{};
};
