// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-gateway run as a program by the tests: its configuration written to a file, simulated
// buses, the gateway with its stderr on a pipe read only on demand, and Modbus TCP clients, the
// library's and a bare socket for byte streams the library never sends.
#pragma once

#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mqtt_rig.h"
#include "orvelctl_process.h"
#include "sim_server.h"

extern char** environ;

// Writes text to name in dir; the file's path.
QString WriteFile(const QTemporaryDir& dir, const QString& name, const QString& text);
// Starts orvel-gateway with args, and environment entries ("NAME=value") beside the test's own,
// and leaves it running.
std::unique_ptr<QProcess> StartGateway(const QStringList& args, const QStringList& environment = {});
// Runs orvel-gateway to its end (at most 30 s): its status and output.
CtlResult RunGateway(const QStringList& args, const QStringList& environment = {});
// A simulated bus with fixed values, each controller's faults given.
std::unique_ptr<SimServer> StartBus(std::vector<SimController> controllers, std::map<int, SimFaults> faults = {});

// RabbitMQ with its MQTT plugin as a broker of the test's own: free loopback ports, its files in a
// temporary directory, an epmd of its own (started here, so that none is left behind), anonymous
// MQTT clients let in. It takes some 25 s to start.
class RabbitBroker {
public:
    RabbitBroker();
    ~RabbitBroker();
    RabbitBroker(const RabbitBroker&) = delete;
    RabbitBroker& operator=(const RabbitBroker&) = delete;

    // Waits until MQTT clients are taken; false with the reason in *why (not installed, did not
    // come up within 90 s: its output).
    bool Start(QString* why);
    void Stop();
    [[nodiscard]] int Port() const { return m_port; } // MQTT

private:
    QTemporaryDir m_dir;
    int m_port = 0;
    QProcess m_epmd;
    QProcess m_server;
};

// The gateway with its stderr on a pipe that this test reads only when it says so, as a pager
// paused by its user or a journal that is stuck would leave it. Killed if still running at the end.
struct StderrPipeGateway {
    explicit StderrPipeGateway(const QString& config) {
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const QByteArray exe = GATEWAY_EXE;
        const QByteArray path = config.toLocal8Bit();
        char* argv[] = {const_cast<char*>(exe.data()), const_cast<char*>("--config"), const_cast<char*>(path.data()),
                        nullptr};
        // The pipe stands for the journal's stream: lines carry their priority, as under systemd.
        struct stat stream {};
        fstat(fds[1], &stream);
        QByteArray journal = "JOURNAL_STREAM=" + QByteArray::number(static_cast<qulonglong>(stream.st_dev)) + ":" +
                             QByteArray::number(static_cast<qulonglong>(stream.st_ino));
        std::vector<char*> env{journal.data()};
        for (char** e = environ; *e != nullptr; ++e)
            env.push_back(*e);
        env.push_back(nullptr);
        if (posix_spawn(&pid, exe.data(), &actions, nullptr, argv, env.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
    }
    ~StderrPipeGateway() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(fds[0]);
        close(fds[1]);
    }
    StderrPipeGateway(const StderrPipeGateway&) = delete;
    StderrPipeGateway& operator=(const StderrPipeGateway&) = delete;

    // Fills what the pipe has room for; the gateway's own end stays blocking, as a shell leaves it.
    void Fill() const {
        // A second opening of the pipe, non-blocking on its own.
        const int own = open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const std::string block(4096, 'x');
        while (own >= 0 && write(own, block.data(), block.size()) > 0) {
        }
        close(own);
    }
    // Everything in the pipe now.
    QByteArray Drain() const {
        QByteArray all;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            all.append(buffer, n);
        return all;
    }
    // Reads until text has come or waitMs passed; all read, in *got.
    bool WaitFor(const QByteArray& text, QByteArray* got, int waitMs = 10000) const {
        QDeadlineTimer deadline(waitMs);
        while (!got->contains(text) && !deadline.hasExpired()) {
            pollfd in{fds[0], POLLIN, 0};
            if (poll(&in, 1, static_cast<int>(deadline.remainingTime())) > 0)
                got->append(Drain());
        }
        return got->contains(text);
    }
    // The exit status once the gateway has ended, within waitMs; -1 if it has not.
    int Ended(int waitMs) {
        QDeadlineTimer deadline(waitMs);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (deadline.hasExpired())
                return -1;
            QTest::qWait(10);
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int fds[2] = {-1, -1};
    pid_t pid = -1;
};

struct ModbusClient {
    explicit ModbusClient(int port) : ctx(modbus_new_tcp("127.0.0.1", port)) {
        modbus_set_response_timeout(ctx, 5, 0);
        connected = ctx != nullptr && modbus_connect(ctx) == 0;
    }
    ~ModbusClient() {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    ModbusClient(const ModbusClient&) = delete;
    ModbusClient& operator=(const ModbusClient&) = delete;
    // The five input registers of a unit; errno after a failure.
    bool Read(int unit, uint16_t (&registers)[5]) {
        modbus_set_slave(ctx, unit);
        return modbus_read_input_registers(ctx, 0, 5, registers) == 5;
    }
    modbus_t* ctx;
    bool connected = false;
};

// A gateway serving Modbus TCP for one controller (unit 1, PV -12.3) on a simulated bus, with no
// broker at all: polling and Modbus go on without one.
struct OneControllerGateway {
    // True once the gateway polls the controller (and so listens); `modbus` is added to its table.
    bool Start(const QTemporaryDir& dir, const QString& name, const QString& modbus) {
        bus = StartBus({{1, -12.3, 25.0, 1}});
        modbusPort = FreeLoopbackPort();
        const QString path = WriteFile(dir, name + ".toml",
                                       QStringLiteral("[mqtt]\nport = %1\n[modbus]\nlisten = \"127.0.0.1:%2\"\n%3"
                                                      "[[bus]]\nname = \"line\"\ndevice = \"%4\"\n"
                                                      "[[bus.controller]]\naddress = 1\n")
                                           .arg(FreeLoopbackPort())
                                           .arg(modbusPort)
                                           .arg(modbus, QString::fromStdString(bus->DevicePath())));
        gateway = StartGateway({"--config", path});
        return bus->WaitForAnswers(4, std::chrono::seconds{20});
    }
    bool Stop() {
        Signal(*gateway, SIGTERM);
        return gateway->waitForFinished(10000);
    }
    std::unique_ptr<SimServer> bus;
    std::unique_ptr<QProcess> gateway;
    int modbusPort = 0;
};

// A bare TCP connection to the gateway's Modbus port, for byte streams libmodbus's client never
// sends: requests run together, split at any byte, or no requests at all.
struct RawClient {
    explicit RawClient(int port) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1; // every piece leaves as it is sent
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connected = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawClient() { close(fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool Send(const QByteArray& bytes) const {
        return send(fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // The next whole answer (MBAP header and all); empty when the connection ended or nothing came.
    QByteArray Answer() const {
        const QDeadlineTimer deadline(std::chrono::seconds{10});
        QByteArray answer = Take(6, deadline);
        if (answer.size() < 6)
            return {};
        const int length = (static_cast<uint8_t>(answer[4]) << 8) | static_cast<uint8_t>(answer[5]);
        const QByteArray rest = Take(length, deadline);
        return rest.size() == length ? answer + rest : QByteArray();
    }
    // Closed by the gateway: an end of file, or a reset for bytes it never read; not a timeout,
    // and no answer before it.
    bool Closed() const {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 10000) != 1)
            return false;
        char sink[16];
        const ssize_t n = recv(fd, sink, sizeof sink, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    QByteArray Take(int count, const QDeadlineTimer& deadline) const {
        QByteArray bytes;
        while (bytes.size() < count) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(deadline.remainingTime())) != 1)
                break;
            char chunk[260];
            const ssize_t n = recv(fd, chunk, std::min<size_t>(sizeof chunk, static_cast<size_t>(count - bytes.size())), 0);
            if (n <= 0)
                break;
            bytes.append(chunk, static_cast<qsizetype>(n));
        }
        return bytes;
    }
    int fd;
    bool connected = false;
};
