// SPDX-License-Identifier: GPL-3.0-or-later
// A line whose far end has stopped taking bytes, for tests of what a write does then. Apart from
// pty_pair.h because it needs no termios (which clashes with the kernel's termios2).
#pragma once

// Writes to the non-blocking descriptor fd until not one more byte fits, also after the kernel
// has moved what it held on towards the other end (which makes room again a little later).
// Keeps a line wedged as a far end that stops reading does. False if a write failed otherwise.
bool FillUntilFull(int fd);
