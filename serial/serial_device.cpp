// SPDX-License-Identifier: GPL-3.0-or-later
#include "serial_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "device_identity.h"
#include "exact_speed.h"
#include "line_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// A Write may take twice the block's time on the wire plus this much before it gives up: room
// for a driver that starts late (a USB adapter sends in 1 ms frames) without letting a wedged
// line hold the caller for more than a fraction of a poll period.
constexpr long long kWriteMarginNs = 100'000'000;
// The shortest wait between two looks at the driver's output queue.
constexpr long long kDrainPollNs = 100'000;

long long NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Whole milliseconds up to the deadline, rounded up so that a wait never ends just short of it.
int MillisecondsLeft(long long deadlineNs) {
    const long long left = deadlineNs - NowNs();
    if (left <= 0)
        return 0;
    return static_cast<int>(std::min<long long>((left + 999'999) / 1'000'000, 60'000));
}

// What a descriptor reports once its device has gone: a USB adapter pulled (EIO on reads and
// writes, ENXIO or ENODEV on some drivers), the master of a pseudo-terminal closed (EIO).
bool IsGoneError(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

int SetAttrRetrying(int fd, const termios& tio) {
    while (tcsetattr(fd, TCSANOW, &tio) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

// The exclusive mark stays on a terminal that lives on after this close (the slave of a
// pseudo-terminal lives as long as its master), and would turn away the next ordinary user's
// open, this program's own reopen included. The lock goes with the descriptor. close() is never
// retried: the descriptor is gone whatever it reports.
void ReleaseDevice(int fd) {
    ioctl(fd, TIOCNXCL);
    close(fd);
}

std::string OpenErrorText(int error, const std::string& path) {
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return "No such device: " + path + ".";
    case EACCES:
    case EPERM:
        return "Permission denied on " + path +
               ". Add your user to the 'dialout' group (sudo adduser $USER dialout) and log in again.";
    case EBUSY:
    case EWOULDBLOCK:
        return path + " is busy: another program holds it.";
    case ENOTTY:
        return path + " is not a serial port.";
    default:
        return "Cannot open " + path + ": " + std::strerror(error) + ".";
    }
}

// Why a path that opens is still no serial port, from what stat tells of it; empty for a
// character device, which the terminal calls then judge.
std::string NotSerialKind(const struct stat& st, const std::string& path) {
    if (S_ISCHR(st.st_mode))
        return {};
    const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                       : S_ISREG(st.st_mode)  ? "a regular file"
                       : S_ISDIR(st.st_mode)  ? "a directory"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                                              : "no device";
    return path + " is " + kind + ", not a serial port.";
}

// The session whose controlling terminal the device is (a shell's, a terminal emulator's), 0 when
// none. TIOCGSID answers only on the caller's own controlling terminal, so every other session is
// found by the terminal each process names as its own in /proc (field 7 of stat, the device
// number in the kernel's encoding).
pid_t SessionOfTerminal(int fd, dev_t device) {
    if (pid_t session = 0; ioctl(fd, TIOCGSID, &session) == 0)
        return session;
    const unsigned long wanted =
        (minor(device) & 0xFFu) | (major(device) << 8) | ((minor(device) & ~0xFFu) << 12);
    DIR* processes = opendir("/proc");
    if (processes == nullptr)
        return 0;
    pid_t found = 0;
    char text[512];
    while (const dirent* entry = readdir(processes)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        const std::string path = std::string(entry->d_name) + "/stat";
        const int stat = openat(dirfd(processes), path.c_str(), O_RDONLY | O_CLOEXEC);
        if (stat < 0)
            continue;
        const ssize_t n = read(stat, text, sizeof text - 1);
        close(stat);
        if (n <= 0)
            continue;
        text[n] = '\0';
        // The command name may hold spaces and parentheses: the fields start after the last ')'.
        const char* fields = std::strrchr(text, ')');
        int session = 0;
        unsigned long terminal = 0;
        if (fields != nullptr && std::sscanf(fields + 1, " %*c %*d %*d %d %lu", &session, &terminal) == 2 &&
            terminal == wanted && session > 0) {
            found = session;
            break;
        }
    }
    closedir(processes);
    return found;
}

// Which of this program's standard streams is the device (node from fstat of the open device),
// or null. A program started on a terminal that no session controls (a supervisor's pty, a test
// harness's) would otherwise take its own input or log for a bus: raw mode and poll frames into
// its own messages, its messages into the bus.
const char* OwnStandardStream(const struct stat& node) {
    static const char* const kNames[] = {"standard input", "standard output", "standard error"};
    for (int fd = 0; fd < 3; ++fd) {
        struct stat stream {};
        if (fstat(fd, &stream) != 0)
            continue;
        const bool same = S_ISCHR(stream.st_mode) ? stream.st_rdev == node.st_rdev
                                                  : stream.st_dev == node.st_dev && stream.st_ino == node.st_ino;
        if (same)
            return kNames[fd];
    }
    return nullptr;
}

// Why an open step turned the device away; error 0 when it did not.
struct Refusal {
    int error = 0;
    std::string text;
};

// What is at the path now must be a serial port that no one else is using. The node may have
// changed between the look and the open, so it is looked at again through the descriptor.
Refusal RefuseTakenDevice(int fd, struct stat* node, const std::string& path, termios* saved) {
    if (fstat(fd, node) != 0 || !S_ISCHR(node->st_mode))
        return {ENOTTY, NotSerialKind(*node, path)};
    if (tcgetattr(fd, saved) != 0) {
        const int error = errno;
        return {error, OpenErrorText(error, path)};
    }
    // The multiplexer is a terminal too, but every open of it makes a new pseudo-terminal whose
    // master this would be: nothing is on the other side. Only a master answers TIOCGPTN.
    if (int number = 0; ioctl(fd, TIOCGPTN, &number) == 0)
        return {ENOTTY, path + " is the pseudo-terminal multiplexer, not a serial port: it makes a new "
                               "pseudo-terminal at every open, with nothing on its other side."};
    // A shell's or a terminal emulator's terminal: raw mode and poll frames would wreck the
    // session of whoever works there. Only a session's controlling terminal has a session.
    if (const pid_t session = SessionOfTerminal(fd, node->st_rdev); session != 0)
        return {EBUSY, path + " is the terminal of a running session (session " + std::to_string(session) +
                           "), not a free serial port."};
    if (const char* stream = OwnStandardStream(*node))
        return {EBUSY, path + " is this program's own " + stream + ", not a free serial port."};
    // Another program's exclusive mark: root passes it, but the device is that program's. Only a
    // mark this program sets is cleared again at close.
    if (int exclusive = 0; ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0)
        return {EBUSY, path + " is busy: another program holds it exclusively."};
    return {};
}

// The lock turns away every other open that asks for it, this program's included, whoever runs
// it; TIOCEXCL turns away any later open by an ordinary user, but not by root.
Refusal HoldExclusively(int fd, const std::string& path) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EAGAIN))
        return {EBUSY, OpenErrorText(EBUSY, path)};
    ioctl(fd, TIOCEXCL);
    return {};
}

Refusal SetBlockingMode(int fd, bool nonBlocking, const std::string& path, int* flags) {
    *flags = fcntl(fd, F_GETFL);
    if (*flags < 0 || fcntl(fd, F_SETFL, nonBlocking ? *flags | O_NONBLOCK : *flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        return {error, OpenErrorText(error, path)};
    }
    return {};
}

// The raw line at exactly speed bits per second, read back to be sure.
Refusal SetLineExactly(int fd, termios line, const termios& saved, uint32_t speed, const std::string& path) {
    // A speed without a B constant goes in by number right after the rest; until then the line
    // keeps the speed it had.
    speed_t constant = B0;
    const bool standard = StandardSpeed(speed, &constant);
    if (!standard)
        constant = cfgetospeed(&saved);
    cfsetispeed(&line, constant);
    cfsetospeed(&line, constant);
    if (const int error = SetAttrRetrying(fd, line); error != 0)
        return {error, OpenErrorText(error, path)};
    const std::string slow = path + " does not take " + std::to_string(speed) + " bits per second.";
    if (!standard) {
        if (const int error = SetExactSpeed(fd, speed); error != 0)
            return {error, slow};
    }
    // A driver that cannot run a speed answers with the one it runs instead; only the exact
    // number asked for will do.
    uint32_t inputSpeed = 0;
    uint32_t outputSpeed = 0;
    bool speedsRead = ReadLineSpeeds(fd, &inputSpeed, &outputSpeed);
    // A user-mode emulator (qemu-user, running an arm64 build on a PC) may know no termios2 at
    // all; a standard speed can still be read back the classic way.
    if (termios now{}; !speedsRead && standard && tcgetattr(fd, &now) == 0) {
        speedsRead = true;
        inputSpeed = cfgetispeed(&now) == constant ? speed : 0;
        outputSpeed = cfgetospeed(&now) == constant ? speed : 0;
    }
    if (!speedsRead || inputSpeed != speed || outputSpeed != speed)
        return {EINVAL, slow};
    return {};
}

} // namespace

struct SerialDevice::SavedLine {
    termios line{};
};

struct SerialDevice::SavedRs485 {
    serial_rs485 config{};
};

SerialDevice::SerialDevice() = default;

SerialDevice::~SerialDevice() {
    Close();
}

PortHandle* SerialDevice::Fail(int error, std::string text) {
    m_nLastError = error;
    m_szLastError = std::move(text);
    return nullptr;
}

PortHandle* SerialDevice::Open(const std::string& path, const SerialLine& settings) {
    if (m_bOpen != 0)
        return Fail(EBUSY, "The port is already open.");
    if (path.empty())
        return Fail(ENOENT, "No device path given.");
    m_szPath = path;

    termios line{};
    if (settings.speed == 0 || !MakeRawLine(line, settings.dataBits, settings.parity, settings.stopBits))
        return Fail(EINVAL, "Unsupported line settings for " + path + ".");

    struct stat node {};
    const int fd = OpenDeviceNode(path, &node);
    if (fd < 0)
        return nullptr;
    auto saved = std::make_unique<SavedLine>();
    // Until the device is held, it may be another program's: its exclusive mark is left alone.
    if (Refusal refused = RefuseTakenDevice(fd, &node, path, &saved->line); refused.error != 0) {
        close(fd);
        return Fail(refused.error, std::move(refused.text));
    }
    if (Refusal refused = HoldExclusively(fd, path); refused.error != 0) {
        close(fd);
        return Fail(refused.error, std::move(refused.text));
    }
    int flags = 0;
    if (Refusal refused = SetBlockingMode(fd, m_bNonBlocking, path, &flags); refused.error != 0) {
        ReleaseDevice(fd);
        return Fail(refused.error, std::move(refused.text));
    }
    // Whatever was pending in either direction belongs to nobody.
    tcflush(fd, TCIOFLUSH);
    if (Refusal refused = SetLineExactly(fd, line, saved->line, settings.speed, path); refused.error != 0) {
        SetAttrRetrying(fd, saved->line);
        ReleaseDevice(fd);
        return Fail(refused.error, std::move(refused.text));
    }
    SetModemLinesIdle(fd);
    m_nBlockingFlags = flags & ~O_NONBLOCK;
    AskKernelRs485(fd);
    Adopt(fd, node, settings, std::move(saved));
    return m_hComm;
}

int SerialDevice::OpenDeviceNode(const std::string& path, struct stat* node) {
    // Opening a FIFO is not harmless (it releases a writer waiting for a reader), so what is no
    // device at all is turned away before the open.
    if (stat(path.c_str(), node) == 0) {
        if (std::string why = NotSerialKind(*node, path); !why.empty()) {
            Fail(ENOTTY, std::move(why));
            return -1;
        }
    }
    // O_NONBLOCK only for the open itself: without CLOCAL yet, it would wait for carrier.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        Fail(error, OpenErrorText(error, path));
    }
    return fd;
}

void SerialDevice::SetModemLinesIdle(int fd) {
    // Linux raised DTR and RTS on open. DTR stays up while the port is open; RTS keys the
    // converter's transmitter, so it must be low whenever no block is being sent. A device that
    // refuses RTS here (a pseudo-terminal has no modem lines: ENOTTY) refuses it on every write
    // too, so its writes do not ask: two failing calls per request saved.
    m_pOps->setModemLines(fd, TIOCM_DTR, true);
    m_bNoModemLines = m_pOps->setModemLines(fd, TIOCM_RTS, false) != 0 && (errno == ENOTTY || errno == EINVAL);
}

void SerialDevice::Adopt(int fd, const struct stat& node, const SerialLine& settings, std::unique_ptr<SavedLine> saved) {
    m_pSavedLine = std::move(saved);
    m_szIdentity = DeviceIdentity(m_szPath);
    m_nDevice = node.st_rdev;
    m_nSpeed = settings.speed;
    m_nCharBits = 1 + settings.dataBits + (settings.parity != 0 ? 1 : 0) + (settings.stopBits == 2 ? 2 : 1);
    m_bGone = false;
    m_handle.fd = fd;
    m_hComm = &m_handle;
    m_bOpen = 1;
    m_nLastError = 0;
    m_szLastError.clear();
}

int SerialDevice::Close() {
    if (m_bOpen == 0)
        return 0;
    // Leave the line as the next program expects to find it.
    if (m_pSavedRs485)
        m_pOps->setRs485(m_handle.fd, &m_pSavedRs485->config);
    if (m_pSavedLine)
        SetAttrRetrying(m_handle.fd, m_pSavedLine->line);
    ReleaseDevice(m_handle.fd);
    m_pSavedRs485.reset();
    m_bRs485Active = false;
    m_bGone = false;
    m_pSavedLine.reset();
    m_handle.fd = -1;
    m_hComm = nullptr;
    m_bOpen = 0;
    return 1;
}

void SerialDevice::AskKernelRs485(int fd) {
    m_bRs485Active = false;
    m_szRs485Refusal.clear();
    m_pSavedRs485.reset();
    if (!m_bRs485Wanted)
        return;
    auto saved = std::make_unique<SavedRs485>();
    if (m_pOps->getRs485(fd, &saved->config) != 0)
        saved->config = serial_rs485{}; // a driver that cannot tell: mode off is what Close puts back
    // RTS up while sending and low after it (SER_RS485_RTS_AFTER_SEND clear), no delays: the
    // converter listens again right after the last stop bit.
    serial_rs485 wanted{};
    wanted.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    if (m_pOps->setRs485(fd, &wanted) != 0) {
        m_szRs485Refusal = m_szPath + " refuses kernel RS485 mode (" + std::strerror(errno) +
                           "); RTS is keyed by this program instead.";
        return;
    }
    // Some drivers take the call and drop the flags they cannot do; only what they report counts.
    serial_rs485 now{};
    if (m_pOps->getRs485(fd, &now) == 0 && (now.flags & SER_RS485_ENABLED) == 0) {
        m_szRs485Refusal =
            m_szPath + " does not keep kernel RS485 mode on; RTS is keyed by this program instead.";
        m_pOps->setRs485(fd, &saved->config);
        return;
    }
    m_pSavedRs485 = std::move(saved);
    m_bRs485Active = true;
}

long long SerialDevice::WireTimeNs(int length) const {
    const long long bits = static_cast<long long>(std::max(length, 0)) * m_nCharBits;
    return m_nSpeed == 0 ? 0 : bits * 1'000'000'000LL / m_nSpeed;
}

bool SerialDevice::Gone(int error) {
    if (IsGoneError(error))
        m_bGone = true;
    return m_bGone;
}

void SerialDevice::NoticeHangUp() {
    const int fd = m_handle.fd;
    pollfd state{fd, POLLIN, 0};
    if (poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        m_bGone = true;
        return;
    }
    // A node removed, or another device under the same name (an adapter plugged back gets a new
    // node while this descriptor still holds the old one), means the device we hold has gone.
    struct stat node {};
    if (stat(m_szPath.c_str(), &node) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            m_bGone = true;
        return;
    }
    if (!S_ISCHR(node.st_mode) || node.st_rdev != m_nDevice)
        m_bGone = true;
}

bool SerialDevice::WriteAll(const unsigned char* buffer, int length, long long deadlineNs) {
    const int fd = m_handle.fd;
    size_t& done = m_nWritten;
    done = 0;
    const size_t total = buffer != nullptr && length > 0 ? static_cast<size_t>(length) : 0;
    while (done < total) {
        const ssize_t n = m_pOps->write(fd, buffer + done, total - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int left = MillisecondsLeft(deadlineNs);
            if (left == 0)
                return false;
            pollfd room{fd, POLLOUT, 0};
            const int ready = poll(&room, 1, left);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false; // the line has stopped taking bytes
            if ((room.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                m_bGone = true;
                return false;
            }
        } else {
            if (n < 0)
                Gone(errno);
            return false; // device gone or no progress: the rest cannot go out
        }
    }
    return true;
}

bool SerialDevice::DrainUntil(long long deadlineNs) {
    const int fd = m_handle.fd;
    // tcdrain has no time limit, and a line that takes no bytes would hold it for good. So wait
    // while the driver still holds bytes and call tcdrain only once its queue is empty: then it
    // just waits for the last characters to leave the UART's FIFO, and RTS drops as exactly as
    // tcdrain alone would drop it. Each wait is half the held bytes' time on the wire, so the
    // queue is never found empty much later than it emptied (the FIFO may hold only a few
    // characters behind it, which at high speeds go out in well under a millisecond).
    for (;;) {
        int held = 0;
        if (m_pOps->outputQueued(fd, &held) != 0) {
            if (Gone(errno))
                return false;
            break; // a driver that cannot tell: tcdrain alone
        }
        if (held <= 0)
            break;
        const long long left = deadlineNs - NowNs();
        if (left <= 0)
            return false;
        std::this_thread::sleep_for(
            std::chrono::nanoseconds(std::min(left, std::max(WireTimeNs(held) / 2, kDrainPollNs))));
    }
    while (m_pOps->drain(fd) != 0) {
        if (errno == EINTR)
            continue;
        Gone(errno);
        break;
    }
    return true;
}

int SerialDevice::Write(const unsigned char* buffer, int length) {
    m_szLastWrite.clear();
    m_nWritten = 0;
    if (m_bOpen == 0) {
        m_eLastWrite = WriteOutcome::NotOpen;
        m_szLastWrite = "port closed";
        return 0;
    }
    if (m_bGone) { // nothing can go out; the caller finds out through IsGone
        m_eLastWrite = WriteOutcome::Gone;
        m_szLastWrite = "device gone: " + m_szPath;
        return 1;
    }
    const int fd = m_handle.fd;
    const long long startNs = NowNs();
    const long long deadlineNs = startNs + 2 * WireTimeNs(length) + kWriteMarginNs;
    const bool keyRts = !m_bRs485Active && !m_bNoModemLines;
    if (keyRts)
        m_pOps->setModemLines(fd, TIOCM_RTS, true);
    // The descriptor blocks (as opened, unless SetNonBlocking), but a blocking write into a line
    // that takes no bytes would sleep in the kernel without end; for the block it waits only in
    // poll, up to the deadline. The flags are the open's: nothing else changes them.
    const bool toggled = !m_bNonBlocking && fcntl(fd, F_SETFL, m_nBlockingFlags | O_NONBLOCK) == 0;
    bool sent = WriteAll(buffer, length, deadlineNs);
    if (toggled)
        fcntl(fd, F_SETFL, m_nBlockingFlags);
    // The transmitter must stay keyed until the last stop bit has left the port. A device with
    // no modem lines has no transmitter to key: waiting there would only cost a sleep per request.
    if (sent && !m_bNoModemLines)
        sent = DrainUntil(deadlineNs);
    // Given up: what is still held would go out later, unkeyed, and collide with the answer.
    if (!sent && !m_bGone)
        m_pOps->discard(fd, TCOFLUSH);
    if (keyRts)
        m_pOps->setModemLines(fd, TIOCM_RTS, false);
    if (sent) {
        m_eLastWrite = WriteOutcome::Sent;
    } else if (m_bGone) {
        m_eLastWrite = WriteOutcome::Gone;
        m_szLastWrite = "device gone: " + m_szPath;
    } else {
        m_eLastWrite = WriteOutcome::GaveUp;
        m_szLastWrite = "line full: " + std::to_string(m_nWritten) + " of " + std::to_string(std::max(length, 0)) +
                        " bytes taken in " + std::to_string((NowNs() - startNs) / 1'000'000) + " ms";
    }
    return 1;
}

int SerialDevice::DiscardInput() {
    if (m_bOpen == 0)
        return 0;
    if (!m_bGone && m_pOps->discard(m_handle.fd, TCIFLUSH) != 0)
        Gone(errno);
    return 1;
}

int SerialDevice::Read(unsigned char* buffer, int maximum) {
    if (m_bOpen == 0 || buffer == nullptr || maximum <= 0 || m_bGone)
        return 0;
    const int fd = m_handle.fd;
    if (m_bNonBlocking) {
        // The owner reads when poll says there is something: one call, not a query and a read.
        // A read that gets nothing (0 on an empty line, EAGAIN) is where the hang-up and a
        // removed node are looked for, as below.
        ssize_t n = 0;
        do {
            n = m_pOps->read(fd, buffer, static_cast<size_t>(maximum));
        } while (n < 0 && errno == EINTR);
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0 && errno != EAGAIN && Gone(errno))
            return 0;
        NoticeHangUp();
        return 0;
    }
    // A hung-up device (adapter pulled, other end of a pseudo-terminal closed) fails the query
    // with EIO; with nothing queued, the hang-up and a removed node are looked for.
    int queued = 0;
    if (m_pOps->queued(fd, &queued) != 0) {
        if (!Gone(errno))
            NoticeHangUp();
        return 0;
    }
    if (queued <= 0) {
        NoticeHangUp();
        return 0;
    }
    const size_t wanted = static_cast<size_t>(std::min(maximum, queued));
    ssize_t n = 0;
    do {
        n = m_pOps->read(fd, buffer, wanted);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        Gone(errno);
    return n > 0 ? static_cast<int>(n) : 0;
}
