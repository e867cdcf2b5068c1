// SPDX-License-Identifier: GPL-3.0-or-later
#include "modbus_server.h"

#include <fcntl.h>
#include <modbus.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "log.h"

namespace {

using namespace std::chrono_literals;

// Room for every allowed client connecting at once: with a shorter queue the ones beyond it wait
// out a SYN retry, a second or more, before they are even accepted.
int Backlog(int maxClients) {
    return std::clamp(maxClients, 16, SOMAXCONN);
}

constexpr int kLowerPriority = 5; // nice steps below the rest of the gateway

// Out of descriptors, accept fails at once for as long as the listening socket is readable.
constexpr auto kAcceptPause = 500ms;
// A flood of connections refused is said once, and then once a minute with how many.
constexpr auto kRefusalLineEvery = 60s;

// epoll's tags: the server's own descriptors, then one number per client (ServedClient).
constexpr uint64_t kStopTag = 0;
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kOutcomesTag = 2;
constexpr uint64_t kFirstClientTag = 16;

std::string Failed(const std::string& what) {
    return "Modbus TCP: " + what + ": " + std::strerror(errno);
}

bool Watch(int poller, int op, int fd, uint64_t tag, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    return epoll_ctl(poller, op, fd, &event) == 0;
}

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
        // Fails only with EAGAIN, a counter at its highest: readable already.
        const uint64_t one = 1;
        if (write(m_fd, &one, sizeof one) < 0 && errno != EAGAIN)
            LogLine(LogLevel::Error, Failed("a write's outcome cannot be handed to the server"));
    }
    std::vector<Outcome> Take() {
        // Nothing to read (EAGAIN) when a Post came between an earlier read and its lock.
        uint64_t count = 0;
        if (read(m_fd, &count, sizeof count) < 0 && errno != EAGAIN)
            LogLine(LogLevel::Error, Failed("the writes' outcomes cannot be read"));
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
      m_idleTimeoutS(m_config.idleTimeoutS) {
    m_context.lookup = [this](int unit) { return m_store.Get(unit); };
}

ModbusServer::~ModbusServer() {
    Stop();
}

int ModbusServer::Listen(std::string* error) {
    std::unique_ptr<modbus_t, decltype(&modbus_free)> ctx(
        modbus_new_tcp_pi(m_config.host.c_str(), std::to_string(m_config.port).c_str()), &modbus_free);
    if (!ctx) {
        const int e = errno;
        *error = std::string("Modbus TCP: ") + modbus_strerror(e);
        return e;
    }
    m_listenFd = modbus_tcp_pi_listen(ctx.get(), Backlog(m_config.maxClients));
    if (m_listenFd < 0) {
        const int e = errno;
        *error = "Modbus TCP: cannot listen on " + m_config.host + " port " + std::to_string(m_config.port) + ": " +
                 modbus_strerror(e);
        return e;
    }
    return 0;
}

bool ModbusServer::Start(std::string* error, ModbusServer* running) {
    const int e = Listen(error);
    if (e == 0)
        return StartServing(error);
    // The same port on another address that holds this one or is held by it (127.0.0.1 and
    // 0.0.0.0): the running server lets go of it first, and listens again if this one still
    // cannot. Its clients are closed either way.
    if (e != EADDRINUSE || running == nullptr || !running->m_thread.joinable() ||
        running->m_config.port != m_config.port)
        return false;
    running->Stop();
    if (Listen(error) == 0 && StartServing(error))
        return true;
    std::string again;
    if (running->Start(&again))
        *error += "; still serving on " + running->m_config.host;
    else
        *error += "; nor can " + running->m_config.host + " be served again: " + again;
    return false;
}

bool ModbusServer::StartServing(std::string* error) {
    // A client that gives up between the readiness and accept must not leave the thread in accept.
    const int flags = fcntl(m_listenFd, F_GETFL);
    if (flags < 0 || fcntl(m_listenFd, F_SETFL, flags | O_NONBLOCK) != 0) {
        *error = Failed("the listening socket cannot be made non-blocking");
        Close();
        return false;
    }
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_outcomes = std::make_shared<Outcomes>();
    m_poller = epoll_create1(EPOLL_CLOEXEC);
    if (m_stopFd < 0 || m_outcomes->Fd() < 0 || m_poller < 0) {
        *error = Failed("the server cannot wait for its clients");
        Close();
        return false;
    }
    if (!Watch(m_poller, EPOLL_CTL_ADD, m_stopFd, kStopTag, EPOLLIN) ||
        !Watch(m_poller, EPOLL_CTL_ADD, m_listenFd, kListenTag, EPOLLIN) ||
        !Watch(m_poller, EPOLL_CTL_ADD, m_outcomes->Fd(), kOutcomesTag, EPOLLIN)) {
        *error = Failed("the server cannot watch its sockets");
        Close();
        return false;
    }
    m_context.poller = m_poller;
    const std::shared_ptr<Outcomes> outcomes = m_outcomes;
    m_context.write = [this, outcomes](uint64_t client, const ModbusConnection::SvWrite& w) {
        m_write(w.unit, w.raw, [outcomes, client, w](WriteResult result, const std::string& reason) {
            const bool refused = result == WriteResult::Busy || result == WriteResult::Invalid;
            outcomes->Post({client, w.id, result,
                            refused ? "Modbus write of " + std::to_string(w.raw) + " to unit " + std::to_string(w.unit) +
                                          " refused: " + reason
                                    : std::string()});
        });
    };
    m_nextNumber = kFirstClientTag;
    m_acceptPaused = Clock::time_point::max();
    m_shortageReported = false;
    m_refused = 0;
    m_nextRefusalLine = Clock::time_point::min();
    try {
        m_thread = std::thread(&ModbusServer::Serve, this);
    } catch (const std::system_error& e) {
        *error = std::string("Modbus TCP: the server's thread cannot start: ") + e.what();
        Close();
        return false;
    }
    return true;
}

void ModbusServer::Apply(const ModbusConfig& config) {
    m_maxClients = config.maxClients;
    m_idleTimeoutS = config.idleTimeoutS; // for connections accepted from now on
    // Listening again on a listening socket only sets its queue anew.
    if (m_listenFd >= 0 && listen(m_listenFd, Backlog(config.maxClients)) != 0)
        LogLine(LogLevel::Warning, Failed("the listening queue keeps its length"));
}

void ModbusServer::Stop() {
    if (m_thread.joinable()) {
        // Fails only with a counter at its highest, which the thread has seen already.
        const uint64_t one = 1;
        if (write(m_stopFd, &one, sizeof one) < 0 && errno != EAGAIN)
            LogLine(LogLevel::Error, Failed("the server cannot be told to stop"));
        m_thread.join();
    }
    Close();
}

void ModbusServer::Close() {
    for (int* fd : {&m_listenFd, &m_stopFd, &m_poller}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    m_outcomes.reset();
    m_context.poller = -1;
    m_context.write = nullptr;
}

void ModbusServer::Serve() {
    if (const int e = pthread_setname_np(pthread_self(), "modbus"); e != 0)
        LogLine(LogLevel::Notice, std::string("Modbus TCP server: its thread has no name: ") + std::strerror(e));
    // Answers come from the store and can wait a moment; a line cannot. Below the bus threads in
    // priority, a flood of Modbus requests takes only what polling leaves of the CPU. (Lowering
    // one's own priority needs no privilege.)
    const auto self = static_cast<id_t>(gettid());
    if (setpriority(PRIO_PROCESS, self, std::min(getpriority(PRIO_PROCESS, self) + kLowerPriority, 19)) != 0)
        LogLine(LogLevel::Notice, std::string("Modbus TCP server: runs at the bus threads' priority, not below: ") +
                                      std::strerror(errno));
    std::array<epoll_event, 64> events{};
    for (bool stopping = false; !stopping;) {
        m_clientCount.store(static_cast<int>(m_clients.size()), std::memory_order_relaxed);
        const int ready = epoll_wait(m_poller, events.data(), static_cast<int>(events.size()), WaitMs());
        if (ready < 0 && errno != EINTR) {
            LogLine(LogLevel::Error, Failed("the server stopped"));
            break;
        }
        const Clock::time_point now = Clock::now();
        for (int i = 0; i < ready && !stopping; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kStopTag) {
                stopping = true;
            } else if (tag == kListenTag) {
                AcceptClient(now);
            } else if (tag == kOutcomesTag) {
                TakeOutcomes(now);
            } else if (const auto it = m_clients.find(tag); it != m_clients.end()) {
                // (A tag not found: a client closed earlier in this round.)
                if (!it->second.Read(events[i].events, now))
                    m_clients.erase(it);
            }
        }
        ExpireClients(Clock::now());
    }
    m_clients.clear();
}

int ModbusServer::WaitMs() const {
    Clock::time_point due = m_acceptPaused;
    for (const auto& [number, client] : m_clients)
        due = std::min(due, client.Due());
    if (due == Clock::time_point::max())
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

void ModbusServer::AcceptClient(Clock::time_point now) {
    std::string peer;
    const int fd = ServedClient::Accept(m_listenFd, &peer);
    if (fd < 0) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            if (!m_shortageReported)
                LogLine(LogLevel::Warning, std::string("Modbus TCP: cannot accept clients: ") + std::strerror(error) +
                                               "; trying again every 0.5 s");
            m_shortageReported = true;
            WatchListener(false);
            m_acceptPaused = now + kAcceptPause;
        }
        return; // else gone before it was taken, or none waiting after all
    }
    if (m_shortageReported) {
        LogLine(LogLevel::Notice, "Modbus TCP: accepting clients again");
        m_shortageReported = false;
    }
    if (static_cast<int>(m_clients.size()) >= m_maxClients.load()) {
        auto quietest = m_clients.end();
        for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
            if (it->second.MayGiveWay(now) &&
                (quietest == m_clients.end() || it->second.LastRequest() < quietest->second.LastRequest()))
                quietest = it;
        }
        if (quietest == m_clients.end()) {
            close(fd);
            Refused(peer, now);
            return;
        }
        m_clients.erase(quietest);
    }
    const uint64_t number = m_nextNumber++;
    const ModbusConnection::Limits limits{ModbusConnection::Limits{}.partial, std::chrono::seconds{m_idleTimeoutS.load()}};
    ServedClient client(m_context, fd, number, limits, now);
    std::string why;
    if (!client.Open(&why)) {
        LogLine(LogLevel::Warning, "Modbus TCP: a client from " + peer + " is closed: " + why);
        return;
    }
    m_clients.try_emplace(number, std::move(client));
}

void ModbusServer::Refused(const std::string& peer, Clock::time_point now) {
    ++m_refused;
    if (now < m_nextRefusalLine)
        return; // counted, and said with the next line
    std::string line = "Modbus TCP: a client from " + peer + " refused: all " + std::to_string(m_clients.size()) +
                       " connections are in use (max_clients)";
    if (m_refused > 1)
        line += "; " + std::to_string(m_refused - 1) + " more refused since the last such line";
    LogLine(LogLevel::Warning, line);
    m_refused = 0;
    m_nextRefusalLine = now + kRefusalLineEvery;
}

void ModbusServer::TakeOutcomes(Clock::time_point now) {
    for (Outcomes::Outcome& o : m_outcomes->Take()) {
        if (!o.note.empty())
            LogLine(LogLevel::Warning, o.note);
        const auto it = m_clients.find(o.client);
        if (it != m_clients.end() && !it->second.Outcome(o.write, o.result, now))
            m_clients.erase(it); // (not found: the client left meanwhile)
    }
}

void ModbusServer::ExpireClients(Clock::time_point now) {
    if (now >= m_acceptPaused) {
        m_acceptPaused = Clock::time_point::max();
        WatchListener(true);
    }
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        if (now >= it->second.Due() && !it->second.Expire(now))
            it = m_clients.erase(it);
        else
            ++it;
    }
}

void ModbusServer::WatchListener(bool accepting) {
    if (Watch(m_poller, EPOLL_CTL_MOD, m_listenFd, kListenTag, accepting ? uint32_t{EPOLLIN} : 0u))
        return;
    LogLine(LogLevel::Error, Failed(accepting ? "cannot accept clients again" : "cannot pause accepting"));
    if (accepting)
        m_acceptPaused = Clock::now() + kAcceptPause; // tried again after the pause
}
