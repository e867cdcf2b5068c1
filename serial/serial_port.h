// SPDX-License-Identifier: GPL-3.0-or-later
// The console's serial port: one bus line held exclusively, opened by COM number or by device
// name, and reached through the transport that name chooses (line_transport.h): a local serial
// device today, whose behaviour serial_device.h describes.
//
// Principles of operation:
// - Open puts the line in raw mode with the chosen speed and framing; every byte received is
//   delivered unchanged. A local device is held exclusively, with DTR on and RTS low.
// - Write sends the whole block (on a local device with RTS keyed around it, or by the driver in
//   kernel RS485 mode) within a bound of twice the block's wire time plus 100 ms; a line that stops
//   taking bytes makes it give up. LastWrite tells what became of the block.
// - Read never waits: it hands over at most the bytes already arrived, 0 when there are none;
//   0 never means "gone": IsGone does.
// - A device that goes away under the open port is noticed by Read and Write and reported by
//   IsGone until Close; only Close and a new Open bring the port back.
// - All calls come from one thread.
#pragma once

#include <cstdint>
#include <string>

#include "line_transaction.h"
#include "line_transport.h"

class CSerialPort {
public:
    CSerialPort();
    virtual ~CSerialPort(); // closes the port
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // Opens COM<port> (1..8, resolved through ComDevicePath) with the speed in bits per second,
    // 7 or 8 data bits, parity code 0 none / 1 odd / 2 even and stop-bits code 0 (one) / 2 (two).
    // Returns the open handle, never null on success; null on failure, with the reason in
    // LastError/LastErrorText. A path that is no serial port (a FIFO, a regular file, the
    // pseudo-terminal multiplexer /dev/ptmx) is refused. Call only while closed.
    PortHandle* Open(int port, uint32_t speed, uint8_t dataBits, uint8_t parity, uint8_t stopBits);
    // The same for a device name, for programs that name their device rather than a COM number.
    PortHandle* Open(const std::string& path, const SerialLine& line);

    // 1 when an open port was closed, 0 when it was already closed.
    int Close();

    // Sends length bytes within the bound above. 1 while open (whatever the driver said, a gone
    // device included), 0 when closed: then nothing is sent and RTS is not touched.
    int Write(const unsigned char* buffer, int length);

    // The request/answer transaction over this port's line (line_transaction.h), for a caller
    // that writes a request at one moment and collects its answer at another. What its Send
    // writes is its own outcome: LastWrite tells of Write's blocks only.
    [[nodiscard]] LineTransaction& Transaction() { return m_transaction; }

    // The outcome of the last Write, and a sentence for a block that did not go out whole
    // ("line full: 0 of 24 bytes taken in 150 ms"); empty when it was sent.
    [[nodiscard]] WriteOutcome LastWrite() const { return m_eLastWrite; }
    [[nodiscard]] const std::string& LastWriteText() const { return m_szLastWrite; }

    // Throws away every byte that has arrived and not been read, wherever the kernel holds it;
    // never waits. 1 while open, 0 when closed.
    int DiscardInput();

    // Copies at most maximum bytes that have already arrived into buffer; never waits.
    // Returns the count, 0 when nothing is queued, the port is closed or the device is gone.
    int Read(unsigned char* buffer, int maximum);

    [[nodiscard]] bool IsOpen() const { return m_bOpen != 0; }
    // True once Read or Write found the device gone (hang-up, EIO, ENXIO, the device node
    // removed or replaced). It stays gone until Close. False while closed.
    [[nodiscard]] bool IsGone() const { return m_bOpen != 0 && m_line.IsGone(); }
    // The name the last Open tried, e.g. /dev/ttyUSB0; empty before the first.
    [[nodiscard]] const std::string& DevicePath() const { return m_szPath; }
    // Which device the last successful Open took (DeviceIdentity: a USB adapter's serial number
    // or bus path); empty for a pseudo-terminal and before the first.
    [[nodiscard]] const std::string& Identity() const { return m_szIdentity; }

    // A caller that waits on the descriptor itself (one thread per line) may have it left
    // non-blocking at every later Open (SerialDevice::SetNonBlocking).
    void SetNonBlocking(bool wanted) { m_bNonBlocking = wanted; }

    // Kernel RS485 mode, asked for at every later Open: the driver keys the transmitter and Write
    // does not touch RTS. A driver that refuses leaves the port open with RTS keyed by Write;
    // Rs485Refusal says why. Close gives the driver its earlier mode back.
    void SetKernelRs485(bool wanted) { m_bRs485Wanted = wanted; }
    [[nodiscard]] bool KernelRs485Wanted() const { return m_bRs485Wanted; }
    // True while open with the driver keying the transmitter.
    [[nodiscard]] bool KernelRs485() const { return m_bOpen != 0 && m_bRs485Active; }
    // Empty, or the sentence naming the device and the driver's reason from the last Open that
    // asked for kernel RS485 mode and was refused.
    [[nodiscard]] const std::string& Rs485Refusal() const { return m_szRs485Refusal; }
    // errno of the last failed Open (0 after a success), and a sentence for the user.
    [[nodiscard]] int LastError() const { return m_nLastError; }
    [[nodiscard]] const std::string& LastErrorText() const { return m_szLastError; }

    // The calls that key the modem lines and move bytes on a local device, from the next Open;
    // null puts back the real ones. For tests that record the order of RTS changes around writes.
    void SetLineOps(const SerialLineOps* ops) { m_pOps = ops != nullptr ? ops : &kRealLineOps; }

private:
    PortHandle* Fail(int error, std::string text);

    TransportLine m_line;
    LineTransaction m_transaction{m_line};
    PortHandle* m_hComm = nullptr; // null while closed
    int m_bOpen = 0;
    PortHandle m_handle;
    int m_nLastError = 0;
    std::string m_szLastError;
    const SerialLineOps* m_pOps = &kRealLineOps;
    std::string m_szPath;
    std::string m_szIdentity;
    WriteOutcome m_eLastWrite = WriteOutcome::NotOpen;
    std::string m_szLastWrite;
    bool m_bRs485Wanted = false;
    bool m_bRs485Active = false;
    bool m_bNonBlocking = false;
    std::string m_szRs485Refusal;
};
