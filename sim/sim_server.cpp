// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>

#include "protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers not yet taken by the reader are held back up to this much; beyond it new answers are
// dropped (unless nothing is held), so that a console that never reads cannot make the server
// grow without end.
constexpr size_t kMaxQueuedBytes = 64 * 1024;
constexpr int kReadChunk = 512;

std::string SystemText(int error) {
    return std::generic_category().message(error);
}

std::string Failure(const std::string& what, int error) {
    return what + ": " + SystemText(error);
}

void SetError(std::string* error, const std::string& text) {
    if (error)
        *error = text;
}

std::string Hex(const std::vector<unsigned char>& bytes) {
    std::string text(bytes.size() * 3 + 1, '\0');
    text.resize(static_cast<size_t>(WriteHexBytes(bytes.data(), static_cast<int>(bytes.size()), text.data())));
    return text;
}

std::string FaultNames(unsigned faults) {
    std::string text;
    for (const SimFaultKind& kind : SIM_FAULT_KINDS) {
        if (faults & kind.bit)
            text += std::string(text.empty() ? " [" : ",") + kind.name;
    }
    return text.empty() ? text : text + "]";
}

bool SpeedConstant(int speed, speed_t* constant) {
    static const struct {
        int speed;
        speed_t constant;
    } speeds[] = {{300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},    {2400, B2400},
                  {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},  {57600, B57600},
                  {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const auto& s : speeds) {
        if (s.speed == speed) {
            *constant = s.constant;
            return true;
        }
    }
    return false;
}

void SetRts(int fd, bool on) {
    int bits = TIOCM_RTS;
    // Fails on lines without modem control; the write goes ahead regardless.
    (void)ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits);
}

} // namespace

bool IsSupportedSpeed(int bitsPerSecond) {
    speed_t constant{};
    return SpeedConstant(bitsPerSecond, &constant);
}

SimServer::SimServer(SimOptions options) : m_options(std::move(options)) {}

SimServer::~SimServer() {
    Stop();
}

bool SimServer::Start(std::string* error) {
    if (m_thread.joinable() || m_lineFd >= 0) {
        SetError(error, "the simulated bus is already started");
        return false;
    }
    std::string problem = CheckControllers(m_options.controllers);
    if (problem.empty())
        problem = CheckFaults(m_options.busFaults);
    for (const auto& [address, faults] : m_options.controllerFaults) {
        if (problem.empty())
            problem = CheckFaults(faults);
        if (problem.empty() && (address < 1 || address > 99))
            problem = "faults for address " + std::to_string(address) + ": the address must be 1 to 99";
    }
    if (problem.empty() && m_options.controllers.empty())
        problem = "the bus has no controllers";
    speed_t strictSpeed{};
    if (problem.empty() && m_options.strictLine && !m_options.device.empty())
        problem = "a strict line is a pseudo-terminal's: a device runs at the simulator's own speed";
    if (problem.empty() && m_options.strictLine && !SpeedConstant(m_options.speed, &strictSpeed))
        problem = "the speed " + std::to_string(m_options.speed) + " is not supported";
    if (!problem.empty()) {
        SetError(error, problem);
        return false;
    }

    if (pipe2(m_wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        SetError(error, Failure("cannot make the wake-up pipe", errno));
        CloseAll();
        return false;
    }
    const bool opened = m_options.device.empty() ? OpenPseudoTerminal(error) : OpenDevice(error);
    if (!opened || !MakeSymlink(error)) {
        CloseAll();
        return false;
    }

    m_bus = std::make_unique<SimBus>(m_options.controllers, m_options.busFaults, m_options.controllerFaults,
                                     m_options.seed);
    m_movedAt = Clock::now();
    m_running = true;
    m_thread = std::thread(&SimServer::Serve, this);
    return true;
}

bool SimServer::OpenPseudoTerminal(std::string* error) {
    m_lineFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_lineFd < 0) {
        SetError(error, Failure("cannot create a pseudo-terminal", errno));
        return false;
    }
    char name[128];
    if (grantpt(m_lineFd) != 0 || unlockpt(m_lineFd) != 0 || ptsname_r(m_lineFd, name, sizeof name) != 0) {
        SetError(error, Failure("cannot prepare the pseudo-terminal", errno));
        return false;
    }
    m_devicePath = name;

    m_slaveFd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slaveFd < 0) {
        SetError(error, Failure("cannot open " + m_devicePath, errno));
        return false;
    }
    // Raw from the start: an echo would send the console's requests straight back to it.
    termios tio{};
    if (tcgetattr(m_slaveFd, &tio) != 0) {
        SetError(error, Failure("cannot read the settings of " + m_devicePath, errno));
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(m_slaveFd, TCSANOW, &tio) != 0) {
        SetError(error, Failure("cannot set " + m_devicePath + " to raw mode", errno));
        return false;
    }
    if (fcntl(m_lineFd, F_SETFL, fcntl(m_lineFd, F_GETFL) | O_NONBLOCK) != 0) {
        SetError(error, Failure("cannot make the pseudo-terminal non-blocking", errno));
        return false;
    }
    WatchCloses();
    return true;
}

void SimServer::WatchCloses() {
    m_closeWatchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_closeWatchFd >= 0 &&
        inotify_add_watch(m_closeWatchFd, m_devicePath.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) >= 0)
        return;
    // Serving goes on without it; only a killed opener then leaves the device locked.
    Log(Failure("cannot watch " + m_devicePath + " for closes", errno));
    if (m_closeWatchFd >= 0)
        close(m_closeWatchFd);
    m_closeWatchFd = -1;
}

bool SimServer::OpenDevice(std::string* error) {
    m_devicePath = m_options.device;
    speed_t speed{};
    if (!SpeedConstant(m_options.speed, &speed)) {
        SetError(error, "the speed " + std::to_string(m_options.speed) + " is not supported");
        return false;
    }
    m_lineFd = open(m_devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_lineFd < 0) {
        SetError(error, Failure("cannot open " + m_devicePath, errno));
        return false;
    }
    termios tio{};
    if (tcgetattr(m_lineFd, &tio) != 0) {
        SetError(error, Failure(m_devicePath + " is not a serial line", errno));
        return false;
    }
    if (ioctl(m_lineFd, TIOCEXCL) != 0 || flock(m_lineFd, LOCK_EX | LOCK_NB) != 0) {
        SetError(error, Failure(m_devicePath + " is in use", errno));
        return false;
    }
    cfmakeraw(&tio); // also 8 data bits, no parity
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSTOPB | CRTSCTS);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
        tcsetattr(m_lineFd, TCSANOW, &tio) != 0) {
        SetError(error, Failure("cannot configure " + m_devicePath, errno));
        return false;
    }
    tcflush(m_lineFd, TCIOFLUSH);
    int dtr = TIOCM_DTR;
    (void)ioctl(m_lineFd, TIOCMBIS, &dtr);
    SetRts(m_lineFd, false); // Linux raises RTS on open, which would key the converter for good
    return true;
}

bool SimServer::MakeSymlink(std::string* error) {
    const std::string& link = m_options.symlink;
    if (link.empty())
        return true;
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
        // A link left by an earlier run that was killed is replaced; anything else is not ours.
        if (!S_ISLNK(st.st_mode)) {
            SetError(error, link + " exists and is not a symbolic link");
            return false;
        }
        // A link that still leads to a device is somebody's (another simulator's, whose users
        // follow it): taking it over would cut them off, and removing it at exit would too.
        struct stat target {};
        if (stat(link.c_str(), &target) == 0 && S_ISCHR(target.st_mode)) {
            char to[PATH_MAX];
            const ssize_t n = readlink(link.c_str(), to, sizeof to - 1);
            SetError(error, link + " points to " + (n > 0 ? std::string(to, size_t(n)) : std::string("a device")) +
                                ", a device in use (another simulator's?); remove the link or choose another name");
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(m_devicePath.c_str(), link.c_str()) != 0) {
        SetError(error, Failure("cannot make the link " + link, errno));
        return false;
    }
    m_symlinkMade = true;
    return true;
}

void SimServer::Stop() {
    if (m_thread.joinable()) {
        const char wake = 1;
        // One byte wakes the serving thread's poll; only a signal can stop it getting there.
        while (write(m_wakeFds[1], &wake, 1) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
    CloseAll();
}

void SimServer::CloseAll() {
    if (m_symlinkMade) {
        // Only our own link goes: another run may have taken the name over meanwhile.
        char target[PATH_MAX];
        const ssize_t n = readlink(m_options.symlink.c_str(), target, sizeof target - 1);
        if (n >= 0 && m_devicePath == std::string(target, static_cast<size_t>(n)))
            unlink(m_options.symlink.c_str());
        m_symlinkMade = false;
    }
    for (int* fd : {&m_lineFd, &m_slaveFd, &m_closeWatchFd, &m_wakeFds[0], &m_wakeFds[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    m_outgoing.clear();
    m_running = false;
    m_changed.notify_all();
}

const std::string& SimServer::DevicePath() const {
    return m_devicePath;
}

bool SimServer::Running() const {
    return m_running;
}

std::string SimServer::LastError() const {
    std::lock_guard lock(m_mutex);
    return m_lastError;
}

uint64_t SimServer::RequestsSeen() const {
    std::lock_guard lock(m_mutex);
    return m_requestsSeen;
}

uint64_t SimServer::WritesSeen() const {
    std::lock_guard lock(m_mutex);
    return m_bus ? m_bus->WritesSeen() : 0;
}

uint64_t SimServer::AnswersSent() const {
    std::lock_guard lock(m_mutex);
    return m_answersSent;
}

uint64_t SimServer::AnswersCutIn() const {
    std::lock_guard lock(m_mutex);
    return m_answersCutIn;
}

bool SimServer::WaitForAnswers(uint64_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_answersSent >= n; });
}

bool SimServer::WaitForRequests(uint64_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_requestsSeen >= n; });
}

uint64_t SimServer::BytesWritten() const {
    std::lock_guard lock(m_mutex);
    return m_bytesWritten;
}

bool SimServer::WaitForLineSettled(uint64_t requests, Clock::time_point until, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // The serving thread writes what falls due without being told; the wait looks again at
    // `until` at the latest, when a byte due before it may have been written with no change seen.
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (m_requestsActedOn >= requests && m_nextDue >= until)
            return true;
        const auto wake = std::min(deadline, std::max(until, Clock::now() + std::chrono::milliseconds(1)));
        if (m_changed.wait_until(lock, wake) == std::cv_status::timeout && Clock::now() >= deadline)
            return m_requestsActedOn >= requests && m_nextDue >= until;
    }
}

SimController SimServer::Controller(int address) const {
    std::lock_guard lock(m_mutex);
    if (!m_bus)
        return {0, 0, 0, 0};
    AdvanceLocked(Clock::now());
    const SimController* c = m_bus->Find(address);
    return c ? *c : SimController{0, 0, 0, 0};
}

void SimServer::AdvanceLocked(Clock::time_point now) const {
    if (m_options.pvMoves)
        m_bus->Advance(now - m_movedAt);
    m_movedAt = now;
}

void SimServer::Log(const std::string& line) const {
    if (m_options.log)
        m_options.log(line);
}

void SimServer::Fail(const std::string& why) {
    {
        std::lock_guard lock(m_mutex);
        m_lastError = why;
    }
    Log(why);
}

void SimServer::Serve() {
    unsigned char buffer[kReadChunk];
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (!WriteDue(now))
            break;

        // With nothing due the thread sleeps until a request comes or Stop wakes it: an idle demo
        // costs no CPU. The controllers' PV drift needs no wake-ups, it is worked out from the
        // time elapsed whenever a controller is asked.
        timespec timeout{};
        const timespec* limit = nullptr; // none: until something happens
        bool blocked = false; // a due answer waits for room in the line's buffer
        if (!m_outgoing.empty()) {
            if (m_outgoing.front().due <= now) {
                blocked = true;
            } else {
                // To the microsecond: a paced byte is due every character time.
                const auto wait = std::chrono::ceil<std::chrono::microseconds>(m_outgoing.front().due - now);
                const long long us = std::min<long long>(wait.count(), 3600LL * 1000000);
                timeout = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000 * 1000)};
                limit = &timeout;
            }
        }
        pollfd fds[3] = {{m_lineFd, static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0},
                         {m_wakeFds[0], POLLIN, 0},
                         {m_closeWatchFd, POLLIN, 0}}; // a negative fd is left out by poll
        if (ppoll(fds, 3, limit, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            Fail(Failure("waiting on the line failed", errno));
            break;
        }
        if (fds[1].revents != 0)
            break; // Stop
        if (fds[2].revents & POLLIN) {
            alignas(inotify_event) char events[1024];
            while (read(m_closeWatchFd, events, sizeof events) > 0) {
            }
            (void)ioctl(m_slaveFd, TIOCNXCL);
        }

        if (fds[0].revents & POLLIN) {
            const ssize_t n = read(m_lineFd, buffer, sizeof buffer);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                Fail(Failure("reading " + m_devicePath + " failed", errno));
                break;
            }
            if (n == 0) { // readable yet empty: the far end is gone
                Fail(m_devicePath + " hung up");
                break;
            }
            const bool heard = n > 0 && (!m_options.strictLine || LineAtSpeed());
            if (n > 0 && !heard)
                Log(std::to_string(n) + " byte(s) sent at another speed than " + std::to_string(m_options.speed) +
                    " bit/s: not heard");
            if (heard) {
                std::vector<SimAnswer> answers;
                uint64_t badChecks = 0;
                {
                    std::lock_guard lock(m_mutex);
                    AdvanceLocked(Clock::now());
                    if (std::any_of(m_outgoing.begin(), m_outgoing.end(), [](const Pending& p) { return !p.echo; }))
                        ++m_answersCutIn;
                    const uint64_t badBefore = m_bus->BadChecks();
                    m_bus->Feed(buffer, static_cast<size_t>(n), answers);
                    m_requestsSeen = m_bus->RequestsSeen();
                    badChecks = m_bus->BadChecks() - badBefore;
                }
                m_changed.notify_all();
                if (m_options.busFaults.echo)
                    Echo(buffer, static_cast<size_t>(n), Clock::now());
                if (badChecks > 0)
                    Log(std::to_string(badChecks) + " request(s) with a wrong block check, not answered");
                Clock::time_point start = Clock::now();
                if (m_options.pace) {
                    // The bytes just read were on the wire one after another; the answer comes a
                    // turnaround after the last.
                    m_requestEnd = std::max(start, m_requestEnd) + CharacterTime() * n;
                    start = m_requestEnd + std::chrono::milliseconds(m_options.turnaroundMs);
                }
                Schedule(answers, start);
                {
                    std::lock_guard lock(m_mutex);
                    m_requestsActedOn = m_requestsSeen;
                    m_nextDue = m_outgoing.empty() ? Clock::time_point::max() : m_outgoing.front().due;
                }
                m_changed.notify_all();
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // A pseudo-terminal never gets here, its slave is held open; a device unplugged does.
            Fail(m_devicePath + " hung up");
            break;
        }
    }
    bool lineFailed = false;
    {
        std::lock_guard lock(m_mutex);
        lineFailed = !m_lastError.empty();
    }
    m_running = false;
    m_changed.notify_all();
    if (lineFailed && m_options.failed)
        m_options.failed();
}

bool SimServer::LineAtSpeed() const {
    termios tio{};
    speed_t wanted{};
    // Start made sure the speed has its constant; a slave whose settings cannot be read is heard.
    if (tcgetattr(m_slaveFd, &tio) != 0 || !SpeedConstant(m_options.speed, &wanted))
        return true;
    // A speed set by number (termios2, for 14400 and the like) reads back as BOTHER here, never
    // as the constant of a speed the simulator serves: another speed, as it should be.
    return cfgetospeed(&tio) == wanted;
}

Clock::duration SimServer::CharacterTime() const {
    const int speed = std::max(m_options.speed, 1);
    return std::chrono::nanoseconds(10LL * 1000000000 / speed);
}

void SimServer::Schedule(std::vector<SimAnswer>& answers, Clock::time_point now) {
    size_t queued = 0;
    for (const Pending& p : m_outgoing)
        queued += p.bytes.size() - p.written;

    for (SimAnswer& answer : answers) {
        const std::string head = answer.request + " ->";
        if (answer.chunks.empty()) {
            Log(head + " (silent)" + FaultNames(answer.faults));
            continue;
        }
        const std::vector<unsigned char> bytes = answer.Bytes();
        if (queued > 0 && queued + bytes.size() > kMaxQueuedBytes) {
            Log(head + " dropped: the reader has not taken the earlier answers");
            continue;
        }
        queued += bytes.size();
        Log(head + " " + Hex(bytes) + FaultNames(answer.faults));

        // One controller talks at a time: an answer starts after the one before has gone out.
        Clock::time_point due = std::max(now, m_lastDue);
        for (size_t i = 0; i < answer.chunks.size(); ++i) {
            due += answer.chunks[i].pause;
            const bool last = i + 1 == answer.chunks.size();
            if (!m_options.pace) {
                m_outgoing.push_back({due, std::move(answer.chunks[i].bytes), 0, last});
                continue;
            }
            const std::vector<unsigned char>& chunk = answer.chunks[i].bytes;
            for (size_t j = 0; j < chunk.size(); ++j) {
                due += CharacterTime(); // a byte is in once its stop bit is
                m_outgoing.push_back({due, {chunk[j]}, 0, last && j + 1 == chunk.size()});
            }
        }
        m_lastDue = due;
    }
}

void SimServer::Echo(const unsigned char* data, size_t count, Clock::time_point now) {
    size_t queued = 0;
    for (const Pending& p : m_outgoing)
        queued += p.bytes.size() - p.written;
    if (queued > 0 && queued + count > kMaxQueuedBytes)
        return; // a reader that takes nothing does not make the echo grow without end
    // The bytes come back while they are sent: ahead of every answer not yet due, behind what is
    // already going out.
    const auto later = std::find_if(m_outgoing.begin(), m_outgoing.end(),
                                    [&](const Pending& p) { return p.written == 0 && p.due > now; });
    m_outgoing.insert(later, Pending{now, std::vector<unsigned char>(data, data + count), 0, false, true});
}

bool SimServer::WriteDue(Clock::time_point now) {
    const bool device = !m_options.device.empty();
    while (!m_outgoing.empty() && m_outgoing.front().due <= now) {
        Pending& p = m_outgoing.front();
        if (device && p.written == 0)
            SetRts(m_lineFd, true);
        while (p.written < p.bytes.size()) {
            const ssize_t n = write(m_lineFd, p.bytes.data() + p.written, p.bytes.size() - p.written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return true; // the reader is behind; poll says when there is room
            if (n < 0) {
                Fail(Failure("writing " + m_devicePath + " failed", errno));
                return false;
            }
            p.written += static_cast<size_t>(n);
            std::lock_guard lock(m_mutex);
            m_bytesWritten += static_cast<uint64_t>(n);
        }
        if (device) {
            // The transmitter must stay keyed until the last stop bit has left.
            while (tcdrain(m_lineFd) != 0 && errno == EINTR) {
            }
            SetRts(m_lineFd, false);
        }
        const bool lastOfAnswer = p.lastOfAnswer;
        m_outgoing.pop_front();
        {
            std::lock_guard lock(m_mutex);
            if (lastOfAnswer)
                ++m_answersSent;
            m_nextDue = m_outgoing.empty() ? Clock::time_point::max() : m_outgoing.front().due;
        }
        m_changed.notify_all();
    }
    return true;
}
