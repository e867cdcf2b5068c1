// SPDX-License-Identifier: GPL-3.0-or-later
#include "modbus_server.h"

#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log.h"
#include "modbus_connection.h"

namespace {

using namespace std::chrono_literals;

// Room for every allowed client connecting at once: with a shorter queue the ones beyond it wait
// out a SYN retry, a second or more, before they are even accepted.
int Backlog(int maxClients) {
    return std::clamp(maxClients, 16, SOMAXCONN);
}
using Clock = std::chrono::steady_clock;

constexpr int kLowerPriority = 5; // nice steps below the rest of the gateway

// Out of descriptors, accept fails at once for as long as the listening socket is readable.
constexpr auto kAcceptPause = 500ms;
// A peer that has gone without a word (a network cut) is found within about a minute and a half.
constexpr int kKeepIdle = 60;
constexpr int kKeepInterval = 10;
constexpr int kKeepCount = 3;

// epoll's tags: the server's own descriptors, then one number per connection, never reused, so
// that a write's outcome finds its connection and no later one that got the same descriptor.
constexpr uint64_t kStopTag = 0;
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kOutcomesTag = 2;
constexpr uint64_t kFirstClientTag = 16;

} // namespace

class ModbusServer::Outcomes {
public:
    struct Outcome {
        uint64_t client = 0;
        uint64_t write = 0;
        WriteResult result = WriteResult::NoAnswer;
        std::string note; // for the log: a write refused before the line (the bus logs the others)
    };
    Outcomes() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Outcomes() {
        if (m_fd >= 0)
            close(m_fd);
    }
    Outcomes(const Outcomes&) = delete;
    Outcomes& operator=(const Outcomes&) = delete;
    [[nodiscard]] int Fd() const { return m_fd; }
    void Post(Outcome outcome) {
        {
            const std::lock_guard lock(m_mutex);
            m_outcomes.push_back(std::move(outcome));
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(m_fd, &one, sizeof one);
    }
    std::vector<Outcome> Take() {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(m_fd, &count, sizeof count);
        const std::lock_guard lock(m_mutex);
        return std::exchange(m_outcomes, {});
    }

private:
    int m_fd;
    std::mutex m_mutex;
    std::vector<Outcome> m_outcomes;
};

ModbusServer::ModbusServer(ModbusConfig config, const ReadingStore& store, WriteRequest write)
    : m_config(std::move(config)), m_store(store), m_write(std::move(write)), m_maxClients(m_config.maxClients),
      m_idleTimeoutS(m_config.idleTimeoutS) {}

ModbusServer::~ModbusServer() {
    Stop();
}

bool ModbusServer::Start(std::string* error) {
    std::unique_ptr<modbus_t, decltype(&modbus_free)> ctx(
        modbus_new_tcp_pi(m_config.host.c_str(), std::to_string(m_config.port).c_str()), &modbus_free);
    if (!ctx) {
        *error = std::string("Modbus TCP: ") + modbus_strerror(errno);
        return false;
    }
    m_listenFd = modbus_tcp_pi_listen(ctx.get(), Backlog(m_config.maxClients));
    if (m_listenFd < 0) {
        *error = "Modbus TCP: cannot listen on " + m_config.host + " port " + std::to_string(m_config.port) + ": " +
                 modbus_strerror(errno);
        return false;
    }
    // A client that gives up between the readiness and accept must not leave the thread in accept.
    fcntl(m_listenFd, F_SETFL, fcntl(m_listenFd, F_GETFL) | O_NONBLOCK);
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_outcomes = std::make_shared<Outcomes>();
    m_thread = std::thread(&ModbusServer::Serve, this);
    return true;
}

void ModbusServer::Apply(const ModbusConfig& config) {
    m_maxClients = config.maxClients;
    m_idleTimeoutS = config.idleTimeoutS; // for connections accepted from now on
    // Listening again on a listening socket only sets its queue anew.
    if (m_listenFd >= 0)
        listen(m_listenFd, Backlog(config.maxClients));
}

void ModbusServer::Stop() {
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(m_stopFd, &one, sizeof one);
        m_thread.join();
    }
    if (m_listenFd >= 0)
        close(m_listenFd);
    if (m_stopFd >= 0)
        close(m_stopFd);
    m_listenFd = m_stopFd = -1;
    m_outcomes.reset();
}

void ModbusServer::Serve() {
    pthread_setname_np(pthread_self(), "modbus");
    // Answers come from the store and can wait a moment; a line cannot. Below the bus threads in
    // priority, a flood of Modbus requests takes only what polling leaves of the CPU. (Lowering
    // one's own priority needs no privilege.)
    const auto self = static_cast<id_t>(gettid());
    if (setpriority(PRIO_PROCESS, self, std::min(getpriority(PRIO_PROCESS, self) + kLowerPriority, 19)) != 0)
        LogLine(LogLevel::Notice, std::string("Modbus TCP server: runs at the bus threads' priority, not below: ") +
                                      std::strerror(errno));
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0) {
        LogLine(LogLevel::Error, std::string("Modbus TCP server cannot run: ") + std::strerror(errno));
        return;
    }
    const auto watch = [poller](int op, int fd, uint64_t tag, uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = tag;
        return epoll_ctl(poller, op, fd, &event) == 0;
    };
    watch(EPOLL_CTL_ADD, m_stopFd, kStopTag, EPOLLIN);
    watch(EPOLL_CTL_ADD, m_listenFd, kListenTag, EPOLLIN);
    watch(EPOLL_CTL_ADD, m_outcomes->Fd(), kOutcomesTag, EPOLLIN);

    struct Client {
        int fd = -1;
        ModbusConnection connection;
        bool reading = true; // EPOLLIN is watched
    };
    std::unordered_map<uint64_t, Client> clients;
    uint64_t nextTag = kFirstClientTag;
    const ModbusConnection::Lookup lookup = [this](int unit) { return m_store.Get(unit); };
    const std::shared_ptr<Outcomes> outcomes = m_outcomes;
    const auto drop = [&clients](uint64_t tag) {
        const auto it = clients.find(tag);
        if (it != clients.end()) {
            close(it->second.fd); // leaves the epoll set with it
            clients.erase(it);
        }
    };
    // Sends what a step answered, starts its write, and watches the client for as much as it
    // takes; false when the client is to be closed.
    const auto carryOut = [&](uint64_t tag, Client& client, ModbusConnection::Step& step) {
        for (const std::string& note : step.notes)
            LogLine(LogLevel::Warning, note);
        if (!step.answers.empty() &&
            send(client.fd, step.answers.data(), step.answers.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
                static_cast<ssize_t>(step.answers.size()))
            return false; // gone, or it does not read its answers
        if (step.close)
            return false;
        if (step.write) {
            const ModbusConnection::SvWrite w = *step.write;
            m_write(w.unit, w.raw, [outcomes, tag, w](WriteResult result, const std::string& reason) {
                const bool refused = result == WriteResult::Busy || result == WriteResult::Invalid;
                outcomes->Post({tag, w.id, result,
                                refused ? "Modbus write of " + std::to_string(w.raw) + " to unit " +
                                              std::to_string(w.unit) + " refused: " + reason
                                        : std::string()});
            });
        }
        const bool reading = client.connection.Room() > 0;
        if (reading != client.reading && watch(EPOLL_CTL_MOD, client.fd, tag, reading ? uint32_t{EPOLLIN} : 0u))
            client.reading = reading;
        return true;
    };
    const auto acceptOne = [&](Clock::time_point now) {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return errno;
        if (static_cast<int>(clients.size()) >= m_maxClients.load()) {
            auto longest = clients.end();
            for (auto it = clients.begin(); it != clients.end(); ++it) {
                if (!it->second.connection.Waiting() &&
                    (longest == clients.end() ||
                     it->second.connection.LastRequest() < longest->second.connection.LastRequest()))
                    longest = it;
            }
            if (longest == clients.end()) {
                close(fd); // every slot awaits a write
                return 0;
            }
            drop(longest->first);
        }
        const uint64_t tag = nextTag++;
        if (!watch(EPOLL_CTL_ADD, fd, tag, EPOLLIN)) {
            close(fd);
            return 0;
        }
        // Answers to requests sent back to back go out one after the other: without this the
        // second would wait for the client's acknowledgement of the first.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdle, sizeof kKeepIdle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepInterval, sizeof kKeepInterval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
        const ModbusConnection::Limits limits{ModbusConnection::Limits{}.partial, std::chrono::seconds{m_idleTimeoutS.load()}};
        clients.try_emplace(tag, Client{fd, ModbusConnection(limits, now)});
        return 0;
    };

    Clock::time_point acceptPaused = Clock::time_point::max(); // max: accepting
    bool shortageReported = false;
    std::array<epoll_event, 64> events{};
    std::array<uint8_t, 1024> received{};
    for (bool stopping = false; !stopping;) {
        Clock::time_point due = acceptPaused;
        for (const auto& [tag, client] : clients)
            due = std::min(due, client.connection.Due());
        int waitMs = -1;
        if (due != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
            waitMs = static_cast<int>(std::clamp<long long>(left, 0, 60000));
        }
        const int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()), waitMs);
        if (ready < 0 && errno != EINTR) {
            LogLine(LogLevel::Error, std::string("Modbus TCP server stopped: ") + std::strerror(errno));
            break;
        }
        const Clock::time_point now = Clock::now();
        for (int i = 0; i < ready && !stopping; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kStopTag) {
                stopping = true;
            } else if (tag == kListenTag) {
                const int error = acceptOne(now);
                if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                    if (!shortageReported)
                        LogLine(LogLevel::Warning, std::string("Modbus TCP: cannot accept clients: ") +
                                                       std::strerror(error) + "; trying again every 0.5 s");
                    shortageReported = true;
                    watch(EPOLL_CTL_MOD, m_listenFd, kListenTag, 0);
                    acceptPaused = now + kAcceptPause;
                } else if (error == 0 && shortageReported) {
                    LogLine(LogLevel::Notice, "Modbus TCP: accepting clients again");
                    shortageReported = false;
                }
            } else if (tag == kOutcomesTag) {
                for (ModbusServer::Outcomes::Outcome& o : outcomes->Take()) {
                    const auto it = clients.find(o.client);
                    if (!o.note.empty())
                        LogLine(LogLevel::Warning, o.note);
                    if (it == clients.end())
                        continue; // the client left meanwhile
                    ModbusConnection::Step step = it->second.connection.Finish(o.write, o.result, now, lookup);
                    if (!carryOut(o.client, it->second, step))
                        drop(o.client);
                }
            } else if (const auto it = clients.find(tag); it != clients.end()) {
                Client& client = it->second;
                const size_t room = std::min(received.size(), client.connection.Room());
                const ssize_t got = room == 0 ? 0 : recv(client.fd, received.data(), room, MSG_DONTWAIT);
                if (room == 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) {
                    if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0)
                        drop(tag);
                    continue; // nothing after all (the tag may be of a client accepted in this round)
                }
                if (got <= 0) {
                    drop(tag); // gone
                    continue;
                }
                ModbusConnection::Step step =
                    client.connection.Receive(received.data(), static_cast<size_t>(got), now, lookup);
                if (!carryOut(tag, client, step))
                    drop(tag);
            }
        }
        const Clock::time_point now2 = Clock::now();
        if (now2 >= acceptPaused) {
            acceptPaused = Clock::time_point::max();
            watch(EPOLL_CTL_MOD, m_listenFd, kListenTag, EPOLLIN);
        }
        std::vector<uint64_t> expired;
        for (auto& [tag, client] : clients) {
            if (now2 >= client.connection.Due())
                expired.push_back(tag);
        }
        for (const uint64_t tag : expired) {
            Client& client = clients.at(tag);
            ModbusConnection::Step step = client.connection.Expire(now2, lookup);
            if (!carryOut(tag, client, step))
                drop(tag);
        }
    }
    for (const auto& [tag, client] : clients)
        close(client.fd);
    close(poller);
}
