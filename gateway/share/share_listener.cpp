// SPDX-License-Identifier: GPL-3.0-or-later
#include "share_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <system_error>
#include <vector>

#include "broker_address.h"
#include "log.h"
#include "share_framer.h"

namespace {

using namespace std::chrono_literals;
using Clock = ShareListener::Clock;

constexpr auto kRefusalLineEvery = 60s;
// An answer is a few dozen bytes: a client with this much not taken has stopped reading.
constexpr size_t kMostUnsent = 4096;

// Any family other than IPv4 or IPv6 leaves the host as "?" and the port as 0, so a log line can
// still be written.
std::string PeerText(const sockaddr_storage& peer) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (peer.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        port = ntohs(in.sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        port = ntohs(in6.sin6_port);
    }
    return BrokerText(host, port);
}

// Rounds up to whole milliseconds, so that poll does not return just before a deadline and spin on
// a zero wait: 20.3 ms becomes 21. A deadline already past gives 0, and more than a second gives
// 1000.
int Millis(Clock::duration d) {
    return static_cast<int>(std::clamp<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d + 999us).count(), 0, 1000));
}

} // namespace

// One connection, owned by the thread in Serve and touched by no other. Nothing closes fd on
// destruction, so whoever erases a Client closes its descriptor first.
struct ShareListener::Client {
    int fd = -1;
    // Ties an answer to its client. Ids count up and are not taken over by a later client, whereas
    // the system hands out a closed fd number again.
    uint64_t id = 0;
    std::string address;
    ShareFramer framer;
    bool inFlight = false;
    Clock::time_point lastRequest{};
    // Answer bytes the socket has not taken yet, oldest first; while there are some, poll also
    // watches for POLLOUT.
    std::vector<uint8_t> unsent;
    uint64_t requests = 0;
    uint64_t writesRefused = 0;
    std::string leaving; // why it is to be closed; empty while it stays
};

ShareListener::ShareListener(const BusConfig& bus)
    : m_bus(bus.name), m_host(bus.shareHost), m_port(bus.sharePort), m_writes(bus.shareWrites),
      m_maxClients(bus.shareClients), m_idleS(bus.shareIdleS) {}

ShareListener::~ShareListener() {
    Stop();
}

// May run while Serve does, as these three are atomics read afresh at each use. A lower client
// limit closes nobody, since it is checked only when a connection is accepted. A new idle time is
// seen on the next pass, within about a second.
void ShareListener::Apply(const BusConfig& bus) {
    m_writes = bus.shareWrites;
    m_maxClients = bus.shareClients;
    m_idleS = bus.shareIdleS;
}

int ShareListener::Listen(std::string* error) {
    const std::string where = "share of bus " + m_bus + ": cannot listen on " + BrokerText(m_host, m_port);
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int status = getaddrinfo(m_host.c_str(), std::to_string(m_port).c_str(), &hints, &found); status != 0) {
        *error = where + ": " + gai_strerror(status);
        return EADDRNOTAVAIL;
    }
    int e = EADDRNOTAVAIL;
    // Stops at the first address that binds, so a name that resolves to several is served on one
    // of them. If none binds, the error reported is that of the last one tried.
    for (const addrinfo* a = found; a != nullptr && m_listenFd < 0; a = a->ai_next) {
        // Non-blocking, because Serve accepts until nothing is left; a blocking accept there would
        // hold up every client.
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            e = errno;
            continue;
        }
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on); // a restart binds despite TIME_WAIT
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 16) == 0) {
            m_listenFd = fd;
        } else {
            // Kept before close, which may overwrite errno.
            e = errno;
            close(fd);
        }
    }
    freeaddrinfo(found);
    if (m_listenFd >= 0)
        return 0;
    *error = where + ": " + std::strerror(e);
    return e;
}

bool ShareListener::Start(std::string* error, ShareListener* running) {
    // Both descriptors are checked before a socket is bound, so a failure here leaves nothing to
    // undo and does not disturb the running listener.
    if (!m_stop.Ready("the stop descriptor of the share of bus " + m_bus, error) || !m_exchange->Ready(m_bus, error))
        return false;
    int e = Listen(error);
    // The same port on another address that holds this one or is held by it: the running
    // listener lets go first, and listens again if this one still cannot. Its clients are closed.
    if (e == EADDRINUSE && running != nullptr && running->Running() && running->m_port == m_port) {
        running->Stop();
        e = Listen(error);
        if (e != 0) {
            std::string again;
            if (running->Start(&again))
                *error += "; still serving on " + BrokerText(running->m_host, running->m_port);
            else
                *error += "; nor can " + running->m_host + " be served again: " + again;
        }
    }
    if (e != 0)
        return false;
    // Stop leaves its wake-up in the descriptor. Without this, a listener started again after a
    // Stop, as running is above, would end at its first poll.
    m_stop.Clear();
    try {
        m_thread = std::thread(&ShareListener::Serve, this);
    } catch (const std::system_error& x) {
        *error = "share of bus " + m_bus + ": its thread cannot start: " + x.what();
        // Stop does nothing without a joinable thread, so the socket has to be closed here or the
        // port would stay taken.
        close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    return true;
}

void ShareListener::Stop() {
    if (!m_thread.joinable())
        return;
    m_stop.Wake();
    // The thread polls and accepts on m_listenFd, so the descriptor is closed only after the
    // thread has ended.
    m_thread.join();
    close(m_listenFd);
    m_listenFd = -1;
}

void ShareListener::Serve() {
    // Linux takes thread names of at most 15 characters and refuses longer ones outright. "share "
    // uses 6, which leaves 9 for the bus name.
    pthread_setname_np(pthread_self(), ("share " + m_bus).substr(0, 15).c_str());
    const std::string who = "share of bus " + m_bus;
    std::list<Client> clients;
    uint64_t nextId = 1;
    uint64_t refused = 0;
    auto nextRefusalLine = Clock::time_point::min();
    std::vector<pollfd> watch;
    std::vector<uint8_t> block;
    uint8_t buffer[ShareFramer::kCapacity];

    // Sends what the socket takes now and keeps the rest for the next POLLOUT. An error only marks
    // the client as leaving; the closing is done at the top of the loop, so no list is changed
    // while it is being walked.
    const auto flush = [&](Client& c) {
        while (!c.unsent.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE
            // would by default end the whole process.
            const ssize_t n = send(c.fd, c.unsent.data(), c.unsent.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR)
                    c.leaving = std::string("left: ") + std::strerror(errno);
                return;
            }
            c.unsent.erase(c.unsent.begin(), c.unsent.begin() + n);
        }
    };
    // Hands over at most one block, as inFlight then ends the loop. Refused writes do not set it,
    // so the loop goes on: with a write, a read and another read held, the write is counted, the
    // first read is asked and the second stays in the framer. A refused write still counts as a
    // request for the idle time.
    const auto forward = [&](Client& c, Clock::time_point now) {
        while (!c.inFlight && c.leaving.empty() && c.framer.Next(now, &block)) {
            c.lastRequest = now;
            ++c.requests;
            if (ShareMaySend(block.data(), block.size(), m_writes)) {
                c.inFlight = true;
                m_exchange->Ask({c.id, block});
                continue;
            }
            if (c.writesRefused++ == 0)
                LogLine(LogLevel::Warning, who + ": client " + c.address +
                                               " sent a request that is not a read; not sent, as share_writes is off");
        }
    };

    while (true) {
        const Clock::time_point now = Clock::now();
        // Timeouts first, so that the wait below ends at the next one due.
        auto next = now + 1s;
        for (Client& c : clients) {
            const auto idleEnd = c.lastRequest + std::chrono::seconds(m_idleS.load());
            if (c.leaving.empty() && !c.inFlight && now >= idleEnd)
                c.leaving = "closed after " + std::to_string(m_idleS.load()) + " s without a request";
            // A frame waiting only for its filler has a Due time and goes out by itself, so it is
            // not stalled. While a request is in flight, the held bytes may be whole requests
            // waiting their turn, so they are not judged.
            const bool stalled = !c.inFlight && c.framer.Half() && c.framer.Due() == Clock::time_point::max();
            if (c.leaving.empty() && stalled && now >= c.framer.LastByte() + kStall)
                c.leaving = "closed: half a request and nothing more for " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStall).count()) + " s";
            if (!c.inFlight) // its next block is read only once the answer is back
                next = std::min({next, idleEnd, c.framer.Due(), stalled ? c.framer.LastByte() + kStall : next});
        }
        for (auto it = clients.begin(); it != clients.end();) {
            if (it->leaving.empty()) {
                ++it;
                continue;
            }
            LogLine(LogLevel::Notice, who + ": client " + it->address + " " + it->leaving + " (" +
                                          std::to_string(it->requests) + " requests, " +
                                          std::to_string(it->framer.Dropped()) + " bytes outside a frame, " +
                                          std::to_string(it->framer.Refused()) + " frames too long, " +
                                          std::to_string(it->writesRefused) + " writes not sent)");
            close(it->fd);
            it = clients.erase(it);
        }
        m_clientCount.store(static_cast<int>(clients.size()), std::memory_order_relaxed);

        // These three places are fixed: the code below reads watch[0] to watch[2] by number, and
        // the clients follow from 3 in list order.
        watch.assign({{m_stop.Fd(), POLLIN, 0}, {m_listenFd, POLLIN, 0}, {m_exchange->AnswersFd(), POLLIN, 0}});
        for (const Client& c : clients) {
            // A full framer asks for no POLLIN, since poll would otherwise return at once, over
            // and over, for bytes that cannot be taken.
            const short events = static_cast<short>((c.framer.Room() > 0 ? POLLIN : 0) | (c.unsent.empty() ? 0 : POLLOUT));
            watch.push_back({c.fd, events, 0});
        }
        if (poll(watch.data(), watch.size(), Millis(next - Clock::now())) < 0 && errno != EINTR)
            break;
        if ((watch[0].revents & POLLIN) != 0)
            break;
        const Clock::time_point woke = Clock::now();
        size_t i = 3;
        for (Client& c : clients) {
            const short got = watch[i++].revents;
            if ((got & POLLOUT) != 0)
                flush(c);
            // poll reports these two even when not asked for, so a client with a full framer would
            // keep waking the loop if it were left in the list.
            if ((got & (POLLHUP | POLLERR)) != 0 && c.framer.Room() == 0)
                c.leaving = "left"; // with its requests unread: nothing can be answered any more
            else if ((got & (POLLIN | POLLHUP | POLLERR)) != 0 && c.framer.Room() > 0) {
                // Room() is at most kCapacity, the size of buffer, so the read cannot overrun it
                // and Feed has space for all of it.
                const ssize_t n = recv(c.fd, buffer, c.framer.Room(), 0);
                if (n > 0)
                    c.framer.Feed(buffer, static_cast<size_t>(n), woke);
                else if (n == 0)
                    c.leaving = "left";
                else if (errno != EAGAIN && errno != EINTR)
                    c.leaving = std::string("left: ") + std::strerror(errno);
            }
        }
        if ((watch[2].revents & POLLIN) != 0) {
            for (ShareAnswer& a : m_exchange->Answers()) {
                const auto c = std::find_if(clients.begin(), clients.end(), [&a](const Client& x) { return x.id == a.client; });
                if (c == clients.end())
                    continue; // it left while its request was on the line
                c->inFlight = false;
                // Checked before anything is added: with 4090 bytes unsent, an answer of 6 still
                // fits and one of 7 closes the client.
                if (c->unsent.size() + a.bytes.size() > kMostUnsent) {
                    c->leaving = "closed: it takes no answers";
                    continue;
                }
                c->unsent.insert(c->unsent.end(), a.bytes.begin(), a.bytes.end());
                flush(*c);
            }
        }
        // New clients are added only after the loop over revents above; one added earlier would
        // have no entry in watch, and the index would run past its end.
        if ((watch[1].revents & POLLIN) != 0) {
            while (true) {
                sockaddr_storage peer{};
                socklen_t length = sizeof peer;
                const int fd = accept4(m_listenFd, reinterpret_cast<sockaddr*>(&peer), &length,
                                       SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break; // EAGAIN: all taken; anything else: the next readiness tries again
                if (static_cast<int>(clients.size()) >= m_maxClients.load()) {
                    close(fd);
                    ++refused;
                    if (woke >= nextRefusalLine) {
                        LogLine(LogLevel::Warning, who + ": connection from " + PeerText(peer) + " refused, " +
                                                       std::to_string(m_maxClients.load()) + " clients already (" +
                                                       std::to_string(refused) + " refused so far)");
                        nextRefusalLine = woke + kRefusalLineEvery;
                    }
                    continue;
                }
                Client& c = clients.emplace_back();
                c.fd = fd;
                c.id = nextId++;
                c.address = PeerText(peer);
                // Starts the idle time at the connection; the default value is the clock's epoch,
                // which would make a new client look long idle.
                c.lastRequest = woke;
                LogLine(LogLevel::Notice, who + ": client " + c.address + " connected");
            }
        }
        // Runs on each wake-up, not just after a read: an answer just taken frees its client for
        // the next held block, and a frame whose filler wait has run out goes now.
        for (Client& c : clients)
            forward(c, woke);
    }
    // Reached on a stop or a failed poll. Answers still outstanding or unsent are not waited for.
    for (Client& c : clients) {
        LogLine(LogLevel::Notice, who + ": client " + c.address + " closed, the share stops");
        close(c.fd);
    }
    m_clientCount = 0;
}
