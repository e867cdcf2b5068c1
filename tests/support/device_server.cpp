// SPDX-License-Identifier: GPL-3.0-or-later
#include "device_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <iterator>
#include <sstream>
#include <thread>

// Runs ser2net as a child process on two loopback ports, so that tests can reach one device over
// the network. The constructor settles the folder, ports and configuration, which stay fixed for
// the object's life, while Start and Stop may alternate any number of times. Start spawns the
// server and polls the kernel's socket table until both ports listen. m_pid ties the methods
// together: above zero it names a child not yet reaped, and -1 means there is none.
extern char** environ;

// Below the kernel's range for outgoing connections (32768 up), so that no test's client takes the
// port between this pick and the server's bind; picked at random, so that tests run side by side
// seldom pick the same, and only one that can be bound now.
uint16_t UnusedLoopbackPort() {
    // Seeded once per process, so successive calls carry on one sequence instead of starting it
    // again.
    static std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> range(20000, 32000);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint16_t port = static_cast<uint16_t>(range(pick));
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // The bind is only a probe: the socket is closed straight after, so nothing reserves the
        // port for the caller.
        const bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) {
            close(fd);
        }
        if (free) {
            return port;
        }
    }
    // Zero means that all 100 tries failed.
    return 0;
}

bool ListensOnLoopback(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is TCP's LISTEN; a connection accepted on the same port has the same local
        // address but another state.
        if (local == wanted && state == "0A") {
            return true;
        }
    }
    return false;
}

DeviceServer::DeviceServer(const std::string& devicePath) {
    char dir[] = "/tmp/orvel-ser2net-XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable array.
    if (mkdtemp(dir)) {
        m_dir = dir;
    }
    m_config = m_dir + "/ser2net.yaml";
    m_rawPort = UnusedLoopbackPort();
    m_telnetPort = UnusedLoopbackPort();
    std::ofstream yaml(m_config);
    yaml << "connection: &raw\n"
            "  accepter: tcp,127.0.0.1," << m_rawPort << "\n"
            "  connector: serialdev," << devicePath << ",9600n81,local\n"
            "  options:\n"
            "    kickolduser: true\n"
            "connection: &telnet\n"
            "  accepter: telnet(rfc2217),tcp,127.0.0.1," << m_telnetPort << "\n"
            "  connector: serialdev," << devicePath << ",9600n81,local\n"
            "  options:\n"
            "    kickolduser: true\n";
}

DeviceServer::~DeviceServer() {
    // The server must be gone before its files are, and rmdir removes only an empty folder.
    Stop();
    std::remove(m_config.c_str());
    std::remove((m_dir + "/ser2net.log").c_str());
    rmdir(m_dir.c_str());
}

bool DeviceServer::Start(std::string* why) {
    Stop();
    char program[] = "ser2net";
    char foreground[] = "-n";
    char debug[] = "-d";
    char config[] = "-c";
    std::string path = m_config;
    char* argv[] = {program, foreground, debug, config, path.data(), nullptr};
    // Its chatter (mdns, each connection) would drown the test's output: kept for Log.
    const std::string log = m_dir + "/ser2net.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appending keeps the output of earlier starts; stderr is then pointed at the same open file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int failed = posix_spawnp(&m_pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        m_pid = -1;
        *why = "ser2net cannot be run (apt-get install ser2net)";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(ListensOnLoopback(m_rawPort) && ListensOnLoopback(m_telnetPort))) {
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, which
        // also reaps it.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            *why = "ser2net ended at once with " + m_config;
            return false;
        }
        // Here the child may still be running, so m_pid is kept for Stop to end it.
        if (std::chrono::steady_clock::now() > deadline) {
            *why = "ser2net did not listen within 10 s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void DeviceServer::Stop() {
    // The guard matters: kill with -1 would signal every process this user may signal.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // ser2net has been seen to sit through SIGTERM (a lookup that found no address): a test
        // must not wait on it for good, so it gets a few seconds and then SIGKILL.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                // SIGKILL cannot be ignored, so this wait may block; it reaps the child.
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_pid = -1;
    }
}

std::string DeviceServer::Log() const {
    std::ifstream in(m_dir + "/ser2net.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
