// SPDX-License-Identifier: GPL-3.0-or-later
// Between a share's listener and its bus thread: the clients' requests in order of arrival one
// way, each one's answer (what the line brought) the other way.
//
// Principles of operation:
// - The listener hands over at most one request per client at a time, so neither queue holds
//   more than the share's clients.
// - Each side's descriptor is readable while something waits for it, so that both threads sleep
//   in their own polls and neither ever waits on the other.
// - A request the bus cannot serve (its line down, the bus stopping) is answered with nothing,
//   as from a controller that stays silent, so that its client may ask again.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "wake_fd.h"

struct ShareRequest {
    uint64_t client = 0;
    std::vector<uint8_t> block; // the request block as the client sent it
};

struct ShareAnswer {
    uint64_t client = 0;
    std::vector<uint8_t> bytes; // what the line brought within the bus's answer window
};

class ShareExchange {
public:
    ShareExchange() = default;
    ShareExchange(const ShareExchange&) = delete;
    ShareExchange& operator=(const ShareExchange&) = delete;

    [[nodiscard]] bool Ready(const std::string& bus, std::string* error) const {
        return m_requestsWake.Ready("the share requests' descriptor of bus " + bus, error) &&
               m_answersWake.Ready("the share answers' descriptor of bus " + bus, error);
    }

    // The listener's.
    void Ask(ShareRequest request);
    [[nodiscard]] int AnswersFd() const { return m_answersWake.Fd(); }
    std::vector<ShareAnswer> Answers();

    // The bus thread's.
    [[nodiscard]] int RequestsFd() const { return m_requestsWake.Fd(); }
    bool Take(ShareRequest* request);
    void Answer(ShareAnswer answer);
    // Every request waiting is answered with nothing.
    void DropAll();

private:
    WakeFd m_requestsWake;
    WakeFd m_answersWake;
    std::mutex m_mutex; // guards both queues
    std::deque<ShareRequest> m_requests;
    std::vector<ShareAnswer> m_answers;
};
