// SPDX-License-Identifier: GPL-3.0-or-later
// A small read-only HTTP server on a thread of its own, below the bus threads in priority:
// libmicrohttpd parses the requests and keeps the limits (connections, connections per client
// address, a request's memory, idle time), so that a hostile client (a thousand connections, a
// slow sender, a megabyte of headers, a request line of garbage) costs a bounded share of one
// thread and nothing else.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // Content-Type among them
    std::string body;
};

// Called on the listener's thread for every request, with its method and its path (the query
// left off, as libmicrohttpd gives it). Must not wait on another thread's work.
using HttpHandler = std::function<HttpResponse(std::string_view method, std::string_view path)>;

struct HttpLimits {
    unsigned connections = 64;   // at once, from all clients
    unsigned perAddress = 8;     // at once, from one client address
    unsigned timeoutS = 10;      // a connection idle (or sending too slowly) this long is closed
    size_t requestMemory = 16384; // a request's line and headers; more is answered 431 and closed
};

class HttpListener {
public:
    HttpListener() = default;
    ~HttpListener(); // stops
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // Listens on host (a name or numeric address) and port (0: any free one) and serves from a
    // thread of its own. False with the reason in *error, and nothing left open.
    [[nodiscard]] bool Start(const std::string& host, int port, const HttpLimits& limits, HttpHandler handler,
                             std::string* error);
    // Closes the listening socket and every connection; waits for a request being served.
    void Stop();
    [[nodiscard]] bool Running() const { return m_daemon != nullptr; }
    // The port listened on (the one chosen when 0 was asked); 0 when not running.
    [[nodiscard]] int Port() const { return m_port; }

private:
    struct MHD_Daemon* m_daemon = nullptr;
    HttpHandler m_handler;
    int m_port = 0;
};
