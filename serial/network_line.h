// SPDX-License-Identifier: GPL-3.0-or-later
// A bus line behind a serial device server: raw TCP (the bytes as they are; the server holds the
// line settings) or RFC 2217 (Telnet with the COM port option; the settings are sent from here).
//
// Principles of operation:
// - Open connects within its bound (tcp_connect.h: keepalive and a bound on unacknowledged bytes,
//   so that a box that lost power is noticed within seconds). Over RFC 2217 it then agrees on the
//   COM port option and sends the line settings, all within the same bound, and compares the
//   server's replies with what was asked: a server that kept others or said nothing still gives
//   an open line, with the sentence in SettingsWarning.
// - Read never waits: it hands over the data bytes already received, Telnet commands taken out.
// - Write hands the whole block to the connection; over RFC 2217 every 0xFF doubled.
// - Discard throws away what has arrived and, over RFC 2217, asks the server to purge its buffers.
// - A connection that ends (refused, reset, closed by the server, timed out at the network level)
//   is reported by IsGone with a sentence, as a pulled adapter is on a local line; only Close and
//   a new Open bring the line back.
// - Modem-line control is never waited for: some servers never acknowledge it.
// - All calls come from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device_name.h"
#include "serial_port.h"

class TelnetCodec;

class NetworkLine {
public:
    NetworkLine();
    ~NetworkLine();  // closes the connection
    NetworkLine(const NetworkLine&) = delete;
    NetworkLine& operator=(const NetworkLine&) = delete;

    // device must be Tcp or Rfc2217. False with the reason in LastErrorText. Call only while closed.
    bool Open(const DeviceName& device, const SerialLine& line, std::chrono::milliseconds bound);
    void Close();
    [[nodiscard]] bool IsOpen() const { return m_fd >= 0; }
    // The connection's descriptor, to wait for bytes with poll; -1 while closed.
    [[nodiscard]] int Fd() const { return m_fd; }
    // "tcp://10.0.0.5:4001", as the device was named.
    [[nodiscard]] const std::string& Name() const { return m_name; }
    [[nodiscard]] const std::string& LastErrorText() const { return m_error; }
    // errno of the failed open's connection (ECONNREFUSED, ETIMEDOUT ...); 0 when the server was
    // reached and the failure was its answer, or a name not looked up.
    [[nodiscard]] int LastError() const { return m_errno; }
    // The server's address as connected ("127.0.0.1:4001", "[::1]:4001"); empty while closed.
    [[nodiscard]] std::string PeerAddress() const;
    // Empty when the server confirmed every setting as asked (and always over raw TCP).
    [[nodiscard]] const std::string& SettingsWarning() const { return m_settingsWarning; }

    // Sends length bytes. Waits only while the connection's buffer is full, at most kWriteBound.
    WriteOutcome Write(const uint8_t* bytes, size_t length);
    [[nodiscard]] const std::string& LastWriteText() const { return m_lastWrite; }
    static constexpr std::chrono::milliseconds kWriteBound{1000};

    // At most capacity data bytes already received; 0 when there are none (or the line is gone).
    size_t Read(uint8_t* buffer, size_t capacity);
    // Takes what the connection holds now; true when data bytes are waiting to be read (a Telnet
    // command alone makes the socket readable and brings none).
    bool HasData();
    void Discard();

    [[nodiscard]] bool IsGone() const { return !m_loss.empty(); }
    [[nodiscard]] const std::string& LossText() const { return m_loss; }

    // The kernel's measured round trip to the server; 0 while closed.
    [[nodiscard]] std::chrono::microseconds RoundTrip() const;

private:
    void Receive();
    size_t SendAll(const uint8_t* bytes, size_t length, std::chrono::steady_clock::time_point deadline);
    bool Flush(std::chrono::steady_clock::time_point deadline);
    bool WaitForServer(std::chrono::steady_clock::time_point deadline, bool (NetworkLine::*done)() const);
    bool ComPortAnswered() const;
    bool SettingsAnswered() const;
    void Lost(int error);

    int m_fd = -1;
    std::string m_name;
    std::unique_ptr<TelnetCodec> m_telnet;  // only over RFC 2217
    std::vector<uint8_t> m_received;        // data bytes not yet read
    size_t m_readFrom = 0;
    std::string m_error;
    int m_errno = 0;
    std::string m_settingsWarning;
    std::string m_lastWrite;
    std::string m_loss;
};
