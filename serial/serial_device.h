// SPDX-License-Identifier: GPL-3.0-or-later
// One local serial device held exclusively, for an RS485 bus reached directly or through a
// converter whose transmitter is keyed by RTS: the termios code beneath the serial transport
// (line_transport.h). Programs reach it through TransportLine or the console's CSerialPort.
//
// Principles of operation:
// - Open puts the line in raw mode with the chosen speed and framing, no flow control,
//   DTR on and RTS low; every byte received (NUL and bytes with line errors included) is
//   delivered unchanged.
// - Write keys RTS around the whole block: RTS up, all bytes written, output drained, RTS down.
//   It blocks until the last byte has left the port, but never longer than twice the block's
//   time on the wire plus 100 ms: a line that stops taking bytes makes it give up, throw the
//   output away and drop RTS.
// - In kernel RS485 mode (SetKernelRs485) the driver keys the transmitter itself, at the last
//   stop bit, and Write leaves RTS alone.
// - Read never waits: it hands over at most the bytes already queued; the rest stay queued.
// - A device that goes away under the open port (USB adapter pulled, far end of a pseudo-terminal
//   closed, device node removed) is noticed by Read and Write and reported by IsGone; nothing
//   spins or blocks on it. Only Close and a new Open bring the port back.
// - All calls come from one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "serial_line_ops.h"

struct PortHandle {
    int fd = -1;
};

// The line a port is opened with, by path.
struct SerialLine {
    uint32_t speed = 9600;  // bits per second
    uint8_t dataBits = 8;   // 7 or 8
    uint8_t parity = 0;     // 0 none, 1 odd, 2 even
    uint8_t stopBits = 0;   // 0 one, 2 two
};

// What the last Write did with its block.
enum class WriteOutcome {
    Sent,       // every byte left the port
    NotOpen,    // the port was closed: nothing was sent
    GaveUp,     // the line stopped taking bytes within the bound: the rest was thrown away
    Gone,       // the device has gone: nothing more can go out
};

class SerialDevice {
public:
    SerialDevice();
    virtual ~SerialDevice();  // closes the port
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    // Opens the device at path with the speed in bits per second, 7 or 8 data bits, parity code 0
    // none / 1 odd / 2 even and stop-bits code 0 (one) / 2 (two). Returns the open handle, never
    // null on success; null on failure, with the reason in LastError/LastErrorText. A path that is
    // no serial port (a FIFO, a regular file, the pseudo-terminal multiplexer /dev/ptmx) is
    // refused. Call only while closed.
    PortHandle* Open(const std::string& path, const SerialLine& line);

    // 1 when an open port was closed, 0 when it was already closed.
    int Close();

    // Sends length bytes with RTS raised until the output has drained, within the bound above.
    // 1 while open (whatever the driver said, a gone device included), 0 when closed: then
    // nothing is sent and RTS is not touched. LastWrite tells what became of the block.
    int Write(const unsigned char* buffer, int length);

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
    // removed or replaced). It stays gone until Close; then Read gives 0 and Write sends nothing.
    // False while closed.
    [[nodiscard]] bool IsGone() const { return m_bOpen != 0 && m_bGone; }
    // The path the last Open tried, e.g. /dev/ttyUSB0; empty before the first.
    [[nodiscard]] const std::string& DevicePath() const { return m_szPath; }
    // Which device the last successful Open took (DeviceIdentity: a USB adapter's serial number
    // or bus path); empty for a pseudo-terminal and before the first.
    [[nodiscard]] const std::string& Identity() const { return m_szIdentity; }

    // A caller that waits in poll on the descriptor itself (one thread per line) may have it
    // left non-blocking at every later Open: Write then need not switch it for every block, and
    // Read reads without asking first how much is queued, three system calls fewer per request.
    // Write and Read behave the same either way.
    void SetNonBlocking(bool wanted) { m_bNonBlocking = wanted; }

    // Kernel RS485 mode, asked for at every later Open: the driver keys the transmitter
    // (TIOCSRS485, RTS on while sending, low after, no delays) and Write does not touch RTS. A
    // driver that refuses leaves the port open with RTS keyed by Write; Rs485Refusal says why.
    // Close gives the driver its earlier mode back.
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

    // The calls that key the modem lines and move bytes; null puts back the real ones.
    // For tests that record the order of RTS changes around writes.
    void SetLineOps(const SerialLineOps* ops) { m_pOps = ops != nullptr ? ops : &kRealLineOps; }

private:
    struct SavedLine;  // the line as it was before Open (termios, kept out of this header)

    struct SavedRs485; // the driver's RS485 mode before Open (kept out of this header)

    PortHandle* Fail(int error, std::string text);
    // The steps of Open: the device node opened (-1 with the reason set when it cannot be), RTS
    // dropped and DTR raised, and the open line taken on.
    int OpenDeviceNode(const std::string& path, struct stat* node);
    void SetModemLinesIdle(int fd);
    void Adopt(int fd, const struct stat& node, const SerialLine& settings, std::unique_ptr<SavedLine> saved);
    void AskKernelRs485(int fd);
    bool WriteAll(const unsigned char* buffer, int length, long long deadlineNs);
    bool DrainUntil(long long deadlineNs);
    [[nodiscard]] long long WireTimeNs(int length) const;
    bool Gone(int error);
    void NoticeHangUp();

    PortHandle* m_hComm = nullptr;  // null while closed
    int m_bOpen = 0;
    PortHandle m_handle;
    int m_nLastError = 0;
    std::string m_szLastError;
    const SerialLineOps* m_pOps = &kRealLineOps;
    std::unique_ptr<SavedLine> m_pSavedLine;  // put back by Close
    std::unique_ptr<SavedRs485> m_pSavedRs485; // put back by Close when kernel RS485 mode was set
    std::string m_szPath;
    std::string m_szIdentity;
    dev_t m_nDevice = 0;   // the device number opened, to tell a node replaced under the path
    uint32_t m_nSpeed = 0; // of the open line, for the write bound
    int m_nCharBits = 10;  // start, data, parity and stop bits of one character
    bool m_bGone = false;
    WriteOutcome m_eLastWrite = WriteOutcome::NotOpen;
    std::string m_szLastWrite;
    size_t m_nWritten = 0; // bytes of the block the driver took in the last Write
    bool m_bRs485Wanted = false;
    bool m_bRs485Active = false;
    bool m_bNoModemLines = false; // the device refused RTS at open (a pseudo-terminal): not keyed
    int m_nBlockingFlags = 0;     // the descriptor's status flags as the open left them, blocking
    bool m_bNonBlocking = false;  // left non-blocking at open (SetNonBlocking)
    std::string m_szRs485Refusal;
};
