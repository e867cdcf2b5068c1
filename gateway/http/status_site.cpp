// SPDX-License-Identifier: GPL-3.0-or-later
#include "status_site.h"

#include "metrics_text.h"
#include "status_page.h"

namespace {

// Nothing but the page's own style sheet may load; no script, no frame, no form.
constexpr const char* kPolicy =
    "default-src 'none'; style-src 'self'; img-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Answers from ServeStatus all start here, so no-store and nosniff apply to errors as well as
// pages; a caller appends its own headers to the returned r.
HttpResponse Text(int status, const char* type, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", type}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    r.body = std::move(body);
    return r;
}

} // namespace

HttpResponse ServeStatus(std::string_view method, std::string_view path, const HealthView& view,
                         std::chrono::system_clock::time_point now) {
    // The method is tested before the path, so a POST to an unknown path gets 405, not 404. HEAD
    // takes the same branches as GET, its body filled in too.
    if (method != "GET" && method != "HEAD") {
        HttpResponse r = Text(405, "text/plain; charset=utf-8", "only GET and HEAD are served here\n");
        r.headers.emplace_back("Allow", "GET, HEAD");
        return r;
    }
    // Paths must match whole: "/metrics/" falls through to the 404 below.
    if (path == "/") {
        HttpResponse r = Text(200, "text/html; charset=utf-8", StatusHtml(view, now));
        // The HTML page alone carries the policy; it lets the browser fetch /status.css from this
        // same origin.
        r.headers.emplace_back("Content-Security-Policy", kPolicy);
        r.headers.emplace_back("Referrer-Policy", "no-referrer");
        return r;
    }
    if (path == "/status.css")
        return Text(200, "text/css; charset=utf-8", std::string(StatusCss()));
    if (path == "/status.json")
        return Text(200, "application/json", StatusJson(view, now));
    if (path == "/metrics")
        return Text(200, "text/plain; version=0.0.4; charset=utf-8", MetricsText(view));
    return Text(404, "text/plain; charset=utf-8", "not here: try / , /metrics or /status.json\n");
}
