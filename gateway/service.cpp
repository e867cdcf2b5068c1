// SPDX-License-Identifier: GPL-3.0-or-later
#include "service.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "broker_options.h"
#include "bus_watch.h"
#include "config.h"
#include "exit_status.h"
#include "gateway.h"
#include "log.h"
#include "sim_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Two buses of simulated controllers: demo1 answering cleanly, demo2 with faults.
std::vector<std::unique_ptr<SimServer>> StartDemoBuses(std::string* error) {
    std::vector<std::unique_ptr<SimServer>> servers;
    SimOptions clean;
    SimOptions faulty;
    faulty.seed = 7;
    faulty.busFaults.badBcc = 0.05;
    faulty.busFaults.silence = 0.05;
    SimFaults deaf;
    deaf.silence = 1.0; // 05 never answers: offline from the start
    faulty.controllerFaults[5] = deaf;
    for (SimOptions* o : {&clean, &faulty}) {
        auto server = std::make_unique<SimServer>(*o);
        if (!server->Start(error))
            return {};
        servers.push_back(std::move(server));
    }
    return servers;
}

// SIGTERM, SIGINT and SIGHUP as a descriptor for the main loop. Blocked before any thread starts,
// so that none of the gateway's threads takes them.
class Signals {
public:
    Signals() {
        sigemptyset(&m_set);
        for (const int s : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&m_set, s);
        pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
        m_fd = signalfd(-1, &m_set, SFD_CLOEXEC | SFD_NONBLOCK);
        m_error = errno;
    }
    ~Signals() {
        if (m_fd >= 0)
            close(m_fd);
    }
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

    [[nodiscard]] bool Ready(std::string* error) const {
        if (m_fd < 0)
            *error = std::string("cannot wait for signals: ") + std::strerror(m_error);
        return m_fd >= 0;
    }
    [[nodiscard]] int Fd() const { return m_fd; }
    // The signal that made the descriptor readable; 0 for none.
    int Take() const {
        signalfd_siginfo info{};
        return read(m_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
    }

private:
    sigset_t m_set{};
    int m_fd = -1;
    int m_error = 0;
};

// The configuration of the file (the demo's buses put in), checked as the service needs it: under
// systemd's watchdog, a bus it cannot judge in time is a configuration error.
class ConfigSource {
public:
    explicit ConfigSource(const ServiceOptions& options) : m_options(options) {
        m_watchdog = sd_watchdog_enabled(0, &m_watchdogUs) > 0 && m_watchdogUs > 0;
    }
    [[nodiscard]] bool Watchdog() const { return m_watchdog; }
    [[nodiscard]] std::chrono::microseconds WatchdogInterval() const { return std::chrono::microseconds{m_watchdogUs}; }
    [[nodiscard]] bool HasFile() const { return !m_options.configPath.empty(); }

    bool Load(GatewayConfig* into, std::string* error) const {
        if (!HasFile())
            into->modbus.enabled = true; // the demo alone serves Modbus on its default address
        else if (!LoadConfig(m_options.configPath, m_options.demo, into, error) ||
                 (m_watchdog && !(*error = WatchdogRefusal(*into, WatchdogInterval())).empty()))
            return false;
        AddDemo(into);
        return true;
    }
    // The demo's buses in place of the file's, once started.
    void AddDemo(GatewayConfig* into) const {
        if (!m_demoBuses.empty())
            AddDemoBuses(into, m_demoBuses[0]->DevicePath(), m_demoBuses[1]->DevicePath());
    }
    bool StartDemo(std::string* error) {
        if (!m_options.demo)
            return true;
        m_demoBuses = StartDemoBuses(error);
        return !m_demoBuses.empty();
    }

private:
    const ServiceOptions& m_options;
    bool m_watchdog = false;
    uint64_t m_watchdogUs = 0;
    std::vector<std::unique_ptr<SimServer>> m_demoBuses;
};

void Reload(Gateway& gateway, const ConfigSource& source, const std::string& path) {
    if (!source.HasFile()) {
        LogLine(LogLevel::Notice, "SIGHUP: no configuration file to reread");
        return;
    }
    sd_notify(0, "RELOADING=1");
    GatewayConfig fresh;
    std::string error;
    if (!source.Load(&fresh, &error) || !gateway.Reload(fresh, &error))
        LogLines(LogLevel::Error, "configuration not reloaded, the old one keeps running: ", error);
    else
        LogLine(LogLevel::Notice, "configuration reloaded from " + path);
    sd_notify(0, "READY=1");
}

// A stalled bus is said once; the watchdog, no longer pinged, restarts the service.
class StallWatch {
public:
    explicit StallWatch(bool watchdog) : m_watchdog(watchdog) {}
    void Look(const Gateway& gateway) {
        const std::string stalled = gateway.StalledBus();
        if (!stalled.empty() && stalled != m_reported)
            LogLine(LogLevel::Error, "bus " + stalled + " has stopped coming round its loop" +
                                         (m_watchdog ? ": the watchdog is no longer told all is well" : ""));
        m_reported = stalled;
        if (m_watchdog && stalled.empty())
            sd_notify(0, "WATCHDOG=1");
    }

private:
    bool m_watchdog;
    std::string m_reported;
};

} // namespace

int RunService(const ServiceOptions& options) {
    ConfigSource source(options);
    GatewayConfig config;
    std::string error;
    // A password file that cannot be read is the configuration's fault as much as the file's
    // own: a restart cannot mend it.
    if (std::string password; !source.Load(&config, &error) ||
                              (!config.mqtt.passwordFile.empty() && !ReadPassword(config.mqtt.passwordFile, &password, &error))) {
        LogLines(LogLevel::Error, "", error);
        return kExitConfig;
    }
    const Signals signals;
    signal(SIGPIPE, SIG_IGN); // a broker or Modbus client gone mid-write is seen as a failed write
    if (!signals.Ready(&error)) {
        LogLine(LogLevel::Error, error);
        return kExitFailure;
    }
    if (!source.StartDemo(&error)) {
        LogLine(LogLevel::Error, "demo buses: " + error);
        return kExitFailure;
    }
    source.AddDemo(&config);

    Gateway gateway;
    if (!gateway.Start(config, &error)) {
        LogLine(LogLevel::Error, error);
        return kExitFailure;
    }
    LogLine(LogLevel::Info, "gateway " + config.name + " started: " + std::to_string(config.buses.size()) + " buses" +
                                (config.modbus.enabled ? ", Modbus TCP on " + config.modbus.host + ":" +
                                                             std::to_string(config.modbus.port)
                                                       : std::string()) +
                                (config.http.enabled ? ", HTTP on " + config.http.host + ":" +
                                                           std::to_string(config.http.port)
                                                     : std::string()));
    // systemctl status shows the latest line: told when it changes, at most once a tick.
    std::string status = gateway.StatusLine();
    sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());

    // The watchdog is pinged at half its interval, and only while every bus thread is alive.
    Clock::duration tick = std::chrono::seconds{1};
    if (source.Watchdog())
        tick = std::min<Clock::duration>(tick, source.WatchdogInterval() / 2);
    StallWatch stalls(source.Watchdog());
    for (auto next = Clock::now() + tick;;) {
        if (gateway.Wait(next, signals.Fd())) {
            const int sig = signals.Take();
            if (sig == SIGTERM || sig == SIGINT)
                break;
            if (sig == SIGHUP)
                Reload(gateway, source, options.configPath);
            continue;
        }
        if (Clock::now() < next)
            continue;
        next = Clock::now() + tick;
        gateway.Tick();
        stalls.Look(gateway);
        if (std::string now = gateway.StatusLine(); now != status) {
            status = std::move(now);
            sd_notify(0, ("STATUS=" + status).c_str());
        }
    }
    sd_notify(0, "STOPPING=1");
    gateway.Stop();
    LogLine(LogLevel::Info, "gateway " + config.name + " stopped");
    return 0;
}
