// SPDX-License-Identifier: GPL-3.0-or-later
#include "tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The list is freed whole from its head, so only the head may be owned and the entries reached
// through ai_next are borrowed. unique_ptr skips the deleter for null, so a failed lookup frees
// nothing.
struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The lookup's result, shared with the thread that runs it, which may outlive the caller.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    // Guarded by mutex like status and list; it also covers a notification sent before the caller
    // starts to wait.
    bool finished = false;
    int status = 0;
    AddrList list;
};

// Empty on success, else why the name gave no address.
std::string Resolve(const std::string& device, const std::string& host, uint16_t port, Clock::time_point deadline,
                    AddrList* list) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    // A numeric address needs no resolver traffic, so it is parsed here on the calling thread,
    // without a deadline.
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) {
        list->reset(found);
        return {};
    }
    auto lookup = std::make_shared<Lookup>();
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    // Everything is captured by value because the thread may run on after Resolve has returned;
    // whichever side lets go of lookup last frees it and its list.
    std::thread([lookup, host, service, hints] {
        addrinfo* result = nullptr;
        const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
        // Locked only after getaddrinfo returns: wait_until must retake the mutex before it can
        // report the timeout, so holding it during the lookup would defeat the deadline.
        const std::lock_guard lock(lookup->mutex);
        lookup->status = status;
        lookup->list.reset(result);
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
        return device + ": looking up \"" + host + "\" took longer than the connection may take";
    }
    if (lookup->status != 0) {
        return device + ": \"" + host + "\" cannot be looked up (" + gai_strerror(lookup->status) + ")";
    }
    *list = std::move(lookup->list);
    return {};
}

void SetOption(int fd, int level, int name, int value) {
    // Each is a refinement: a kernel without one still carries the bytes.
    (void)setsockopt(fd, level, name, &value, sizeof value);
}

// -1 with errno, or the connected descriptor.
int ConnectOne(const addrinfo& address, Clock::time_point deadline) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below can
    // enforce the deadline.
    const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) {
        return -1;
    }
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
    // This option counts in milliseconds, the keepalive times above in seconds.
    SetOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kUnacknowledgedBound.count()));
    if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
        return fd;
    }
    int error = errno;
    if (error == EINPROGRESS) {
        for (;;) {
            // Worked out anew each round, so that interrupted polls do not extend the wait.
            // Rounded up: 0.4 ms left polls for 1 ms, where truncation would give 0 and a timeout
            // before the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd waiting{fd, POLLOUT, 0};
            // poll takes a negative timeout as no limit, so a passed deadline must not reach it;
            // it counts as 0, a timeout.
            const int ready = left.count() > 0 ? poll(&waiting, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                error = ready == 0 ? ETIMEDOUT : errno;
                break;
            }
            socklen_t size = sizeof error;
            // Writable means only that the attempt has ended. SO_ERROR tells how, replacing the
            // EINPROGRESS in error: 0 if connected, else a reason such as ECONNREFUSED.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
                error = errno;
            }
            if (error == 0) {
                return fd;
            }
            break;
        }
    }
    close(fd);
    // Restored after close, which may change errno; ConnectTcp reads it from there.
    errno = error;
    return -1;
}

} // namespace

int ConnectTcp(const std::string& device, const std::string& host, uint16_t port, std::chrono::milliseconds bound,
               std::string* error) {
    // One deadline covers the lookup and all addresses: with a bound of 3000 ms, a lookup of 1200
    // ms leaves 1800 ms for connecting. An address that never answers can use up what is left for
    // those after it.
    const auto deadline = Clock::now() + bound;
    AddrList list;
    std::string why = Resolve(device, host, port, deadline, &list);
    if (!why.empty()) {
        *error = why;
        errno = 0;
        return -1;
    }
    int lastError = ETIMEDOUT;
    for (const addrinfo* address = list.get(); address; address = address->ai_next) {
        if (Clock::now() >= deadline) {
            lastError = ETIMEDOUT;
            break;
        }
        const int fd = ConnectOne(*address, deadline);
        if (fd >= 0) {
            return fd;
        }
        // Only the last failure is reported: if the first address refuses and the second is
        // unreachable, the sentence names the second.
        lastError = errno;
    }
    if (lastError == ETIMEDOUT) {
        *error = device + " did not take the connection within " + std::to_string(bound.count()) +
                 " ms (no device server there, or the network drops the way to it)";
    } else if (lastError == ECONNREFUSED) {
        *error = device + " refused the connection (nothing listens on that port, or the server is restarting)";
    } else {
        *error = device + ": cannot connect (" + std::strerror(lastError) + ")";
    }
    // Set last, since building the sentence may change errno.
    errno = lastError;
    return -1;
}

std::string ConnectionLost(const std::string& device, int error) {
    switch (error) {
    case 0:
        return device + " closed the connection (the server restarted, or gave the port to another client)";
    case ECONNRESET:
    case EPIPE:
        return device + " reset the connection (the server restarted, or gave the port to another client)";
    // What the kernel reports once the keepalive probes or the unacknowledged-data limit set in
    // ConnectOne run out.
    case ETIMEDOUT:
        return device + " stopped answering at the network level (the box lost power or the network dropped "
                        "the way to it)";
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
        return device + " can no longer be reached (" + std::string(std::strerror(error)) + ")";
    default:
        return device + ": the connection failed (" + std::string(std::strerror(error)) + ")";
    }
}

std::chrono::microseconds MeasuredRoundTrip(int fd) {
    // Zeroed because a kernel with a shorter tcp_info fills only the front of it.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return std::chrono::microseconds{0};
    }
    // tcpi_rtt is already in microseconds.
    return std::chrono::microseconds{info.tcpi_rtt};
}
