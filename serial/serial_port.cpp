// SPDX-License-Identifier: GPL-3.0-or-later
#include "serial_port.h"

#include <algorithm>
#include <cerrno>

#include "com_map.h"

// Forwards a console port's calls to m_line, the transport that does the real I/O, and keeps the
// results callers ask about later. Open by number resolves a path and hands over to Open by path,
// which fills the state that m_bOpen guards. Write, Read, DiscardInput and Close return 0 without
// touching the line while that flag is 0.
CSerialPort::CSerialPort() = default;

CSerialPort::~CSerialPort() {
    Close();
}

PortHandle* CSerialPort::Fail(int error, std::string text) {
    m_nLastError = error;
    m_szLastError = std::move(text);
    return nullptr;
}

PortHandle* CSerialPort::Open(int port, uint32_t speed, uint8_t dataBits, uint8_t parity, uint8_t stopBits) {
    if (m_bOpen != 0) // reopening would lose the open descriptor; the port stays as it is
        return Fail(EBUSY, "The port is already open.");

    const std::string path = ComDevicePath(port);
    if (path.empty())
        return Fail(ENODEV, "COM" + std::to_string(port) + " is not one of COM1 to COM8.");
    return Open(path, SerialLine{speed, dataBits, parity, stopBits});
}

PortHandle* CSerialPort::Open(const std::string& path, const SerialLine& line) {
    if (m_bOpen != 0)
        return Fail(EBUSY, "The port is already open.");
    // Stored before the attempt, so DevicePath names the device even when the open fails.
    m_szPath = path;
    LineOpenOptions options;
    options.kernelRs485 = m_bRs485Wanted;
    options.nonBlocking = m_bNonBlocking;
    options.lineOps = m_pOps;
    LineOpenReport report;
    // A failure reported without an errno becomes ENODEV, because LastError 0 means success.
    if (!m_line.Open(path, line, options, &report))
        return Fail(report.error != 0 ? report.error : ENODEV, std::move(report.errorText));
    m_szRs485Refusal = report.warning;
    m_bRs485Active = report.kernelRs485;
    m_szIdentity = m_line.Identity();
    m_handle.fd = m_line.Descriptor();
    // The caller gets a pointer into this object: it must not be freed, and after Close its fd
    // reads -1.
    m_hComm = &m_handle;
    m_bOpen = 1;
    m_nLastError = 0;
    m_szLastError.clear();
    return m_hComm;
}

int CSerialPort::Close() {
    if (m_bOpen == 0)
        return 0;
    m_line.Close();
    m_bRs485Active = false;
    m_handle.fd = -1;
    m_hComm = nullptr;
    m_bOpen = 0;
    return 1;
}

int CSerialPort::Write(const unsigned char* buffer, int length) {
    m_szLastWrite.clear();
    if (m_bOpen == 0) {
        m_eLastWrite = WriteOutcome::NotOpen;
        m_szLastWrite = "port closed";
        return 0;
    }
    // A negative length becomes 0; cast directly, -1 would turn into the largest size_t.
    m_eLastWrite = m_line.Write(buffer, static_cast<size_t>(std::max(length, 0)), &m_szLastWrite);
    return 1;
}

int CSerialPort::DiscardInput() {
    if (m_bOpen == 0)
        return 0;
    m_line.Discard();
    return 1;
}

int CSerialPort::Read(unsigned char* buffer, int maximum) {
    if (m_bOpen == 0 || buffer == nullptr || maximum <= 0)
        return 0;
    return static_cast<int>(m_line.Read(buffer, static_cast<size_t>(maximum)));
}
