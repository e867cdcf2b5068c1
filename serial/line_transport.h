// SPDX-License-Identifier: GPL-3.0-or-later
// The ways of reaching a bus line, one constant table of operations per transport, and
// TransportLine, the one open line that a device name chose its transport for.
//
// Principles of operation:
// - A device name chooses the transport (device_name.h): a path is a local serial device; each
//   other kind has its own table, listed in TransportFor and nowhere else. Everything above the
//   table (LineTransaction, the console's CSerialPort, orvelctl, the gateway's buses) works on
//   any of them unchanged.
// - Every operation but open and waitReadable returns at once: write blocks only for the block's
//   own time on the wire within the transport's bound (a line that stops taking bytes ends it
//   with GaveUp), read hands over what has already arrived and 0 when nothing has, discard throws
//   away what has arrived without waiting for more.
// - 0 from read means "nothing now", never "gone": loss is told by gone, which stays true until
//   close (a hang-up, a removed device, a connection ended by the far end).
// - waitReadable returns when bytes can be read, the line is lost, the stop asks to stop, or the
//   timeout passes; bytes a transport holds already decoded count as readable at once.
// - One thread owns a TransportLine and makes every call on it; the tables themselves are
//   constant and shared.
#pragma once

#include <signal.h>

#include <chrono>
#include <ctime>
#include <cstddef>
#include <cstdint>
#include <string>

#include "device_name.h"
#include "serial_device.h"

// What ends a wait besides the line: a descriptor that becomes readable (a bus thread's stop
// event), and signals let through only during the wait (a command-line program's Ctrl+C: the
// mask is ppoll's, and requested says whether a stop is wanted, checked before and after).
struct LineStop {
    int fd = -1;
    const sigset_t* mask = nullptr; // ppoll's signal mask during the wait; null keeps the thread's
    bool (*requested)() = nullptr;
};

enum class LineWait { Readable, TimedOut, Lost, Stopped };

// What the program asks of the line beyond its settings.
struct LineOpenOptions {
    bool kernelRs485 = false; // the driver keys the transmitter, where the transport has one
    bool nonBlocking = false; // the caller waits on the line itself (CSerialPort::SetNonBlocking)
    std::chrono::milliseconds connectBound{3000}; // for transports that connect
    const SerialLineOps* lineOps = &kRealLineOps; // a local device's system calls (a test's seam)
};

// What an open told besides success.
struct LineOpenReport {
    int error = 0;            // errno of a failed open, 0 when there is none
    std::string errorText;    // why it failed, for the user
    std::string warning;      // open, but not quite as asked (the serial transport: kernel RS485 refused)
    bool kernelRs485 = false; // the driver keys the transmitter
};

struct LineTransport {
    const char* name; // for messages and tests: "serial", ...
    void* (*create)();
    void (*destroy)(void* state);
    bool (*open)(void* state, const DeviceName& device, const SerialLine& line,
                 const LineOpenOptions& options, LineOpenReport* report);
    void (*close)(void* state);
    // Sends the block whole or says why not (*why empty when Sent).
    WriteOutcome (*write)(void* state, const uint8_t* bytes, size_t length, std::string* why);
    size_t (*read)(void* state, uint8_t* buffer, size_t capacity);
    LineWait (*waitReadable)(void* state, std::chrono::microseconds timeout, const LineStop& stop);
    void (*discard)(void* state);
    bool (*gone)(void* state);
    // Which device the open took (a USB adapter's serial number, a server's address); may be empty.
    std::string (*identity)(void* state);
    // The measured round trip to a line across a network, which each wait for an answer adds to
    // its bound; 0 for a local device.
    std::chrono::microseconds (*roundTrip)(void* state);
    // The descriptor that becomes readable when bytes arrive, for an event loop that watches it
    // (the console's); -1 while closed.
    int (*descriptor)(void* state);
};

// The local serial device (serial_device.h).
extern const LineTransport kSerialTransport;
// A serial device server: raw TCP, and Telnet with RFC 2217's COM port option (network_line.h).
extern const LineTransport kTcpTransport;
extern const LineTransport kRfc2217Transport;

// The transport a device name is reached by; null for a kind no transport serves yet.
[[nodiscard]] const LineTransport* TransportFor(const DeviceName& device);

// Waits on the descriptor fd of a line (and the stop) until one is readable or timeout passes:
// the wait every descriptor-based transport shares. A hang-up or error on fd is Lost.
// A duration as ppoll takes it; a negative one is none.
[[nodiscard]] timespec ToTimespec(std::chrono::microseconds duration);
[[nodiscard]] LineWait WaitDescriptorReadable(int fd, std::chrono::microseconds timeout,
                                              const LineStop& stop);

class TransportLine {
public:
    TransportLine() = default;
    ~TransportLine(); // closes
    TransportLine(const TransportLine&) = delete;
    TransportLine& operator=(const TransportLine&) = delete;

    // Parses name, chooses its transport and opens it. False with the reason in report.errorText.
    bool Open(const std::string& name, const SerialLine& line, const LineOpenOptions& options,
              LineOpenReport* report);
    void Close();
    [[nodiscard]] bool IsOpen() const { return m_open; }
    [[nodiscard]] const std::string& Name() const { return m_name; }
    [[nodiscard]] const LineTransport* Transport() const { return m_transport; }

    WriteOutcome Write(const uint8_t* bytes, size_t length, std::string* why);
    size_t Read(uint8_t* buffer, size_t capacity);
    LineWait WaitReadable(std::chrono::microseconds timeout, const LineStop& stop);
    void Discard();
    [[nodiscard]] bool IsGone() const;
    // Which device the last successful open took; kept through Close and failed opens, so that
    // what comes back at the path can be compared with what went.
    [[nodiscard]] const std::string& Identity() const { return m_identity; }
    [[nodiscard]] int Descriptor() const;
    [[nodiscard]] std::chrono::microseconds RoundTrip() const;

private:
    void Release();

    const LineTransport* m_transport = nullptr;
    void* m_state = nullptr;
    bool m_open = false;
    std::string m_name;
    std::string m_identity;
};
