// SPDX-License-Identifier: GPL-3.0-or-later
// Debian's ser2net serving one device as a serial device server does, on loopback: raw TCP on one
// port and Telnet with RFC 2217 on another, a newer client taking the port from an older one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

class DeviceServer {
public:
    // Picks two free ports and writes the configuration; nothing runs before Start.
    explicit DeviceServer(const std::string& devicePath);
    ~DeviceServer();  // stops the server and removes its configuration
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Runs ser2net and waits (up to 10 s) until both ports listen. False with why not.
    bool Start(std::string* why);
    // Ends the server (SIGTERM) and waits for it; the ports stay the same for the next Start.
    void Stop();

    [[nodiscard]] std::string RawName() const { return "tcp://127.0.0.1:" + std::to_string(m_rawPort); }
    [[nodiscard]] std::string TelnetName() const { return "rfc2217://127.0.0.1:" + std::to_string(m_telnetPort); }
    [[nodiscard]] const std::string& ConfigPath() const { return m_config; }
    // What ser2net said on every start so far, for a failure's message.
    [[nodiscard]] std::string Log() const;

private:
    std::string m_dir;
    std::string m_config;
    uint16_t m_rawPort = 0;
    uint16_t m_telnetPort = 0;
    pid_t m_pid = -1;
};

// A port on loopback that nothing is bound to now. Named apart
// from mqtt_rig.h's FreeLoopbackPort, which tests linking both may include.
[[nodiscard]] uint16_t UnusedLoopbackPort();
// True once a socket listens on port of 127.0.0.1, as /proc/net/tcp shows it.
[[nodiscard]] bool ListensOnLoopback(uint16_t port);
