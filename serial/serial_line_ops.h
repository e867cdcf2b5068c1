// SPDX-License-Identifier: GPL-3.0-or-later
// The calls with which CSerialPort keys the modem lines, moves bytes and asks the driver for its
// RS485 mode, gathered in one table so that a test can record their order (RTS is invisible on a
// pseudo-terminal, and a pseudo-terminal refuses RS485 mode) while the real calls still run
// underneath. The port uses kRealLineOps unless told otherwise.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct serial_rs485; // <linux/serial.h>

struct SerialLineOps {
    // Raises (on) or drops the modem-control lines in bits (TIOCM_RTS, TIOCM_DTR).
    // Returns -1 with errno on failure; pseudo-terminals have no modem lines and always fail.
    int (*setModemLines)(int fd, int bits, bool on);
    // write(2): bytes taken, or -1 with errno (EAGAIN: no room now; the port writes without blocking).
    ssize_t (*write)(int fd, const void* data, size_t length);
    // tcdrain(3): returns once the driver reports the output sent; -1 with errno on failure.
    int (*drain)(int fd);
    // FIONREAD: bytes queued for reading into *count; -1 with errno on failure.
    int (*queued)(int fd, int* count);
    // read(2): bytes delivered, or -1 with errno.
    ssize_t (*read)(int fd, void* data, size_t length);
    // TIOCOUTQ: bytes the driver still holds for sending into *count; -1 with errno on failure.
    int (*outputQueued)(int fd, int* count);
    // tcflush(3) of queue (TCIFLUSH: received and not read; TCOFLUSH: held for sending), in the
    // driver and the kernel's buffers alike; -1 with errno on failure.
    int (*discard)(int fd, int queue);
    // TIOCGRS485 / TIOCSRS485: the driver's RS485 mode. -1 with errno (ENOTTY: the driver has none).
    int (*getRs485)(int fd, serial_rs485* config);
    int (*setRs485)(int fd, const serial_rs485* config);
};

extern const SerialLineOps kRealLineOps;
