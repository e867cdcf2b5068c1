// SPDX-License-Identifier: GPL-3.0-or-later
// Why a TLS connection to a broker failed, in words a user can act on. libmosquitto reports only
// that "a TLS error occurred"; the certificate check's own verdict (unknown authority, host name
// mismatch, expired) is found by one handshake of our own with the same trust settings.
#pragma once

#include <string>

struct TlsTrust {
    std::string cafile;
    std::string capath;
    bool useOsCerts = false;
    bool checkHost = true; // false with --insecure
};

// Connects to host:port (within a few seconds), shakes hands and says why the broker's
// certificate is not accepted; empty when the handshake succeeds or the reason is not the
// certificate (then the caller says what it knows).
[[nodiscard]] std::string TlsFailureCause(const std::string& host, int port, const TlsTrust& trust);
