// SPDX-License-Identifier: GPL-3.0-or-later
#include "http_listener.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kLowerPriority = 5; // nice steps below the bus threads, as the Modbus server's
constexpr int kBacklog = 64;

// libmicrohttpd makes its thread itself: it is named and lowered by the first thing it runs, the
// notice of a connection (a slow flood of connections is then already below the bus threads).
void ThreadStarts(void*, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
    thread_local bool lowered = false;
    if (code != MHD_CONNECTION_NOTIFY_STARTED || lowered)
        return;
    lowered = true;
    pthread_setname_np(pthread_self(), "http");
    const auto self = static_cast<id_t>(gettid());
    // Refused (a sandbox without setpriority), the thread serves at the bus threads' priority:
    // its limits still bound what it takes.
    (void)setpriority(PRIO_PROCESS, self, std::min(getpriority(PRIO_PROCESS, self) + kLowerPriority, 19));
}

MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t* uploadSize, void** state) {
    // A request with a body is answered at its first call, before any of the body is read; what
    // it sent is thrown away with the connection.
    (void)uploadSize;
    (void)state;
    const HttpHandler& handler = *static_cast<const HttpHandler*>(cls);
    HttpResponse response = handler(method, url);
    MHD_Response* r = MHD_create_response_from_buffer(response.body.size(), response.body.data(), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr)
        return MHD_NO;
    for (const auto& [name, value] : response.headers)
        MHD_add_response_header(r, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), r);
    MHD_destroy_response(r);
    return queued;
}

// A listening socket on the first address host resolves to, or -1 with the reason.
int Listen(const std::string& host, int port, std::string* error) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); status != 0) {
        *error = "'" + host + "' cannot be resolved: " + gai_strerror(status);
        return -1;
    }
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) {
        *error = std::string("no socket: ") + std::strerror(errno);
        freeaddrinfo(found);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, kBacklog) != 0) {
        *error = "cannot listen on " + host + " port " + service + ": " + std::strerror(errno);
        close(fd);
        freeaddrinfo(found);
        return -1;
    }
    freeaddrinfo(found);
    return fd;
}

} // namespace

HttpListener::~HttpListener() { Stop(); }

bool HttpListener::Start(const std::string& host, int port, const HttpLimits& limits, HttpHandler handler,
                         std::string* error) {
    Stop();
    const int fd = Listen(host, port, error);
    if (fd < 0)
        return false;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    m_handler = std::move(handler);
    const unsigned flags = MHD_USE_EPOLL_INTERNALLY | MHD_USE_ITC | (bound.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0);
    m_daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Answer, &m_handler, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
        limits.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.perAddress, MHD_OPTION_CONNECTION_TIMEOUT,
        limits.timeoutS, MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.requestMemory, MHD_OPTION_NOTIFY_CONNECTION,
        &ThreadStarts, nullptr, MHD_OPTION_END);
    if (m_daemon == nullptr) {
        *error = "the HTTP server did not start on " + host + " port " + std::to_string(port);
        close(fd);
        return false;
    }
    m_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return true;
}

void HttpListener::Stop() {
    if (m_daemon == nullptr)
        return;
    // MHD_stop_daemon closes a listening socket it was given as well.
    MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
    m_port = 0;
}
