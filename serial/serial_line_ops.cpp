// SPDX-License-Identifier: GPL-3.0-or-later
#include "serial_line_ops.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

int RealSetModemLines(int fd, int bits, bool on) {
    // Both requests touch only the lines named in bits, so dropping RTS leaves DTR as it was.
    return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits);
}

ssize_t RealWrite(int fd, const void* data, size_t length) {
    return ::write(fd, data, length);
}

int RealDrain(int fd) {
    // Blocks with no time limit, so DrainUntil first waits for outputQueued to reach zero where
    // the driver can tell.
    return tcdrain(fd);
}

int RealQueued(int fd, int* count) {
    return ioctl(fd, FIONREAD, count);
}

ssize_t RealRead(int fd, void* data, size_t length) {
    return ::read(fd, data, length);
}

int RealOutputQueued(int fd, int* count) {
    return ioctl(fd, TIOCOUTQ, count);
}

int RealDiscard(int fd, int queue) {
    return tcflush(fd, queue);
}

int RealGetRs485(int fd, serial_rs485* config) {
    return ioctl(fd, TIOCGRS485, config);
}

int RealSetRs485(int fd, const serial_rs485* config) {
    // The kernel writes back what it made of the request; the caller's record stays as asked.
    serial_rs485 copy = *config;
    return ioctl(fd, TIOCSRS485, &copy);
}

} // namespace

// Filled by position, so the order must follow the fields of SerialLineOps. RealQueued and
// RealOutputQueued have the same type: swapped, they would still compile.
const SerialLineOps kRealLineOps = {RealSetModemLines, RealWrite,   RealDrain,    RealQueued,  RealRead,
                                    RealOutputQueued,  RealDiscard, RealGetRs485, RealSetRs485};
