// SPDX-License-Identifier: GPL-3.0-or-later
#include "tls_probe.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

// Milliseconds, but used in whole seconds: 5000 gives 5 s, while a value below 1000 would give 0,
// which a socket takes as no limit at all.
constexpr int kProbeMillis = 5000;

// Tries the resolved addresses in order and returns the first socket that connects, which the
// caller must close, or -1 when the name does not resolve or no address answers.
int ConnectWithin(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        // Set before connect, since on Linux the send limit also bounds connect. The limits stay
        // on the socket, so they hold for each blocking read and write of the handshake too.
        timeval limit{kProbeMillis / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            // Back to -1 so that the loop goes on to the next address and a closed descriptor is
            // never returned.
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

} // namespace

std::string TlsFailureCause(const std::string& host, int port, const TlsTrust& trust) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!ctx)
        return {};
    if (trust.useOsCerts)
        SSL_CTX_set_default_verify_paths(ctx.get());
    // OpenSSL wants null for a location that is not given, and fails when both are null, hence the
    // test first.
    if ((!trust.cafile.empty() || !trust.capath.empty()) &&
        SSL_CTX_load_verify_locations(ctx.get(), trust.cafile.empty() ? nullptr : trust.cafile.c_str(),
                                      trust.capath.empty() ? nullptr : trust.capath.c_str()) != 1) {
        ERR_clear_error();
        return "the trusted certificates cannot be read (" + (trust.cafile.empty() ? trust.capath : trust.cafile) + ")";
    }
    // The verdict is read after the handshake rather than made to end it, so that it names the
    // first fault the check found.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    const int fd = ConnectWithin(host, port);
    if (fd < 0)
        return {};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    std::string cause;
    if (ssl) {
        SSL_set_fd(ssl.get(), fd);
        if (trust.checkHost) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            // An address is checked against the certificate's IP entries, a name against its DNS ones.
            if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
                X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
            // A host name fails the address parse above, and an error left from that could be
            // taken below for the handshake's own.
            ERR_clear_error();
            SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        }
        if (SSL_connect(ssl.get()) == 1) {
            const long verdict = SSL_get_verify_result(ssl.get());
            if (verdict != X509_V_OK)
                cause = std::string("the broker's certificate is not accepted: ") +
                        X509_verify_cert_error_string(verdict);
            SSL_shutdown(ssl.get());
        } else {
            // A handshake that merely times out queues no error, so the code is 0 and the cause
            // stays empty.
            const unsigned long code = ERR_peek_last_error();
            if (code != 0) {
                char text[256];
                ERR_error_string_n(code, text, sizeof text);
                cause = std::string("the handshake failed: ") + (ERR_reason_error_string(code) != nullptr
                                                                      ? ERR_reason_error_string(code)
                                                                      : text);
            }
        }
    }
    ERR_clear_error();
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free will not close it.
    close(fd);
    return cause;
}
