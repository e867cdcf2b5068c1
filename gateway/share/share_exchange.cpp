// SPDX-License-Identifier: GPL-3.0-or-later
#include "share_exchange.h"

#include <utility>

// Passes requests and answers between two threads through two queues under one mutex. Each queue's
// wake descriptor is set and cleared under that same lock, so no clear can swallow the wake of an
// item just queued.
void ShareExchange::Ask(ShareRequest request) {
    const std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(request));
    m_requestsWake.Wake();
}

std::vector<ShareAnswer> ShareExchange::Answers() {
    const std::lock_guard lock(m_mutex);
    m_answersWake.Clear();
    return std::exchange(m_answers, {});
}

bool ShareExchange::Take(ShareRequest* request) {
    const std::lock_guard lock(m_mutex);
    if (m_requests.empty()) {
        m_requestsWake.Clear();
        return false;
    }
    *request = std::move(m_requests.front());
    m_requests.pop_front();
    // With two requests waiting, the first Take leaves the descriptor readable and the second
    // clears it.
    if (m_requests.empty())
        m_requestsWake.Clear();
    return true;
}

void ShareExchange::Answer(ShareAnswer answer) {
    const std::lock_guard lock(m_mutex);
    m_answers.push_back(std::move(answer));
    m_answersWake.Wake();
}

void ShareExchange::DropAll() {
    const std::lock_guard lock(m_mutex);
    for (ShareRequest& r : m_requests)
        m_answers.push_back({r.client, {}});
    // Has to precede the clear below, after which nothing would tell that answers were added.
    if (!m_requests.empty())
        m_answersWake.Wake();
    m_requests.clear();
    m_requestsWake.Clear();
}
