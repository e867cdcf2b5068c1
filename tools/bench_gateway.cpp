// SPDX-License-Identifier: GPL-3.0-or-later
// bench_gateway: orvel-gateway on paced simulated buses (bytes at line speed, 10 ms turnaround).
// Prints: the readings per second of one bus of 10 controllers at 9600 8N1 beside its wire floor;
// the gateway's CPU and memory with 16 buses of 30 controllers publishing every reading, and its
// CPU against the line's and publishing's floors; the readings an hour per steady controller with
// the defaults, and the CPU then; the time from a reading's
// stamp to a subscriber; the answer times of 50 Modbus TCP clients and the polling rate while
// they read, alone and with 2 more sending illegal counts twice a second; the gateway's wake-ups, what this host charges for one, what the wake-ups of a
// thread per bus cost here with no work at all, and what the line alone costs (requests written,
// answers read, nothing else) and publishing alone costs (the same messages, QoS 1, nothing else);
// the gateway's memory through a broker outage at full rate, and how soon after the broker's
// return its whole state is there again; the longest gap in any controller's readings while the
// configuration is reloaded unchanged once a second; on a shared bus, a share client's answer
// time (p50, p99) beside the bare line's, and the bus's readings per second with 1 and 4 clients
// asking flat out beside none.
// A program that prints figures, not a test.
// Needs mosquitto.
//
//   bench_gateway [seconds per measurement, default 10] [seconds of the broker outage, default 30]
//   bench_gateway --reload [reloads, default 10]     the reload figure alone
//   bench_gateway --share [seconds, default 10]      the shared bus's figures alone
//   bench_gateway --memory [seconds, default 10]     resident memory and CPU at 16, 64 and 128 buses
//   bench_gateway --paired OTHER-GATEWAY [seconds per interval, default 10] [intervals, default 8]
//                                                    this build's gateway against another, side by side
#include <filesystem>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer_timing.h"
#include "bus_poller.h"
#include "share_listener.h"
#include "protocol.h"
#include "sim_server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTurnaroundMs = 10;
constexpr int kBuses = 16;       // of the plant
constexpr int kControllers = 30; // on each of its buses

// Turnarounds of 8 to 12 ms: the buses drift apart as a plant's do, rather than answering in step,
// which would hand the gateway its readings in convenient bursts.
int PlantTurnaroundMs(size_t bus) {
    return kTurnaroundMs - 2 + static_cast<int>(bus % 5);
}

int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    close(s);
    return ntohs(a.sin_port);
}

// Starts args[0] with args; its standard output (error) goes to stdoutFd (stderrFd) when given.
pid_t Spawn(const std::vector<std::string>& args, int stdoutFd = -1, int stderrFd = -1) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    if (stderrFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed != 0 ? -1 : pid;
}

void End(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// CPU time of a whole process, in seconds, from its CPU clock.
double ProcessCpu(pid_t pid) {
    clockid_t id{};
    timespec t{};
    if (clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &t) != 0)
        return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU time, in seconds, of a process's threads by what they do: the bus threads ("bus ..."), the
// MQTT publisher ("mqtt") and the rest (Modbus server, main thread). From the scheduler's own
// account of each thread (/proc's "schedstat", its time on a processor in nanoseconds), as
// /proc's stat counts in ticks of 10 ms, too coarse for threads that each run a few milliseconds
// a second.
struct ThreadCpu {
    double bus = 0;
    double mqtt = 0;
    double rest = 0;
    [[nodiscard]] double All() const { return bus + mqtt + rest; }
};

ThreadCpu CpuByThread(pid_t pid) {
    ThreadCpu sum;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream schedstat(task.path() / "schedstat");
        uint64_t ns = 0;
        schedstat >> ns;
        const double seconds = static_cast<double>(ns) / 1e9;
        (name.rfind("bus ", 0) == 0 ? sum.bus : name == "mqtt" ? sum.mqtt : sum.rest) += seconds;
    }
    return sum;
}

// Context switches of a process's threads by what they do, as CpuByThread: each is a thread going
// to sleep or being put aside, so their count is the wake-ups, a figure that does not depend on
// the host.
struct ThreadWakeUps {
    uint64_t bus = 0;
    uint64_t mqtt = 0;
    uint64_t rest = 0;
    [[nodiscard]] uint64_t All() const { return bus + mqtt + rest; }
};

ThreadWakeUps WakeUps(pid_t pid) {
    ThreadWakeUps sum;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        std::string name;
        uint64_t switches = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0)
                name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
        (name.rfind("bus ", 0) == 0 ? sum.bus : name == "mqtt" ? sum.mqtt : sum.rest) += switches;
    }
    return sum;
}

// What this host charges a thread for one sleep and wake-up while little else runs: on a virtual
// machine the way out of an idle processor and back can cost far more than on bare metal, and
// that cost, not the gateway's own work, then dominates the CPU figure of a mostly idle program.
double WakeUpCostUs() {
    constexpr int kRounds = 2000;
    rusage before{};
    rusage after{};
    getrusage(RUSAGE_THREAD, &before);
    for (int i = 0; i < kRounds; ++i)
        std::this_thread::sleep_for(1ms);
    getrusage(RUSAGE_THREAD, &after);
    const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return (us(after.ru_utime) + us(after.ru_stime) - us(before.ru_utime) - us(before.ru_stime)) / kRounds;
}

double ThreadCpuUs() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

// The calling thread's context switches so far, as WakeUps counts the gateway's.
uint64_t ThreadSwitches() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return static_cast<uint64_t>(r.ru_nvcsw + r.ru_nivcsw);
}

// Runs body on count threads for the given seconds (body returns when stop is set) and gives
// the share of one core they used together, each thread's CPU taken around its body; switches, if
// given, gets their context switches together.
double ThreadsShare(size_t count, int seconds, const std::function<void(size_t, const std::atomic<bool>&)>& body,
                    uint64_t* switches = nullptr) {
    std::atomic<bool> stop{false};
    std::vector<double> used(count);
    std::vector<uint64_t> switched(count);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            const double begin = ThreadCpuUs();
            const uint64_t switchedBefore = ThreadSwitches();
            body(i, stop);
            used[i] = ThreadCpuUs() - begin;
            switched[i] = ThreadSwitches() - switchedBefore;
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (std::thread& t : threads)
        t.join();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    double sum = 0;
    for (const double us : used)
        sum += us;
    if (switches != nullptr)
        *switches = std::accumulate(switched.begin(), switched.end(), uint64_t{0});
    return sum / took / 1e4;
}

// The least any gateway with a thread per bus can cost for these readings on this host: a thread
// per bus that does nothing but sleep from one reading to the next, each at its share of the
// rate the gateway polled, their phases spread. A bus thread has to run once per answer to send
// the next request, so this is the wake-ups' own price, without any work. Percent of one core.
double WakeUpFloor(int buses, double readingsPerSecond, int seconds) {
    if (readingsPerSecond <= 0)
        return 0;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(buses / readingsPerSecond));
    const auto start = Clock::now();
    return ThreadsShare(static_cast<size_t>(buses), seconds, [&](size_t b, const std::atomic<bool>& stop) {
        auto next = start + period * static_cast<long>(b) / buses;
        while (!stop) {
            std::this_thread::sleep_until(next);
            next += period;
        }
    });
}

// The least the line itself costs a thread per bus on this host: each thread does only what no
// poller can leave out, on the same paced buses the gateway polled: write a request, sleep until
// its answer is whole (the turnaround known in advance, so no wake-up is spent looking early),
// read it once. No answer is checked and nothing is published. Returns the share of one core
// and the readings per second it made.
struct LineFloor {
    double cpu = 0;
    double rate = 0;
    double wakeUpsPerReading = 0;
};

LineFloor MeasureLineFloor(const std::vector<std::string>& devices, int controllers, int seconds) {
    std::atomic<uint64_t> readings{0};
    uint64_t switches = 0;
    const auto character = CharacterTime(9600, 8, 0, 1);
    const auto start = Clock::now();
    const double cpu = ThreadsShare(devices.size(), seconds, [&](size_t b, const std::atomic<bool>& stop) {
        const int fd = open(devices[b].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        cfsetspeed(&t, B9600);
        tcsetattr(fd, TCSANOW, &t);
        const auto answerTime = character * (POLL_BLOCK_LENGTH + READ_ANSWER_LENGTH) +
                                std::chrono::milliseconds(PlantTurnaroundMs(b)) + std::chrono::microseconds(500);
        FrameBuffer request;
        unsigned char answer[64];
        for (int i = 0; !stop; ++i) {
            BuildPollRequest(request, 1 + i / 2 % controllers, i % 2);
            const auto sent = Clock::now();
            if (write(fd, request, POLL_BLOCK_LENGTH) != POLL_BLOCK_LENGTH)
                break;
            std::this_thread::sleep_until(sent + answerTime);
            if (read(fd, answer, sizeof answer) > 0)
                ++readings;
        }
        close(fd);
    }, &switches);
    const double count = static_cast<double>(readings);
    return {cpu, count / std::chrono::duration<double>(Clock::now() - start).count(),
            count > 0 ? static_cast<double>(switches) / count : 0};
}

long RssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

std::vector<SimController> Controllers(int count) {
    std::vector<SimController> list;
    for (int a = 1; a <= count; ++a)
        list.push_back({a, 20.0 + a, 30.0 + a, 1});
    return list;
}

// moving: PV drifts toward SV, as an oven heating up; else every value stays as it is.
std::unique_ptr<SimServer> PacedBus(int controllers, int turnaroundMs = kTurnaroundMs, bool moving = true) {
    SimOptions o;
    o.controllers = Controllers(controllers);
    o.pvMoves = moving;
    o.pace = true;
    o.speed = 9600;
    o.turnaroundMs = turnaroundMs;
    auto bus = std::make_unique<SimServer>(o);
    std::string error;
    if (!bus->Start(&error)) {
        std::fprintf(stderr, "bench_gateway: %s\n", error.c_str());
        std::exit(1);
    }
    return bus;
}

// Counts readings arriving at the broker, how long after their stamp they arrive, the longest
// time between two PV readings of one controller, and controllers said offline.
class Listener {
public:
    explicit Listener(int port) {
        mosquitto_lib_init();
        m_client = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(m_client, &Listener::OnMessage);
        if (mosquitto_connect(m_client, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS) {
            mosquitto_subscribe(m_client, nullptr, "orvelseries/#", 0); // readings and availability told by their last level
            mosquitto_loop_start(m_client);
        }
    }
    ~Listener() {
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, true);
        mosquitto_destroy(m_client);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    uint64_t Count() const { return m_count.load(); }
    // Readings per hour of a topic, from the time between its first and last reading since the
    // listener started, summed over the topics that had two or more.
    double PerHourOfAll() {
        const std::lock_guard lock(m_mutex);
        double perHour = 0;
        for (const auto& [topic, seen] : m_seen) {
            const double span = std::chrono::duration<double>(seen.last - seen.first).count();
            if (seen.count > 1 && span > 0)
                perHour += static_cast<double>(seen.count - 1) / span * 3600;
        }
        return perHour;
    }
    std::vector<double> TakeLatencies() {
        const std::lock_guard lock(m_mutex);
        std::vector<double> taken;
        taken.swap(m_latencies);
        return taken;
    }
    // The longest gap since the last call, in milliseconds, with the controller's PV topic.
    std::pair<double, std::string> TakeLongestGap() {
        const std::lock_guard lock(m_mutex);
        return std::exchange(m_longestGap, {});
    }
    uint64_t Offline() const { return m_offline.load(); }

private:
    static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* m) {
        auto* l = static_cast<Listener*>(self);
        const auto now = std::chrono::system_clock::now();
        const std::string topic = m->topic;
        if (topic.size() > 13 && topic.compare(topic.size() - 13, 13, "/availability") == 0) {
            l->m_offline += std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)) ==
                            "offline";
            return;
        }
        const bool reading = topic.size() > 3 && (topic.compare(topic.size() - 3, 3, "/pv") == 0 ||
                                                  topic.compare(topic.size() - 3, 3, "/sv") == 0);
        if (!reading)
            return;
        ++l->m_count;
        {
            const std::lock_guard lock(l->m_mutex);
            Seen& seen = l->m_seen[topic];
            seen.last = Clock::now();
            if (seen.count++ == 0)
                seen.first = seen.last;
        }
        if (topic.compare(topic.size() - 3, 3, "/pv") == 0) {
            const auto arrived = Clock::now();
            const std::lock_guard lock(l->m_mutex);
            const auto [last, first] = l->m_lastPv.try_emplace(topic, arrived);
            const double gap = std::chrono::duration<double, std::milli>(arrived - last->second).count();
            if (!first && gap > l->m_longestGap.first)
                l->m_longestGap = {gap, topic};
            last->second = arrived;
        }
        // The stamp has milliseconds and the local offset; parse it back to a point in time.
        const auto json = nlohmann::json::parse(std::string(static_cast<const char*>(m->payload),
                                                             static_cast<size_t>(m->payloadlen)),
                                                 nullptr, false);
        if (json.is_discarded() || !json.contains("time"))
            return;
        const std::string t = json["time"];
        std::tm tm{};
        int ms = 0, offH = 0, offM = 0;
        char sign = '+';
        if (std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d.%d%c%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, &ms, &sign, &offH, &offM) != 10)
            return;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        const long offset = (sign == '-' ? -1 : 1) * (offH * 3600L + offM * 60L);
        const auto stamp = std::chrono::system_clock::from_time_t(timegm(&tm) - offset) + std::chrono::milliseconds(ms);
        const double latency = std::chrono::duration<double, std::milli>(now - stamp).count();
        const std::lock_guard lock(l->m_mutex);
        l->m_latencies.push_back(latency);
    }

    struct Seen {
        uint64_t count = 0;
        Clock::time_point first;
        Clock::time_point last;
    };
    struct mosquitto* m_client = nullptr;
    std::atomic<uint64_t> m_count{0};
    std::atomic<uint64_t> m_offline{0};
    std::mutex m_mutex; // guards everything below
    std::vector<double> m_latencies;
    std::map<std::string, Clock::time_point> m_lastPv;
    std::pair<double, std::string> m_longestGap;
    std::map<std::string, Seen> m_seen;
};

struct ModbusLoad {
    std::vector<double> answers; // ms from a request's send to its whole answer, while measuring
    size_t connected = 0;
    size_t wrong = 0;            // answers that are no 10-byte read of input registers
    size_t illegal = 0;          // illegal counts sent, and answered "illegal data value"
    size_t illegalWrong = 0;     // illegal counts answered otherwise, or not before the next
};

// The clients stand for SCADA systems and HMIs on other machines: one thread drives every
// connection (a request, its answer, the next request), with raw frames and epoll, and at a lower
// priority than the rest of this box, so that the load generator's own CPU weighs as little as it
// can on what is measured. Each loop reads input registers 0-4 twice, 10 registers. `spoilers`
// more clients each ask for 126 input registers, an illegal count, twice a second, as a broken
// or hostile client would.
ModbusLoad LoadModbus(int port, int units, int spoilers, const std::atomic<bool>& stop,
                      const std::atomic<bool>& measuring) {
    constexpr int kClients = 50;
    constexpr auto kSpoilerPeriod = 500ms;
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    ModbusLoad load;
    struct Client {
        int fd = -1;
        int unit = 1;
        uint16_t transaction = 0;
        Clock::time_point sent;
        std::vector<uint8_t> in;
    };
    std::vector<Client> clients(kClients);
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    const auto connectTo = [port]() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    };
    struct Spoiler {
        int fd = -1;
        Clock::time_point next;
        bool pending = false; // an illegal count sent, its answer not yet looked at
    };
    std::vector<Spoiler> spoiling(static_cast<size_t>(spoilers));
    for (size_t i = 0; i < spoiling.size(); ++i) {
        spoiling[i].fd = connectTo();
        spoiling[i].next = Clock::now() + kSpoilerPeriod * static_cast<int>(i) / spoilers; // spread over the period
    }
    const auto spoil = [&](Clock::time_point now) {
        for (Spoiler& s : spoiling) {
            if (s.fd < 0 || now < s.next)
                continue;
            if (s.pending) {
                uint8_t answer[64];
                const ssize_t got = recv(s.fd, answer, sizeof answer, MSG_DONTWAIT);
                if (got != 9 || answer[7] != 0x84 || answer[8] != 0x03)
                    ++load.illegalWrong;
            }
            constexpr uint8_t kIllegal[12] = {0, 1, 0, 0, 0, 6, 1, 4, 0, 0, 0, 0x7e};
            s.pending = ::send(s.fd, kIllegal, sizeof kIllegal, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kIllegal);
            if (s.pending && measuring)
                ++load.illegal;
            s.next = now + kSpoilerPeriod;
        }
    };
    const auto ask = [](Client& c) {
        ++c.transaction;
        const uint8_t frame[12] = {static_cast<uint8_t>(c.transaction >> 8), static_cast<uint8_t>(c.transaction), 0, 0, 0, 6,
                                   static_cast<uint8_t>(c.unit), 4, 0, 0, 0, 5};
        c.sent = Clock::now();
        return ::send(c.fd, frame, sizeof frame, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof frame);
    };
    for (int i = 0; i < kClients; ++i) {
        Client& c = clients[static_cast<size_t>(i)];
        c.unit = 1 + i % units;
        c.fd = connectTo();
        if (c.fd < 0)
            continue;
        ++load.connected;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(poller, EPOLL_CTL_ADD, c.fd, &e);
        ask(c);
    }
    std::vector<epoll_event> ready(kClients);
    while (!stop) {
        spoil(Clock::now());
        const int n = epoll_wait(poller, ready.data(), kClients, spoilers > 0 ? 5 : 100);
        for (int k = 0; k < n; ++k) {
            Client& c = clients[ready[static_cast<size_t>(k)].data.u32];
            uint8_t buffer[512];
            const ssize_t got = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0) {
                epoll_ctl(poller, EPOLL_CTL_DEL, c.fd, nullptr);
                continue;
            }
            c.in.insert(c.in.end(), buffer, buffer + got);
            // An answer: MBAP header (7), function 4, byte count 10, five registers.
            constexpr size_t kAnswer = 7 + 2 + 10;
            if (c.in.size() < 9)
                continue;
            const size_t whole = c.in[7] == 4 ? kAnswer : 9; // an exception answer is 9 bytes
            if (c.in.size() < whole)
                continue;
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - c.sent).count();
            if (whole != kAnswer || c.in[8] != 10 || ((c.in[0] << 8) | c.in[1]) != c.transaction)
                ++load.wrong;
            else if (measuring)
                load.answers.push_back(ms);
            c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(whole));
            ask(c);
        }
    }
    for (Client& c : clients) {
        if (c.fd >= 0)
            close(c.fd);
    }
    for (Spoiler& s : spoiling) {
        if (s.fd >= 0)
            close(s.fd);
    }
    close(poller);
    return load;
}

// The least publishing these readings costs on this host: one libmosquitto client sending as
// many messages a second, of a reading's size, QoS 1 and retained, in rounds every 5 ms as the
// gateway does, and reading the broker's acknowledgements; nothing else. Topics under "floor/",
// which the listener does not count.
double PublishingFloor(int port, double perSecond, int seconds) {
    mosquitto* client = mosquitto_new(nullptr, true, nullptr);
    if (client == nullptr)
        return 0;
    if (mosquitto_connect(client, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(client);
        return 0;
    }
    for (int i = 0; i < 20; ++i)
        mosquitto_loop(client, 10, 1); // the connection acknowledged
    const std::string payload = R"({"value":25.3,"decimals":1,"time":"2026-12-13T20:40:00.123+00:00"})";
    const double share = ThreadsShare(1, seconds, [&](size_t, const std::atomic<bool>& stop) {
        auto next = Clock::now();
        double owed = 0;
        int sent = 0;
        while (!stop) {
            next += 5ms;
            std::this_thread::sleep_until(next);
            for (owed += perSecond * 0.005; owed >= 1; owed -= 1, ++sent) {
                const std::string topic =
                    "floor/line" + std::to_string(sent % kBuses) + "/" + std::to_string(sent / kBuses % kControllers + 1) + "/pv";
                mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                  true);
            }
            mosquitto_loop_read(client, 1);
            mosquitto_loop_write(client, 1);
            mosquitto_loop_misc(client);
        }
    });
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
    return share;
}

struct Floors {
    double wakeUps = 0;
    double line = 0;
    double lineRate = 0;
    double lineWakeUps = 0; // per reading
    double publishing = 0;
};

// The floors are measured in a process of their own, as the gateway runs in its own: a thread
// woken in the process that holds the simulated buses would find its address space already
// loaded, which on a virtual machine makes a wake-up markedly cheaper than the gateway's.
Floors MeasureFloorsApart(const std::vector<std::string>& devices, int brokerPort, double rate, int seconds) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    std::vector<std::string> args = {"/proc/self/exe", "--floors", std::to_string(seconds), std::to_string(brokerPort),
                                     std::to_string(rate)};
    args.insert(args.end(), devices.begin(), devices.end());
    const pid_t pid = Spawn(args, out[1]);
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n = 0; pid > 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    Floors f;
    if (std::sscanf(text.c_str(), "%lf %lf %lf %lf %lf", &f.wakeUps, &f.line, &f.lineRate, &f.lineWakeUps,
                    &f.publishing) != 5)
        std::fprintf(stderr, "bench_gateway: the floors were not measured\n");
    return f;
}

void OneBus(int seconds) {
    auto sim = PacedBus(10);
    BusConfig config;
    config.name = "bench";
    config.device = sim->DevicePath();
    config.timeoutMs = 25;
    config.controllers.clear();
    for (int a = 1; a <= 10; ++a) {
        ControllerConfig c;
        c.address = a;
        c.readings.publish = PublishMode::Every; // every reading counted as it is taken
        config.controllers.push_back(c);
    }
    GatewayEvents events; // nobody takes them, nor publishes: the poller's own count is read
    PublishOutlet nowhere;
    ReadingStore store;
    BusPoller poller(config, TopicLayout("orvelseries", "bench"), events, nowhere, store);
    poller.Start();
    std::this_thread::sleep_for(1s); // every controller's decimals known
    const uint64_t before = poller.Readings();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = static_cast<double>(poller.Readings() - before) / took;
    poller.Stop();
    const auto character = CharacterTime(9600, 8, 0, 1);
    const double perReadingMs =
        std::chrono::duration<double, std::milli>(character * (POLL_BLOCK_LENGTH + READ_ANSWER_LENGTH)).count() + kTurnaroundMs;
    const double floor = 1000.0 / perReadingMs;
    std::printf("one paced bus, 9600 8N1, 10 controllers: %.2f readings/s; wire floor %.2f/s (request %d + answer %d "
                "characters + %d ms turnaround = %.2f ms); ratio %.3f (target >= 0.9)\n",
                rate, floor, POLL_BLOCK_LENGTH, READ_ANSWER_LENGTH, kTurnaroundMs, perReadingMs, rate / floor);
}

// One paced bus of 10 controllers shared on a loopback port, with clients that each send the PV
// read of controller 01 and wait for its answer, over and over: the bus's own readings per second
// with 0, 1 and 4 such clients, and the clients' answer times beside the bare line's (the request's
// and answer's wire time and the turnaround).
void SharedBus(int seconds) {
    const auto character = CharacterTime(9600, 8, 0, 1);
    const double bareMs =
        std::chrono::duration<double, std::milli>(character * (POLL_BLOCK_LENGTH + READ_ANSWER_LENGTH)).count() + kTurnaroundMs;
    double alone = 0;
    for (int clients : {0, 1, 4}) {
        auto sim = PacedBus(10);
        BusConfig config;
        config.name = "bench";
        config.device = sim->DevicePath();
        config.timeoutMs = 25;
        config.shareHost = "127.0.0.1";
        config.sharePort = FreePort();
        config.controllers.clear();
        for (int a = 1; a <= 10; ++a) {
            ControllerConfig c;
            c.address = a;
            c.readings.publish = PublishMode::Every;
            config.controllers.push_back(c);
        }
        ShareListener listener(config);
        std::string error;
        if (!listener.Start(&error)) {
            std::printf("shared bus: %s\n", error.c_str());
            return;
        }
        GatewayEvents events;
        PublishOutlet nowhere;
        ReadingStore store;
        BusPoller poller(config, TopicLayout("orvelseries", "bench"), events, nowhere, store, listener.Exchange());
        poller.Start();
        std::this_thread::sleep_for(1s); // every controller's decimals known
        std::atomic<bool> stop{false};
        std::mutex timesMutex;
        std::vector<double> times;
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&] {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<uint16_t>(config.sharePort));
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                    close(fd);
                    return;
                }
                FrameBuffer request;
                BuildPollRequest(request, 1, 0);
                std::vector<double> own;
                while (!stop) {
                    const auto sent = Clock::now();
                    if (send(fd, request, POLL_BLOCK_LENGTH, MSG_NOSIGNAL) != POLL_BLOCK_LENGTH)
                        break;
                    int got = 0;
                    char answer[64];
                    while (got < READ_ANSWER_LENGTH && !stop) {
                        pollfd ready{fd, POLLIN, 0};
                        if (poll(&ready, 1, 2000) != 1)
                            break; // no answer (a late one is not counted)
                        const ssize_t n = recv(fd, answer + got, sizeof answer - static_cast<size_t>(got), 0);
                        if (n <= 0)
                            break;
                        got += static_cast<int>(n);
                    }
                    if (got >= READ_ANSWER_LENGTH)
                        own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                }
                close(fd);
                const std::lock_guard lock(timesMutex);
                times.insert(times.end(), own.begin(), own.end());
            });
        }
        const uint64_t before = poller.Readings();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        const double rate = static_cast<double>(poller.Readings() - before) / took;
        stop = true;
        for (std::thread& t : threads)
            t.join();
        poller.Stop();
        listener.Stop();
        if (clients == 0) {
            alone = rate;
            std::printf("shared bus, 9600 8N1, 10 controllers, no client: %.2f readings/s\n", rate);
            continue;
        }
        const double transactionMs = alone > 0 ? 1000.0 / alone : 0;
        std::printf("shared bus, %d client%s flat out: %.2f readings/s, %.3f of none (target >= 0.5); %zu client "
                    "answers, p50 %.2f ms, p99 %.2f ms; bare line %.2f ms, target <= bare + one of the gateway's "
                    "transactions (%.2f ms) + 5 ms = %.2f ms\n",
                    clients, clients == 1 ? "" : "s", rate, alone > 0 ? rate / alone : 0, times.size(),
                    Percentile(times, 0.5), Percentile(times, 0.99), bareMs, transactionMs,
                    bareMs + transactionMs + 5);
    }
}

// A broker without persistence on port, its configuration in dir; returns once it listens.
pid_t StartBroker(const std::string& dir, int port) {
    {
        std::ofstream conf(dir + "/mosquitto.conf");
        conf << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_type none\n";
        if (getuid() == 0)
            conf << "user root\n";
    }
    const pid_t broker = Spawn({"mosquitto", "-c", dir + "/mosquitto.conf"});
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool listening = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (listening)
            break;
    }
    return broker;
}

// The plant's paced buses, and the gateway's configuration for them in dir/plant.toml, with
// gatewayKeys added to its [gateway] table.
std::vector<std::unique_ptr<SimServer>> WritePlant(const std::string& dir, int brokerPort, int modbusPort,
                                                   const std::string& gatewayKeys = {}, bool moving = true,
                                                   const std::string& name = "bench") {
    std::vector<std::unique_ptr<SimServer>> sims;
    std::ofstream toml(dir + "/plant.toml");
    toml << "[gateway]\nname = \"" << name << "\"\n" << gatewayKeys << "[mqtt]\nport = " << brokerPort
         << "\n[modbus]\nlisten = \"127.0.0.1:" << modbusPort << "\"\nmax_clients = 64\n";
    for (int b = 0; b < kBuses; ++b) {
        sims.push_back(PacedBus(kControllers, PlantTurnaroundMs(static_cast<size_t>(b)), moving));
        toml << "[[bus]]\nname = \"line" << b << "\"\ndevice = \"" << sims.back()->DevicePath()
             << "\"\ntimeout_ms = 25\n";
        // Units 1..240 for the first 8 buses (the first one's are its addresses), none for the
        // others: a gateway has at most 247.
        for (int a = 1; a <= kControllers; ++a)
            toml << "[[bus.controller]]\naddress = " << a << "\nmodbus_unit = " << (b < 8 ? b * kControllers + a : 0)
                 << "\n";
    }
    return sims;
}

// The plant with the defaults (publish = "change", one count, a heartbeat of 60 s) and steady
// controllers: the readings each controller costs the broker in an hour, and the gateway's CPU.
// Measured over a heartbeat and a bit, from the start, so that every value's interval is seen.
void SteadyPlant(double fullRateCpu) {
    const std::string dir = "/tmp/bench_gateway_steady." + std::to_string(getpid());
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    const int brokerPort = FreePort();
    const pid_t broker = StartBroker(dir, brokerPort);
    const std::vector<std::unique_ptr<SimServer>> sims = WritePlant(dir, brokerPort, FreePort(), {}, false);
    Listener listener(brokerPort);
    const pid_t gateway = Spawn({GATEWAY_EXE, "--config", dir + "/plant.toml"});
    std::this_thread::sleep_for(3s); // the first readings, each published
    const double cpuBefore = ProcessCpu(gateway);
    const auto start = Clock::now();
    std::this_thread::sleep_for(67s);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = (ProcessCpu(gateway) - cpuBefore) / took * 100;
    const double perController = listener.PerHourOfAll() / (kBuses * kControllers);
    std::printf("the same plant with the defaults (publish = \"change\", heartbeat 60 s), steady controllers: "
                "%.1f readings an hour per controller (target <= 120), gateway CPU %.2f%% of one core (at full rate "
                "%.2f%%)\n",
                perController, cpu, fullRateCpu);
    End(gateway);
    End(broker);
    std::filesystem::remove_all(dir, ignored);
}

// Returns the gateway's CPU at full rate, in percent of one core.
double Plant(int seconds, double wakeUpCost) {
    const std::string dir = "/tmp/bench_gateway." + std::to_string(getpid());
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    const int brokerPort = FreePort();
    const int modbusPort = FreePort();
    const pid_t broker = StartBroker(dir, brokerPort);
    // Every reading published, the load the line allows.
    const std::vector<std::unique_ptr<SimServer>> sims = WritePlant(dir, brokerPort, modbusPort, "publish = \"every\"\n");
    Listener listener(brokerPort);
    const pid_t gateway = Spawn({GATEWAY_EXE, "--config", dir + "/plant.toml"});
    std::this_thread::sleep_for(3s);
    listener.TakeLatencies();

    const uint64_t countBefore = listener.Count();
    const ThreadWakeUps wakeUpsBefore = WakeUps(gateway);
    const double cpuBefore = ProcessCpu(gateway);
    const ThreadCpu threadsBefore = CpuByThread(gateway);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = (ProcessCpu(gateway) - cpuBefore) / took * 100;
    const ThreadCpu threads = CpuByThread(gateway);
    const double rate = static_cast<double>(listener.Count() - countBefore) / took;
    const ThreadWakeUps wakeUpsAfter = WakeUps(gateway);
    const double wakeUps = static_cast<double>(wakeUpsAfter.All() - wakeUpsBefore.All()) / took;
    const auto perReading = [&](uint64_t after, uint64_t before) {
        return rate > 0 ? static_cast<double>(after - before) / took / rate : 0.0;
    };
    const std::vector<double> latencies = listener.TakeLatencies();
    std::printf("16 paced buses x 30 controllers (turnarounds 8-12 ms), publish = \"every\": gateway CPU %.2f%% of one "
                "core, resident %.1f MB (target <= 20 MB), %.1f readings/s at the broker\n",
                cpu, static_cast<double>(RssKb(gateway)) / 1024.0, rate);
    std::printf("  of which the %d bus threads %.2f%%, the MQTT publisher %.2f%%, the rest %.2f%%\n",
                kBuses, (threads.bus - threadsBefore.bus) / took * 100, (threads.mqtt - threadsBefore.mqtt) / took * 100,
                (threads.rest - threadsBefore.rest) / took * 100);
    std::printf("  reading's stamp to subscriber (stamp has whole milliseconds): p50 %.1f ms, p99 %.1f ms (target "
                "<= 10 ms), %zu readings\n",
                Percentile(latencies, 0.5), Percentile(latencies, 0.99), latencies.size());
    std::printf("  gateway wake-ups: %.0f/s, %.2f per reading (bus threads %.2f, MQTT publisher %.2f, the rest %.2f); "
                "this host charges %.1f us to a wake-up of an idle thread, which makes %.2f%% of one core of them\n",
                wakeUps, rate > 0 ? wakeUps / rate : 0.0, perReading(wakeUpsAfter.bus, wakeUpsBefore.bus),
                perReading(wakeUpsAfter.mqtt, wakeUpsBefore.mqtt), perReading(wakeUpsAfter.rest, wakeUpsBefore.rest),
                wakeUpCost, wakeUps * wakeUpCost / 1e4);

    // 50 Modbus TCP clients, each reading 10 registers (input registers 0-4 twice) in a loop; then
    // the same with 2 more sending illegal counts twice a second.
    for (const int spoilers : {0, 2}) {
        std::atomic<bool> stop{false};
        std::atomic<bool> measuring{false};
        ModbusLoad load;
        std::thread clients([&] { load = LoadModbus(modbusPort, kControllers, spoilers, stop, measuring); });
        std::this_thread::sleep_for(1s);
        measuring = true;
        const uint64_t loadedBefore = listener.Count();
        const auto loadedStart = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double loadedRate = static_cast<double>(listener.Count() - loadedBefore) /
                                  std::chrono::duration<double>(Clock::now() - loadedStart).count();
        stop = true;
        clients.join();
        const std::vector<double>& answers = load.answers;
        if (spoilers == 0)
            std::printf("50 Modbus TCP clients reading 10 registers in a loop: %zu requests (%zu connections, %zu wrong "
                        "answers), answer p50 %.3f ms, p99 %.3f ms (target <= 2 ms); polling %.1f readings/s against "
                        "%.1f without them\n",
                        answers.size(), load.connected, load.wrong, Percentile(answers, 0.5), Percentile(answers, 0.99),
                        loadedRate, rate);
        else
            std::printf("  with %d more asking for 126 registers twice a second (%zu sent, %zu not answered \"illegal "
                        "data value\" before the next): the others' %zu requests (%zu wrong answers), p50 %.3f ms, "
                        "p99 %.3f ms (target <= 2 ms); polling %.1f readings/s against %.1f without Modbus clients\n",
                        spoilers, load.illegal, load.illegalWrong, answers.size(), load.wrong, Percentile(answers, 0.5),
                        Percentile(answers, 0.99), loadedRate, rate);
    }
    End(gateway);
    // A virtual machine's cost of the same work drifts from minute to minute, by half at times:
    // the floors are measured while the gateway runs, on buses of their own like the plant's, so
    // that both meet the host as it is in those seconds. The gateway's CPU is taken over the
    // floors' whole measurement, in a few turns each with a gateway started afresh.
    std::vector<std::unique_ptr<SimServer>> floorSims;
    std::vector<std::string> devices;
    for (int b = 0; b < kBuses; ++b) {
        floorSims.push_back(PacedBus(kControllers, PlantTurnaroundMs(static_cast<size_t>(b))));
        devices.push_back(floorSims.back()->DevicePath());
    }
    constexpr int kTurns = 3;
    std::vector<double> ratios;
    std::string turns;
    // Which of the gateway's parts is over its floor: its bus threads against the line alone, its
    // publisher against publishing alone, turn by turn.
    std::string byThread;
    Floors floors;
    for (int turn = 0; turn < kTurns; ++turn) {
        const pid_t beside = Spawn({GATEWAY_EXE, "--config", dir + "/plant.toml"});
        std::this_thread::sleep_for(3s);
        const double before = ProcessCpu(beside);
        const ThreadCpu threadsBefore = CpuByThread(beside);
        const auto from = Clock::now();
        const Floors f = MeasureFloorsApart(devices, brokerPort, rate, seconds);
        const double took = std::chrono::duration<double>(Clock::now() - from).count();
        const double turnCpu = (ProcessCpu(beside) - before) / took * 100;
        const ThreadCpu threads = CpuByThread(beside);
        End(beside);
        char parts[128];
        std::snprintf(parts, sizeof parts, "%sbus threads %.2f%% / %.2f%%, publisher %.2f%% / %.2f%%",
                      byThread.empty() ? "" : "; ", (threads.bus - threadsBefore.bus) / took * 100, f.line,
                      (threads.mqtt - threadsBefore.mqtt) / took * 100, f.publishing);
        byThread += parts;
        if (turn == 0)
            floors = f;
        const double turnLeast = f.publishing + f.line;
        if (turnLeast <= 0)
            continue;
        ratios.push_back(turnCpu / turnLeast);
        char text[96];
        std::snprintf(text, sizeof text, "%s%.2f%% / %.2f%% = %.2f", turns.empty() ? "" : "; ", turnCpu, turnLeast,
                      ratios.back());
        turns += text;
    }
    std::printf("  the same readings' wake-ups alone (%d threads, each waking once per reading of its bus, no work): "
                "%.2f%% of one core on this host, the floor for a thread per bus\n",
                kBuses, floors.wakeUps);
    std::printf("  the line alone (%d threads, each writing a request, sleeping until its answer is whole and "
                "reading it once, nothing checked or published): %.2f%% of one core at %.1f readings/s, %.2f wake-ups "
                "per reading\n",
                kBuses, floors.line, floors.lineRate, floors.lineWakeUps);
    std::printf("  publishing them alone (one libmosquitto client, QoS 1, in rounds of 5 ms, nothing else): %.2f%% of "
                "one core; with the line alone %.2f%%, the least for these readings with a thread per bus\n",
                floors.publishing, floors.publishing + floors.line);
    std::printf("  by thread, the gateway's against its floor, turn by turn: %s\n", byThread.c_str());
    std::printf("  gateway CPU against the line alone plus publishing alone, in the same run: %.2f, the median of %zu "
                "turns, the gateway and the floors side by side (%s) (target <= 1.3)\n",
                ratios.empty() ? 0.0 : Percentile(ratios, 0.5), ratios.size(), turns.c_str());
    End(broker);
    std::filesystem::remove_all(dir, ignored);
    return cpu;
}

// This build's gateway and another (an older commit's, say) at the same time, each on a plant of
// its own like the full-rate one (publish = "every"), against one broker; each thread's CPU taken
// over the same intervals for both. A single gateway's figure drifts by half on a virtual machine
// from one minute to the next, so two builds measured one after the other cannot show a change
// of a few percent; measured side by side they meet the same host in every interval, and their
// ratio holds still. Halfway the two swap plants and the order they start in.
void Paired(const std::string& other, int seconds, int intervals) {
    const std::string dir = "/tmp/bench_gateway_paired." + std::to_string(getpid());
    std::error_code ignored;
    const int brokerPort = FreePort();
    std::filesystem::create_directories(dir, ignored);
    const pid_t broker = StartBroker(dir, brokerPort);
    // Names of one length, so that both write topics of one length.
    const std::string plants[2] = {dir + "/a", dir + "/b"};
    std::vector<std::unique_ptr<SimServer>> sims;
    for (int p = 0; p < 2; ++p) {
        std::filesystem::create_directories(plants[p], ignored);
        auto made = WritePlant(plants[p], brokerPort, FreePort(), "publish = \"every\"\n", true, p == 0 ? "benchA" : "benchB");
        for (auto& sim : made)
            sims.push_back(std::move(sim));
    }
    std::printf("paired: this build's gateway (%s) and another (%s), each on 16 paced buses x 30 controllers, "
                "publish = \"every\", at the same time; CPU of each over the same %d s intervals, this one's against "
                "the other's\n",
                GATEWAY_EXE, other.c_str(), seconds);
    std::vector<double> bus, mqtt, all;
    for (int half = 0; half < 2; ++half) {
        // This build on plant a and started first, then on plant b and started second.
        const std::string thisPlant = plants[half] + "/plant.toml";
        const std::string otherPlant = plants[1 - half] + "/plant.toml";
        // Their logs would drown the figures.
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_t mine = -1;
        pid_t theirs = -1;
        if (half == 0) {
            mine = Spawn({GATEWAY_EXE, "--config", thisPlant}, -1, quiet);
            theirs = Spawn({other, "--config", otherPlant}, -1, quiet);
        } else {
            theirs = Spawn({other, "--config", otherPlant}, -1, quiet);
            mine = Spawn({GATEWAY_EXE, "--config", thisPlant}, -1, quiet);
        }
        close(quiet);
        std::this_thread::sleep_for(3s); // every controller found, its decimals known
        for (int i = 0; i < (intervals + 1 - half) / 2; ++i) {
            const ThreadCpu mineBefore = CpuByThread(mine);
            const ThreadCpu theirsBefore = CpuByThread(theirs);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const ThreadCpu mineAfter = CpuByThread(mine);
            const ThreadCpu theirsAfter = CpuByThread(theirs);
            if (waitpid(mine, nullptr, WNOHANG) != 0 || waitpid(theirs, nullptr, WNOHANG) != 0) {
                std::fprintf(stderr, "bench_gateway: a gateway ended during the paired measurement\n");
                std::exit(1);
            }
            const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
            const double mineBus = mineAfter.bus - mineBefore.bus;
            const double theirsBus = theirsAfter.bus - theirsBefore.bus;
            const double mineMqtt = mineAfter.mqtt - mineBefore.mqtt;
            const double theirsMqtt = theirsAfter.mqtt - theirsBefore.mqtt;
            const double mineAll = mineAfter.All() - mineBefore.All();
            const double theirsAll = theirsAfter.All() - theirsBefore.All();
            bus.push_back(ratio(mineBus, theirsBus));
            mqtt.push_back(ratio(mineMqtt, theirsMqtt));
            all.push_back(ratio(mineAll, theirsAll));
            std::printf("  interval %zu (this one %s): bus threads %.0f / %.0f us = %.3f, publisher %.0f / %.0f us = "
                        "%.3f, whole gateway %.0f / %.0f us = %.3f\n",
                        all.size(), half == 0 ? "on plant a, started first" : "on plant b, started second",
                        mineBus * 1e6, theirsBus * 1e6, bus.back(), mineMqtt * 1e6, theirsMqtt * 1e6, mqtt.back(),
                        mineAll * 1e6, theirsAll * 1e6, all.back());
            std::fflush(stdout);
        }
        End(mine);
        End(theirs);
    }
    const auto range = [](const std::vector<double>& v) {
        char text[64];
        std::snprintf(text, sizeof text, "%.3f (%.3f to %.3f)", Percentile(v, 0.5), *std::min_element(v.begin(), v.end()),
                      *std::max_element(v.begin(), v.end()));
        return std::string(text);
    };
    std::printf("  this one's CPU against the other's, median of %zu intervals (range): bus threads %s, publisher %s, "
                "whole gateway %s\n",
                all.size(), range(bus).c_str(), range(mqtt).c_str(), range(all).c_str());
    End(broker);
    std::filesystem::remove_all(dir, ignored);
}

// Every topic seen since it subscribed to all, and since when it has seen a given number.
class TopicCounter {
public:
    explicit TopicCounter(int port) {
        mosquitto_lib_init();
        m_client = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(m_client, &TopicCounter::OnMessage);
        if (mosquitto_connect(m_client, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS) {
            mosquitto_subscribe(m_client, nullptr, "#", 0);
            mosquitto_loop_start(m_client);
        }
    }
    ~TopicCounter() {
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, true);
        mosquitto_destroy(m_client);
    }
    TopicCounter(const TopicCounter&) = delete;
    TopicCounter& operator=(const TopicCounter&) = delete;
    size_t Distinct() {
        const std::lock_guard lock(m_mutex);
        return m_topics.size();
    }
    std::set<std::string> Topics() {
        const std::lock_guard lock(m_mutex);
        return m_topics;
    }
    // Waits up to limit until count topics were seen; the moment the last came, if they were.
    std::optional<Clock::time_point> WaitFor(size_t count, Clock::duration limit) {
        std::unique_lock lock(m_mutex);
        if (!m_grown.wait_for(lock, limit, [&] { return m_topics.size() >= count; }))
            return std::nullopt;
        return m_reached.back();
    }

private:
    static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* m) {
        auto* c = static_cast<TopicCounter*>(self);
        {
            const std::lock_guard lock(c->m_mutex);
            // An empty retained message is a clear: what it names is no longer there.
            if (m->payloadlen == 0) {
                c->m_topics.erase(m->topic);
                return;
            }
            if (!c->m_topics.insert(m->topic).second)
                return;
            c->m_reached.push_back(Clock::now());
        }
        c->m_grown.notify_all();
    }

    struct mosquitto* m_client = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_grown;
    std::set<std::string> m_topics;
    std::vector<Clock::time_point> m_reached; // when each new topic came
};

// The plant at full rate loses its broker for outageSeconds; the broker comes back empty (no
// persistence). The gateway's memory while the readings pile up, and how long after the broker's
// return a newcomer sees every topic the gateway owns again.
void Outage(int outageSeconds) {
    const std::string dir = "/tmp/bench_gateway_outage." + std::to_string(getpid());
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    const int brokerPort = FreePort();
    pid_t broker = StartBroker(dir, brokerPort);
    const std::vector<std::unique_ptr<SimServer>> sims = WritePlant(dir, brokerPort, FreePort(), "publish = \"every\"\n");
    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0)
        return;
    const pid_t gateway = Spawn({GATEWAY_EXE, "--config", dir + "/plant.toml"}, -1, errors[1]);
    close(errors[1]);
    std::string log;
    std::mutex logMutex;
    std::thread logReader([&] {
        char buffer[4096];
        for (ssize_t n = 0; (n = read(errors[0], buffer, sizeof buffer)) > 0;) {
            const std::lock_guard lock(logMutex);
            log.append(buffer, static_cast<size_t>(n));
        }
    });
    std::this_thread::sleep_for(3s); // every controller found, its discovery published
    size_t owned = 0;
    std::set<std::string> ownedTopics;
    {
        TopicCounter all(brokerPort);
        // Every retained topic comes at once, the readings within a polling round of each bus.
        for (size_t last = 0, round = 0; ((owned = all.Distinct()) == 0 || owned != last) && round < 15; ++round) {
            last = owned;
            std::this_thread::sleep_for(2s);
        }
        ownedTopics = all.Topics();
    }
    if (owned == 0 || waitpid(gateway, nullptr, WNOHANG) != 0) {
        End(gateway);
        logReader.join();
        close(errors[0]);
        std::fprintf(stderr, "bench_gateway: the gateway published nothing for the outage; it said:\n%s", log.c_str());
        End(broker);
        return;
    }
    const long rssBefore = RssKb(gateway);

    End(broker);
    std::vector<long> rss;
    for (int s = 0; s < outageSeconds; ++s) {
        std::this_thread::sleep_for(1s);
        rss.push_back(RssKb(gateway));
    }
    const auto back = Clock::now();
    broker = StartBroker(dir, brokerPort);
    const auto listening = Clock::now();
    TopicCounter newcomer(brokerPort);
    const auto full = newcomer.WaitFor(owned, 60s);
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    std::this_thread::sleep_for(1s); // the gateway's line about the reconnection
    std::string reconnected;
    {
        const std::lock_guard lock(logMutex);
        const size_t at = log.rfind(" s away;");
        if (at != std::string::npos) {
            const size_t start = log.rfind('\n', at);
            const size_t end = log.find('\n', at);
            reconnected = log.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
        }
    }
    std::printf("a %d s broker outage at full rate (publish = \"every\"), the broker back without persistence: gateway "
                "resident %.1f MB before, %.1f / %.1f / %.1f MB after a third / two thirds / all of it (bounded by the "
                "%zu topics it owns, not by time)\n",
                outageSeconds, static_cast<double>(rssBefore) / 1024.0, static_cast<double>(rss[rss.size() / 3]) / 1024.0,
                static_cast<double>(rss[rss.size() * 2 / 3]) / 1024.0, static_cast<double>(rss.back()) / 1024.0, owned);
    if (full)
        std::printf("  every owned topic at a newcomer %.2f s after the broker's return (target <= 2 s; the broker "
                    "itself took %.2f s to listen)\n",
                    seconds(*full - back), seconds(listening - back));
    else {
        std::printf("  the newcomer saw only %zu of the %zu owned topics within 60 s of the broker's return; missing:",
                    newcomer.Distinct(), owned);
        const std::set<std::string> seen = newcomer.Topics();
        int shown = 0;
        for (const std::string& topic : ownedTopics)
            if (!seen.contains(topic) && shown++ < 8)
                std::printf(" %s", topic.c_str());
        std::printf("%s\n", shown > 8 ? " ..." : "");
    }
    std::printf("  the gateway said: %s\n", reconnected.empty() ? "(nothing about the reconnection)" : reconnected.c_str());
    End(gateway);
    logReader.join();
    close(errors[0]);
    End(broker);
    std::filesystem::remove_all(dir, ignored);
}

// SIGHUP once a second with the configuration unchanged, on 4 paced buses of 5 controllers each
// publishing every reading: the buses must poll on through every reload.
void Reload(int seconds) {
    const std::string dir = "/tmp/bench_gateway_reload." + std::to_string(getpid());
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    const int brokerPort = FreePort();
    const pid_t broker = StartBroker(dir, brokerPort);
    constexpr int kReloadBuses = 4;
    constexpr int kReloadControllers = 5;
    std::vector<std::unique_ptr<SimServer>> sims;
    {
        std::ofstream toml(dir + "/reload.toml");
        toml << "[gateway]\nname = \"bench\"\npublish = \"every\"\n[mqtt]\nport = " << brokerPort
             << "\n[modbus]\nlisten = \"127.0.0.1:" << FreePort() << "\"\n";
        for (int b = 0; b < kReloadBuses; ++b) {
            sims.push_back(PacedBus(kReloadControllers, PlantTurnaroundMs(static_cast<size_t>(b))));
            toml << "[[bus]]\nname = \"line" << b << "\"\ndevice = \"" << sims.back()->DevicePath() << "\"\n";
            for (int a = 1; a <= kReloadControllers; ++a)
                toml << "[[bus.controller]]\naddress = " << a << "\nmodbus_unit = " << b * kReloadControllers + a << "\n";
        }
    }
    Listener listener(brokerPort);
    const pid_t gateway = Spawn({GATEWAY_EXE, "--config", dir + "/reload.toml"});
    std::this_thread::sleep_for(3s);
    listener.TakeLongestGap();
    const uint64_t offlineBefore = listener.Offline();
    std::this_thread::sleep_for(2s);
    const auto steady = listener.TakeLongestGap(); // what a gap is without reloads, to compare
    int reloads = 0;
    for (; reloads < seconds; ++reloads) {
        kill(gateway, SIGHUP);
        std::this_thread::sleep_for(1s);
    }
    const auto [gap, topic] = listener.TakeLongestGap();
    std::printf("reload of an unchanged configuration, %d times once a second, %d paced buses of %d controllers: "
                "longest gap in any controller's readings %.0f ms (%s; target: none over 1000 ms; without reloads "
                "%.0f ms); controllers said offline: %llu\n",
                reloads, kReloadBuses, kReloadControllers, gap, topic.c_str(), steady.first,
                static_cast<unsigned long long>(listener.Offline() - offlineBefore));
    End(gateway);
    End(broker);
    std::filesystem::remove_all(dir, ignored);
}

// Resident memory as buses are added, each of 30 controllers publishing every reading: a central
// gateway behind many device servers has a hundred buses. Measured after the buses have polled
// for `seconds`, with the gateway's CPU over that time (target: 128 buses within 40 MB).
void Memory(int seconds) {
    for (const int buses : {16, 64, 128}) {
        const std::string dir = "/tmp/bench_gateway_memory." + std::to_string(getpid());
        std::error_code ignored;
        std::filesystem::create_directories(dir, ignored);
        const int brokerPort = FreePort();
        const pid_t broker = StartBroker(dir, brokerPort);
        std::vector<std::unique_ptr<SimServer>> sims;
        {
            std::ofstream toml(dir + "/memory.toml");
            toml << "[gateway]\nname = \"memory\"\npublish = \"every\"\n[mqtt]\nport = " << brokerPort << "\n";
            for (int b = 0; b < buses; ++b) {
                sims.push_back(PacedBus(kControllers, PlantTurnaroundMs(static_cast<size_t>(b))));
                toml << "[[bus]]\nname = \"line" << b << "\"\ndevice = \"" << sims.back()->DevicePath()
                     << "\"\ntimeout_ms = 25\n";
                for (int a = 1; a <= kControllers; ++a)
                    toml << "[[bus.controller]]\naddress = " << a << "\n";
            }
        }
        Listener listener(brokerPort);
        const pid_t gateway = Spawn({GATEWAY_EXE, "--config", dir + "/memory.toml"});
        std::this_thread::sleep_for(3s);
        const uint64_t countBefore = listener.Count();
        const double cpuBefore = ProcessCpu(gateway);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = (ProcessCpu(gateway) - cpuBefore) / took * 100;
        const double rate = static_cast<double>(listener.Count() - countBefore) / took;
        std::printf("%3d buses of %d controllers: gateway resident %.1f MB (target at 128: <= 40), %.0f readings/s, "
                    "CPU %.2f%% of one core, %.2f us per reading\n",
                    buses, kControllers, static_cast<double>(RssKb(gateway)) / 1024.0, rate, cpu,
                    rate > 0 ? cpu / 100 / rate * 1e6 : 0.0);
        std::fflush(stdout);
        End(gateway);
        End(broker);
        std::filesystem::remove_all(dir, ignored);
    }
}

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc > 4 && std::string(argv[1]) == "--floors") { // MeasureFloorsApart's own process
        const int seconds = std::max(1, std::atoi(argv[2]));
        const double rate = std::atof(argv[4]);
        const std::vector<std::string> devices(argv + 5, argv + argc);
        const double wakeUps = WakeUpFloor(static_cast<int>(devices.size()), rate, seconds);
        const LineFloor line = MeasureLineFloor(devices, kControllers, seconds);
        const double publishing = PublishingFloor(std::atoi(argv[3]), rate, seconds);
        std::printf("%f %f %f %f %f\n", wakeUps, line.cpu, line.rate, line.wakeUpsPerReading, publishing);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--plant") { // the full-rate figures alone
        Plant(argc > 2 ? std::max(1, std::atoi(argv[2])) : 10, WakeUpCostUs());
        return 0;
    }
    if (argc > 2 && std::string(argv[1]) == "--paired") { // this build against another gateway
        Paired(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 10, argc > 4 ? std::max(2, std::atoi(argv[4])) : 8);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--outage") { // the outage figures alone
        Outage(argc > 2 ? std::max(3, std::atoi(argv[2])) : 30);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--memory") { // resident memory at 16, 64 and 128 buses
        Memory(argc > 2 ? std::max(1, std::atoi(argv[2])) : 10);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--reload") { // the reload figure alone
        Reload(argc > 2 ? std::max(1, std::atoi(argv[2])) : 10);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--share") { // the shared bus's figures alone
        SharedBus(argc > 2 ? std::max(1, std::atoi(argv[2])) : 10);
        return 0;
    }
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int outageSeconds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 30;
    const double wakeUpCost = WakeUpCostUs(); // before anything else runs
    OneBus(seconds);
    const double fullRateCpu = Plant(seconds, wakeUpCost);
    SteadyPlant(fullRateCpu);
    Outage(outageSeconds);
    Reload(seconds);
    SharedBus(seconds);
    return 0;
}
