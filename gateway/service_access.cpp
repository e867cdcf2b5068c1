// SPDX-License-Identifier: GPL-3.0-or-later
#include "service_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Explains in a sentence why a file or a serial device is out of reach, before or after the fact.
// ServiceCannotRead predicts from paths and permission bits what the service's user could read,
// and returns an empty string when it finds no obstacle. DeviceRefusal takes the error of an
// attempt that already failed and describes the current process, its groups and the device node.
// Both print owners and modes through the same small helpers.
constexpr const char* kServiceGroup = "dialout";

// An id without an entry in the group database is shown as its number, so a message can always be
// formed.
std::string GroupName(gid_t gid) {
    const group* g = getgrgid(gid);
    return g != nullptr ? g->gr_name : std::to_string(gid);
}

std::string UserName(uid_t uid) {
    const passwd* p = getpwuid(uid);
    return p != nullptr ? p->pw_name : std::to_string(uid);
}

// Gives, for example, "root:dialout 0660"; the mask keeps the permission bits with setuid, setgid
// and sticky, and drops the file type.
std::string Owners(const struct stat& node) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(node.st_mode & 07777));
    return UserName(node.st_uid) + ":" + GroupName(node.st_gid) + " " + mode;
}

bool StartsWith(const std::string& text, const char* start) {
    return text.compare(0, std::strlen(start), start) == 0;
}

// Whether the permission bits let a user who owns nothing, in group dialout, do what `bits`
// (an "other" mask: 4 read, 1 search) asks.
bool ServiceMay(const struct stat& node, mode_t bits) {
    if ((node.st_mode & bits) == bits)
        return true;
    // Shifting by three moves an "other" mask to the group's place: read, 4, becomes 040. A node
    // of group dialout with mode 0640 thus passes for reading, though its "other" bits are 0.
    const group* dialout = getgrnam(kServiceGroup);
    return dialout != nullptr && node.st_gid == dialout->gr_gid && (node.st_mode & (bits << 3)) == (bits << 3);
}

} // namespace

std::string ServiceCannotRead(const std::string& path) {
    if (StartsWith(path, "/run/credentials/"))
        return {};
    char resolved[PATH_MAX];
    // Symbolic links are resolved first, so a link in /etc that leads into /home is judged by
    // where it ends. The messages still name the path as given.
    if (realpath(path.c_str(), resolved) == nullptr)
        return path + " cannot be read: " + std::strerror(errno);
    const std::string real = resolved;
    for (const char* hidden : {"/home/", "/root/", "/run/user/"}) {
        // The added slash lets the folder itself match, while /homework does not match /home/.
        if (StartsWith(real + "/", hidden))
            return path + " is under " + std::string(hidden, std::strlen(hidden) - 1) +
                   ", which the service does not see (ProtectHome=yes): keep it under /etc/orvelseries";
    }
    for (const char* own : {"/tmp/", "/var/tmp/"}) {
        if (StartsWith(real + "/", own))
            return path + " is under " + std::string(own, std::strlen(own) - 1) +
                   ", of which the service has a private one (PrivateTmp=yes): keep it under /etc/orvelseries";
    }
    // Every folder on the way down must let the service through.
    for (size_t slash = real.find('/', 1); slash != std::string::npos; slash = real.find('/', slash + 1)) {
        // For /etc/a/key this visits /etc and /etc/a; the last component has no slash after it and
        // is checked for reading below.
        const std::string folder = real.substr(0, slash);
        struct stat node {};
        if (stat(folder.c_str(), &node) == 0 && !ServiceMay(node, S_IXOTH))
            return "the service's user cannot enter " + folder + " (" + Owners(node) + ") to read " + path +
                   ": chmod o+x " + folder;
    }
    struct stat node {};
    if (stat(real.c_str(), &node) != 0)
        return path + " cannot be read: " + std::strerror(errno);
    if (!ServiceMay(node, S_IROTH))
        return path + " is " + Owners(node) + ": the service's dynamic user, owner of no file and in group " +
               kServiceGroup + ", cannot read it; make it root:root 0644, or hand a secret over with LoadCredential= "
               "(orvel-gateway.conf(5))";
    return {};
}

std::string DeviceRefusal(const std::string& path, int error) {
    std::string who = "user " + UserName(geteuid()) + " (uid " + std::to_string(geteuid()) + ", groups";
    // The first call only asks for the number of groups. The extra element keeps the size above
    // zero, since a size of zero would make the second call a mere count again; the resize then
    // trims to what was filled in.
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)) + 1);
    groups.resize(static_cast<size_t>(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    // POSIX leaves open whether getgroups reports the effective group, so it is put first
    // explicitly and may appear twice.
    groups.insert(groups.begin(), getegid());
    for (size_t i = 0; i < groups.size(); ++i)
        who += (i == 0 ? " " : ", ") + GroupName(groups[i]);
    who += ")";
    struct stat node {};
    const bool known = stat(path.c_str(), &node) == 0;
    // EPERM is told apart from other errors because ownership and mode are not what the advice
    // must address then; the device numbers are added only if the node could be examined.
    if (error == EPERM) {
        std::string device;
        if (known && S_ISCHR(node.st_mode))
            device = " (character device " + std::to_string(major(node.st_rdev)) + ":" +
                     std::to_string(minor(node.st_rdev)) + ")";
        return "Operation not permitted on " + path + device + " for " + who +
               ": the service's device list (DeviceAllow=) does not admit its kind; add its group in a drop-in, "
               "see orvel-gateway.conf(5)";
    }
    std::string text = "Permission denied on " + path + " for " + who;
    if (!known)
        return text;
    text += ": the device is " + Owners(node);
    bool inGroup = false;
    for (const gid_t g : groups)
        inGroup = inGroup || g == node.st_gid;
    if (!inGroup)
        return text + ", a group this user is not in; give it to group " + kServiceGroup +
               " with mode 0660, as udev does for serial adapters";
    return text + ", which does not let its group read and write it; give it mode 0660";
}
