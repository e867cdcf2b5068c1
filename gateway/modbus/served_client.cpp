// SPDX-License-Identifier: GPL-3.0-or-later
#include "served_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "log.h"

namespace {

// A peer that has gone without a word (a network cut) is found within about a minute and a half.
constexpr int kKeepIdle = 60;
// With kKeepIdle and kKeepCount: after 60 s of silence the kernel probes every 10 s, and three
// unanswered probes end the connection, so 60 + 3 * 10 = 90 s.
constexpr int kKeepInterval = 10;
constexpr int kKeepCount = 3;

// A client that has asked nothing this long after connecting gives way to a new one.
constexpr auto kFirstRequestWithin = std::chrono::seconds{2};

// Stays "?" for a family other than IPv4 or IPv6, so the log line still has something to show; the
// port is left out.
std::string Address(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    else if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
    return text;
}

} // namespace

// On failure *peer is left as it was and errno is still accept4's, since nothing runs in between.
int ServedClient::Accept(int listenFd, std::string* peer) {
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0)
        *peer = Address(from);
    return fd;
}

// Owns fd from here on, so a client whose Open fails needs only to be destroyed. The context is
// kept by reference and must outlive the client. With an idle limit of 60 s, m_quiet is 30 s.
ServedClient::ServedClient(const Context& context, int fd, uint64_t number, ModbusConnection::Limits limits,
                           Clock::time_point now)
    : m_context(context), m_fd(fd), m_number(number), m_accepted(now), m_quiet(limits.idle / 2),
      m_connection(limits, now) {}

ServedClient::~ServedClient() {
    if (m_fd >= 0)
        close(m_fd); // leaves the epoll set with it
}

// The source is left with -1, so its destructor does not close the socket that now belongs here.
// The epoll registration needs no change: it carries the number, not the object's address.
ServedClient::ServedClient(ServedClient&& other) noexcept
    : m_context(other.m_context), m_fd(std::exchange(other.m_fd, -1)), m_number(other.m_number),
      m_accepted(other.m_accepted), m_quiet(other.m_quiet), m_connection(std::move(other.m_connection)),
      m_reading(other.m_reading) {}

bool ServedClient::MayGiveWay(Clock::time_point now) const {
    // Tested before Partial, so a client awaiting its write stays even if it has also sent half of
    // its next request.
    if (m_connection.Waiting())
        return false;
    if (m_connection.Partial())
        return true;
    // The connection was built with the same `now` as m_accepted, so only a later time counts as a
    // request.
    const bool asked = m_connection.LastRequest() > m_accepted;
    return now - m_connection.LastRequest() >= (asked ? m_quiet : kFirstRequestWithin);
}

bool ServedClient::Open(std::string* error) {
    // Answers to requests sent back to back go out one after the other: without TCP_NODELAY the
    // second would wait for the client's acknowledgement of the first.
    const int one = 1;
    // The chain stops at the first option refused, which leaves that call's errno for the message
    // below.
    const bool options = setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
                         setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0 &&
                         setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdle, sizeof kKeepIdle) == 0 &&
                         setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepInterval, sizeof kKeepInterval) == 0 &&
                         setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount) == 0;
    if (!options) {
        *error = std::string("its socket's options cannot be set: ") + std::strerror(errno);
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = m_number;
    if (epoll_ctl(m_context.poller, EPOLL_CTL_ADD, m_fd, &event) != 0) {
        *error = std::string("it cannot be watched: ") + std::strerror(errno);
        return false;
    }
    m_reading = true;
    return true;
}

bool ServedClient::Read(uint32_t events, Clock::time_point now) {
    std::array<uint8_t, 1024> received{};
    // Never takes more than the connection has room for. The watch is level-triggered, so whatever
    // stays in the socket is reported again.
    const size_t room = std::min(received.size(), m_connection.Room());
    const ssize_t got = room == 0 ? 0 : recv(m_fd, received.data(), room, MSG_DONTWAIT);
    // With no room recv is skipped, because its 0 would read as the peer having closed. EPOLLHUP
    // and EPOLLERR are reported even when EPOLLIN is not watched, so they must end the client here
    // or epoll_wait would keep returning at once.
    if (room == 0 || (got < 0 && (errno == EAGAIN || errno == EINTR)))
        return (events & (EPOLLHUP | EPOLLERR)) == 0; // nothing after all
    if (got <= 0)
        return false; // gone
    ModbusConnection::Step step = m_connection.Receive(received.data(), static_cast<size_t>(got), now, m_context.lookup);
    return CarryOut(step);
}

bool ServedClient::Outcome(uint64_t write, WriteResult result, Clock::time_point now) {
    ModbusConnection::Step step = m_connection.Finish(write, result, now, m_context.lookup);
    return CarryOut(step);
}

bool ServedClient::Expire(Clock::time_point now) {
    ModbusConnection::Step step = m_connection.Expire(now, m_context.lookup);
    return CarryOut(step);
}

// The order matters: answers go out before a close is obeyed, so a last answer still leaves, and a
// write starts only for a client that stays.
bool ServedClient::CarryOut(ModbusConnection::Step& step) {
    for (const std::string& note : step.notes)
        LogLine(LogLevel::Warning, note);
    // A short send counts as failure too: if 100 of 260 bytes went out, the next answer would land
    // in the middle of this one. MSG_NOSIGNAL turns a vanished peer into an error instead of a
    // SIGPIPE.
    if (!step.answers.empty() &&
        send(m_fd, step.answers.data(), step.answers.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(step.answers.size()))
        return false; // gone, or it does not read its answers
    if (step.close)
        return false;
    if (step.write)
        m_context.write(m_number, *step.write);
    // Without room EPOLLIN is taken off, or unread bytes would wake the thread again and again.
    // epoll_ctl is called only when this changes.
    const bool reading = m_connection.Room() > 0;
    if (reading != m_reading) {
        epoll_event event{};
        event.events = reading ? uint32_t{EPOLLIN} : 0u;
        event.data.u64 = m_number;
        if (epoll_ctl(m_context.poller, EPOLL_CTL_MOD, m_fd, &event) != 0) {
            LogLine(LogLevel::Warning,
                    std::string("Modbus TCP: a client cannot be watched any more, closed: ") + std::strerror(errno));
            return false;
        }
        m_reading = reading;
    }
    return true;
}
