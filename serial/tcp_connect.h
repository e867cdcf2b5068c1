// SPDX-License-Identifier: GPL-3.0-or-later
// A TCP connection to a serial device server, set up so that its loss is noticed within seconds:
// a power cut at the box leaves no one to reset the connection, and TCP's defaults would notice
// that after two hours of silence (keepalive) or fifteen minutes of retransmissions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Keepalive probes after this much silence, this often, this many unanswered before the kernel
// gives the connection up; and the most that sent bytes may stay unacknowledged. Together: a box
// that lost power is noticed within about 5 s of silence, or 5 s after a request went unacknowledged.
inline constexpr int kKeepIdleSeconds = 2;
inline constexpr int kKeepIntervalSeconds = 1;
inline constexpr int kKeepCount = 3;
inline constexpr std::chrono::milliseconds kUnacknowledgedBound{5000};

// Looks host up (once, for this attempt) and connects to the first of its addresses that takes
// the connection, all within bound. Returns a connected non-blocking descriptor with the options
// above and TCP_NODELAY (a request goes out whole at once, not held back for more bytes), or -1
// with a sentence in *error ("tcp://10.0.0.5:4001 refused the connection ...") and errno set
// (ECONNREFUSED, ETIMEDOUT; 0 for a name not looked up). device names the server in the sentences.
//
// A name that is no numeric address is looked up on a thread of its own, which this call leaves
// behind at the bound if the resolver is still busy: getaddrinfo itself cannot be bounded.
[[nodiscard]] int ConnectTcp(const std::string& device, const std::string& host, uint16_t port,
                             std::chrono::milliseconds bound, std::string* error);

// The sentence for a connection that has ended: error is the errno of the failed call, or 0 when
// the server closed the connection in order.
[[nodiscard]] std::string ConnectionLost(const std::string& device, int error);

// The kernel's smoothed round trip on the connection, 0 if it cannot tell.
[[nodiscard]] std::chrono::microseconds MeasuredRoundTrip(int fd);
