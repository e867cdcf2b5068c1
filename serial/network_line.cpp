// SPDX-License-Identifier: GPL-3.0-or-later
#include "network_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tcp_connect.h"
#include "telnet_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes taken from the socket at a time; a request's answer is far shorter.
constexpr size_t kReadChunk = 4096;
// At most this much is taken per call, so that a server sending without pause cannot hold the
// line's thread; the rest waits for the next call.
constexpr size_t kMostPerReceive = 64 * 1024;

bool IsLossError(int error) {
    return error != EAGAIN && error != EWOULDBLOCK && error != EINTR;
}

} // namespace

NetworkLine::NetworkLine() = default;

NetworkLine::~NetworkLine() {
    Close();
}

bool NetworkLine::Open(const DeviceName& device, const SerialLine& line, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    m_name = DeviceNameText(device);
    m_error.clear();
    m_settingsWarning.clear();
    m_loss.clear();
    m_received.clear();
    m_readFrom = 0;
    if (device.kind == DeviceName::Kind::Local) {
        m_error = m_name + " is no network device";
        return false;
    }
    m_errno = 0;
    m_fd = ConnectTcp(m_name, device.host, device.port, bound, &m_error);
    if (m_fd < 0) {
        m_errno = errno;
        return false;
    }
    if (device.kind == DeviceName::Kind::Tcp) {
        return true;
    }
    m_telnet = std::make_unique<TelnetCodec>();
    if (!Flush(deadline) || !WaitForServer(deadline, &NetworkLine::ComPortAnswered)) {
        if (m_error.empty()) {
            m_error = IsGone() ? m_loss
                               : m_name + " did not answer the COM port option within " +
                                     std::to_string(bound.count()) +
                                     " ms (a raw port? then name it tcp://)";
        }
        Close();
        return false;
    }
    if (m_telnet->ComPortState() == TelnetCodec::ComPort::Refused) {
        m_error = m_name + " refused the COM port option: its line settings cannot be set from here "
                           "(a raw port? then name it tcp://)";
        Close();
        return false;
    }
    m_telnet->SendLineSettings(line);
    if (!Flush(deadline)) {
        m_error = m_loss;
        Close();
        return false;
    }
    (void)WaitForServer(deadline, &NetworkLine::SettingsAnswered);
    if (IsGone()) {
        m_error = m_loss;
        Close();
        return false;
    }
    m_settingsWarning = ComPortDisagreement(m_name, line, m_telnet->Replies());
    return true;
}

void NetworkLine::Close() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    m_telnet.reset();
    m_received.clear();
    m_readFrom = 0;
}

bool NetworkLine::ComPortAnswered() const {
    return m_telnet->ComPortState() != TelnetCodec::ComPort::Pending;
}

bool NetworkLine::SettingsAnswered() const {
    const ComPortReplies& replies = m_telnet->Replies();
    return replies.speed && replies.dataSize && replies.parity && replies.stopSize;
}

bool NetworkLine::WaitForServer(Clock::time_point deadline, bool (NetworkLine::*done)() const) {
    while (!(this->*done)()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd waiting{m_fd, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            Lost(errno);
            return false;
        }
        Receive();
        if (IsGone() || !Flush(deadline)) {
            return false;
        }
    }
    return true;
}

void NetworkLine::Lost(int error) {
    if (m_loss.empty()) {
        m_loss = ConnectionLost(m_name, error);
    }
}

// Everything the socket holds now, Telnet commands taken out over RFC 2217.
void NetworkLine::Receive() {
    if (m_fd < 0 || IsGone()) {
        return;
    }
    uint8_t chunk[kReadChunk];
    for (size_t taken = 0; taken < kMostPerReceive;) {
        const ssize_t got = recv(m_fd, chunk, sizeof chunk, 0);
        if (got == 0) {
            Lost(0);
            return;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (IsLossError(errno)) {
                Lost(errno);
            }
            return;
        }
        taken += static_cast<size_t>(got);
        if (m_readFrom == m_received.size()) {
            m_received.clear();
            m_readFrom = 0;
        }
        if (m_telnet) {
            m_telnet->Receive(chunk, static_cast<size_t>(got), &m_received);
        } else {
            m_received.insert(m_received.end(), chunk, chunk + got);
        }
    }
}

// Sends bytes until all are taken, the connection is lost or the deadline passes; waits only
// while the connection's buffer is full. The count of bytes taken.
size_t NetworkLine::SendAll(const uint8_t* bytes, size_t length, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < length) {
        const ssize_t put = send(m_fd, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (put > 0) {
            sent += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0 && IsLossError(errno)) {
            Lost(errno);
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd waiting{m_fd, POLLOUT, 0};
        (void)poll(&waiting, 1, static_cast<int>(left.count()));
    }
    return sent;
}

// Writes what the codec holds for the server; false once the connection is gone or the deadline passed.
bool NetworkLine::Flush(Clock::time_point deadline) {
    if (!m_telnet) {
        return true;
    }
    std::vector<uint8_t>& out = m_telnet->Outgoing();
    const size_t sent = SendAll(out.data(), out.size(), deadline);
    const bool all = sent == out.size();
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(sent));
    return all;
}

WriteOutcome NetworkLine::Write(const uint8_t* bytes, size_t length) {
    m_lastWrite.clear();
    if (m_fd < 0) {
        return WriteOutcome::NotOpen;
    }
    Receive(); // an ended connection is found before the request is counted as sent
    if (IsGone()) {
        m_lastWrite = m_loss;
        return WriteOutcome::Gone;
    }
    const auto deadline = Clock::now() + kWriteBound;
    size_t queued = length;
    size_t taken = 0;
    if (m_telnet) {
        // Answers to the server's negotiations go out first; then the block, doubled.
        const size_t before = m_telnet->Outgoing().size();
        m_telnet->SendData(bytes, length);
        queued = m_telnet->Outgoing().size() - before;
        if (Flush(deadline)) {
            return WriteOutcome::Sent;
        }
        taken = queued - std::min(queued, m_telnet->Outgoing().size());
        // Half a block must not go out later as the start of the next one.
        m_telnet->Outgoing().clear();
    } else {
        taken = SendAll(bytes, length, deadline);
        if (taken == length) {
            return WriteOutcome::Sent;
        }
    }
    if (IsGone()) {
        m_lastWrite = m_loss;
        return WriteOutcome::Gone;
    }
    m_lastWrite = "the connection took " + std::to_string(taken) + " of " + std::to_string(queued) + " bytes in " +
                  std::to_string(kWriteBound.count()) + " ms";
    return WriteOutcome::GaveUp;
}

size_t NetworkLine::Read(uint8_t* buffer, size_t capacity) {
    Receive();
    if (m_telnet && !m_telnet->Outgoing().empty()) {
        (void)Flush(Clock::now()); // negotiation answers: never waited for here
    }
    const size_t count = std::min(capacity, m_received.size() - m_readFrom);
    if (count == 0)
        return 0; // nothing received yet: the buffer may hold no storage to copy from
    std::memcpy(buffer, m_received.data() + m_readFrom, count);
    m_readFrom += count;
    return count;
}

bool NetworkLine::HasData() {
    Receive();
    return m_readFrom < m_received.size();
}

std::string NetworkLine::PeerAddress() const {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (m_fd < 0 || getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        return {};
    }
    char host[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET6) {
        const auto* six = reinterpret_cast<const sockaddr_in6*>(&peer);
        inet_ntop(AF_INET6, &six->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(six->sin6_port));
    }
    const auto* four = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &four->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(four->sin_port));
}

void NetworkLine::Discard() {
    Receive();
    m_received.clear();
    m_readFrom = 0;
    if (m_telnet && !IsGone()) {
        m_telnet->SendPurge();
        (void)Flush(Clock::now() + kWriteBound);
    }
}

std::chrono::microseconds NetworkLine::RoundTrip() const {
    return m_fd >= 0 ? MeasuredRoundTrip(m_fd) : std::chrono::microseconds{0};
}
