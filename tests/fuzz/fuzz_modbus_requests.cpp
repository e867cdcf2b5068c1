// SPDX-License-Identifier: GPL-3.0-or-later
// One Modbus TCP connection of the gateway (ModbusConnection) against the server's rules, on any
// byte stream from a client: every whole request gets one answer, in order, or the connection is
// closed, and within a bounded time; a write to a unit without allow_write, unknown or offline
// gets an exception and never reaches a bus; a write's answer says what the bus made of it; no
// answer carries a register outside the map; an offline unit answers its availability (0) and age
// and nothing else; nothing is answered that was not asked.
//
// Input: the client's byte stream. Its bytes also choose how it is cut into reads, how long the
// client pauses between them, and what the bus makes of each write (by the value written).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "fuzz_check.h"
#include "modbus_connection.h"

namespace {

using namespace std::chrono_literals;
using Clock = ModbusConnection::Clock;

constexpr auto kWriteWait = 3s;

// Unit 1 writable and online, 2 read only and online, 3 writable and offline; no other unit.
ControllerSnapshot Unit(int unit) {
    ControllerSnapshot s;
    if (unit < 1 || unit > 3)
        return s;
    s.known = true;
    s.online = unit != 3;
    s.allowWrite = unit != 2;
    s.hasPv = true;
    s.pvRaw = -123;
    s.decimals = 1;
    s.svRaw = 250;
    s.writeWait = kWriteWait;
    return s;
}

int Word(const uint8_t* p) {
    return (p[0] << 8) | p[1];
}

// The requests of the stream as the framing rules have it: each its offset and length; framing
// ends at bytes that are no request (a protocol id other than 0, a length below 2 or past the
// largest request, a read or write whose fields do not fill its length) or at the first request
// not whole. *broken: framing ended at such bytes, and where.
std::vector<std::pair<size_t, int>> Frame(const uint8_t* data, size_t size, bool* broken, size_t* brokenAt) {
    std::vector<std::pair<size_t, int>> requests;
    *broken = false;
    for (size_t at = 0; size - at >= 6;) {
        const uint8_t* p = data + at;
        const int length = Word(p + 4);
        bool bad = Word(p + 2) != 0 || length < 2 || length > 254;
        if (!bad && size - at < static_cast<size_t>(6 + length))
            break;
        if (!bad) {
            const int pdu = length - 1;
            const int function = p[7];
            if (function == 3 || function == 4 || function == 6)
                bad = pdu != 5;
            else if (function == 0x10)
                bad = pdu < 6 || pdu != 6 + p[12];
        }
        if (bad) {
            *broken = true;
            *brokenAt = at;
            break;
        }
        requests.emplace_back(at, 6 + length);
        at += static_cast<size_t>(6 + length);
    }
    return requests;
}

int ExceptionOf(WriteResult result) {
    switch (result) {
    case WriteResult::Done:
        return 0;
    case WriteResult::NoAnswer:
        return 0x0B;
    case WriteResult::Refused:
        return 0x04;
    case WriteResult::Busy:
        return 0x06;
    case WriteResult::Invalid:
        return 0x03;
    }
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ModbusConnection::Limits limits{4s, 60s};
    Clock::time_point now = Clock::time_point{} + 1h;
    ModbusConnection connection(limits, now);
    const ModbusConnection::Lookup lookup = Unit;

    std::vector<uint8_t> answers;
    size_t answerCount = 0;
    bool closed = false;
    std::optional<ModbusConnection::SvWrite> awaited;
    Clock::time_point awaitedSince{};
    std::map<size_t, int> busAnswers; // answer number -> the exception the bus's outcome calls for (0: none)

    const auto apply = [&](ModbusConnection::Step step) {
        for (size_t i = 0; i + 6 <= step.answers.size();) { // counted here, checked whole below
            i += 6 + static_cast<size_t>(Word(step.answers.data() + i + 4));
            ++answerCount;
        }
        answers.insert(answers.end(), step.answers.begin(), step.answers.end());
        if (step.write) {
            FUZZ_CHECK(!awaited, "one write awaited at a time");
            const ControllerSnapshot s = Unit(step.write->unit);
            FUZZ_CHECK(s.known && s.allowWrite && s.online, "only a writable, online unit's write reaches a bus");
            awaited = step.write;
            awaitedSince = now;
        }
        if (step.close)
            closed = true;
        FUZZ_CHECK(closed || awaited || connection.Room() > 0, "a connection not awaiting a write takes bytes");
    };
    // The bus's outcome of the awaited write, chosen by the value written: 0..4 one of the
    // outcomes, 5..7 none, so that the answer is given up on at the write's wait.
    const auto settle = [&]() {
        if (!awaited || closed)
            return;
        const int choice = awaited->raw & 7;
        if (choice >= 5) {
            FUZZ_CHECK(connection.Due() <= awaitedSince + kWriteWait, "a write waits no longer than its wait");
            now = std::max(now, connection.Due());
            busAnswers[answerCount] = 0x0B;
            awaited.reset();
            apply(connection.Expire(now, lookup));
            return;
        }
        const auto result = static_cast<WriteResult>(choice);
        const size_t before = answers.size();
        apply(connection.Finish(awaited->id + 1, result, now, lookup));
        FUZZ_CHECK(answers.size() == before, "an outcome for no awaited write changes nothing");
        busAnswers[answerCount] = ExceptionOf(result);
        const ModbusConnection::SvWrite w = *awaited;
        awaited.reset();
        apply(connection.Finish(w.id, result, now, lookup));
    };

    size_t fed = 0;
    bool closedByTime = false; // by a partial request's or idleness's limit, not by the bytes
    while (fed < size && !closed) {
        if (awaited) {
            settle();
            continue;
        }
        // A read of 1 to 16 bytes, then a pause of 0 to 3.5 s, both sized by the stream.
        const size_t n = std::min({size - fed, static_cast<size_t>(1 + data[fed] % 16), connection.Room()});
        const auto pause = (data[fed] >> 4) % 8 * 500ms;
        apply(connection.Receive(data + fed, n, now, lookup));
        fed += n;
        now += pause;
        if (!closed && now >= connection.Due() && !awaited) {
            apply(connection.Expire(now, lookup));
            closedByTime = closed;
        }
    }
    // Then the client says nothing more: the connection ends within the idle time of its last
    // request, writes settled.
    int turns = 0;
    while (!closed) {
        FUZZ_CHECK(++turns < 1000, "the connection ends once the client is silent");
        if (awaited) {
            settle();
            continue;
        }
        FUZZ_CHECK(connection.Due() <= now + limits.idle, "nothing waits longer than the idle time");
        now = std::max(now, connection.Due());
        apply(connection.Expire(now, lookup));
        closedByTime = closed;
    }

    bool broken = false;
    size_t brokenAt = 0;
    const std::vector<std::pair<size_t, int>> requests = Frame(data, fed, &broken, &brokenAt);
    FUZZ_CHECK(answerCount == requests.size(), "every whole request fed is answered once, and nothing else");
    size_t at = 0;
    for (size_t k = 0; k < requests.size(); ++k) {
        const uint8_t* q = data + requests[k].first;
        const uint8_t* a = answers.data() + at;
        FUZZ_CHECK(answers.size() - at >= 9, "an answer has a header, a function and more");
        const int length = Word(a + 4);
        FUZZ_CHECK(answers.size() - at >= static_cast<size_t>(6 + length), "an answer is as long as it says");
        at += static_cast<size_t>(6 + length);
        FUZZ_CHECK(std::memcmp(a, q, 2) == 0 && Word(a + 2) == 0 && a[6] == q[6],
                   "an answer carries its request's transaction and unit, in order");
        const int unit = q[6];
        const int function = q[7];
        const bool exception = a[7] == (function | 0x80);
        FUZZ_CHECK(exception || a[7] == function, "an answer carries its request's function");
        const ControllerSnapshot s = Unit(unit);
        const bool write = function == 6 || function == 0x10;
        // Availability and age alone: answered for every known unit, online or not.
        const bool knownRead = s.known && function == 4 && Word(q + 10) >= 1 &&
                               Word(q + 8) >= kModbusAvailabilityRegister &&
                               Word(q + 8) + Word(q + 10) <= kModbusAgeRegister + 1;
        if (exception) {
            FUZZ_CHECK(!knownRead, "a unit's availability and age are answered, offline or not");
            FUZZ_CHECK(length == 3, "an exception is three bytes after the header");
            const int code = a[8];
            if (!s.known)
                FUZZ_CHECK(code == 0x0A, "an unknown unit: gateway path unavailable");
            else if (function != 3 && function != 4 && !write)
                FUZZ_CHECK(code == 0x01, "a function not served: illegal function");
            if (busAnswers.count(k) != 0)
                FUZZ_CHECK(code == busAnswers[k], "a write's exception says what the bus made of it");
            continue;
        }
        FUZZ_CHECK(s.known && (function == 3 || function == 4 || write), "only served functions of known units succeed");
        const int address = Word(q + 8);
        const int count = function == 6 ? 1 : Word(q + 10);
        const int registers = function == 4 ? kModbusInputRegisters : kModbusHoldingRegisters;
        FUZZ_CHECK(count >= 1 && address + count <= registers, "no answer carries a register outside the map");
        if (write) {
            FUZZ_CHECK(s.allowWrite && s.online, "a write to a unit without allow_write, or offline, gets an exception");
            FUZZ_CHECK(busAnswers.count(k) != 0 && busAnswers[k] == 0, "a write succeeds only once the bus has done it");
            FUZZ_CHECK(length == 6 && std::memcmp(a + 7, q + 7, 5) == 0, "a write's answer echoes its request");
        } else {
            FUZZ_CHECK(length == 3 + 2 * count && a[8] == 2 * count, "a read answers the registers asked, no more");
            FUZZ_CHECK(s.online || knownRead, "an offline unit answers only its availability and age");
            if (function == 4 && address == kModbusAvailabilityRegister)
                FUZZ_CHECK(Word(a + 9) == (s.online ? 1 : 0), "availability says whether the unit is online");
        }
    }
    FUZZ_CHECK(at == answers.size(), "no bytes after the last answer");
    FUZZ_CHECK(closedByTime != broken, "closed at once at bytes that are no request, else only by time");
    FUZZ_CHECK(!broken || brokenAt == (requests.empty() ? 0 : requests.back().first + requests.back().second),
               "and right after the last request");
    return 0;
}
