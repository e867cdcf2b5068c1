// SPDX-License-Identifier: GPL-3.0-or-later
#include "modbus_connection.h"

#include <modbus.h>

#include <algorithm>

namespace {

// Counted from the request's start, request[kHeader] is therefore the function code and
// request[kHeader + 1] the first byte of its data.
constexpr int kHeader = 7; // MBAP header; the unit id is its last byte

// Big-endian and unsigned, 0 to 65535: the bytes 0x01 0x2C give 300. The caller makes sure that
// two bytes are there.
int Word(const uint8_t* p) {
    return (p[0] << 8) | p[1];
}

void PutWord(std::vector<uint8_t>& out, int value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

bool Served(int function) {
    return function == MODBUS_FC_READ_HOLDING_REGISTERS || function == MODBUS_FC_READ_INPUT_REGISTERS ||
           function == MODBUS_FC_WRITE_SINGLE_REGISTER || function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
}

// The MBAP header of an answer to request with a PDU of pduLength bytes to follow.
void Header(std::vector<uint8_t>& out, const uint8_t* request, int pduLength) {
    out.insert(out.end(), request, request + 4); // transaction and protocol id
    // The length field counts the unit id as well as the PDU. An answer with two registers has a
    // PDU of 6 bytes, a length of 7 and 13 bytes in all.
    PutWord(out, 1 + pduLength);
    out.push_back(request[kHeader - 1]);
}

void Exception(std::vector<uint8_t>& out, const uint8_t* request, int code) {
    Header(out, request, 2);
    // The high bit marks an exception: a failed 0x03 is answered as 0x83, followed by the code.
    out.push_back(static_cast<uint8_t>(request[kHeader] | 0x80));
    out.push_back(static_cast<uint8_t>(code));
}

// Done has no exception code and gives 0; Settle handles that result before it asks here.
int ExceptionOf(WriteResult result) {
    switch (result) {
    case WriteResult::Done:
        break;
    case WriteResult::NoAnswer:
        return MODBUS_EXCEPTION_GATEWAY_TARGET;
    case WriteResult::Refused:
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    case WriteResult::Busy:
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;
    case WriteResult::Invalid:
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    }
    return 0;
}

} // namespace

int ModbusRequestLength(const uint8_t* bytes, size_t size) {
    if (size < 6)
        return 0;
    // A bad protocol id or length is reported from the first six bytes, without waiting for the
    // rest. The longest whole request, 260 bytes, fits the connection's buffer, so a request can
    // always be completed.
    const int length = Word(bytes + 4); // the unit id, the function and its data
    if (Word(bytes + 2) != 0 || length < 2 || 6 + length > MODBUS_TCP_MAX_ADU_LENGTH)
        return -1;
    if (size < static_cast<size_t>(6 + length))
        return 0;
    // At least 1, since length is at least 2, so f[0] can be read.
    const int pdu = length - 1;
    const uint8_t* f = bytes + kHeader;
    switch (f[0]) {
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        return pdu == 5 ? 6 + length : -1;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: // address, count, byte count, the bytes
        // The test for 6 comes first so that f[5] lies inside the request. Writing one register
        // has a byte count of 2, hence a PDU of 8 and 15 bytes in all.
        return pdu >= 6 && pdu == 6 + f[5] ? 6 + length : -1;
    default: // answered "illegal function" whatever it holds
        return 6 + length;
    }
}

// Counting the start as a request gives a client that sends nothing the full idle time before it
// is closed.
ModbusConnection::ModbusConnection(Limits limits, Clock::time_point now) : m_limits(limits), m_lastRequest(now) {
    m_bytes.reserve(kCapacity);
}

ModbusConnection::Step ModbusConnection::Receive(const uint8_t* bytes, size_t size, Clock::time_point now,
                                                 const Lookup& lookup) {
    Step step;
    // Bytes beyond Room() are cut off here and the framing would be lost, so the caller must ask
    // Room() before it reads from the client.
    m_bytes.insert(m_bytes.end(), bytes, bytes + std::min(size, Room()));
    Serve(step, now, lookup);
    return step;
}

ModbusConnection::Step ModbusConnection::Finish(uint64_t id, WriteResult result, Clock::time_point now,
                                                const Lookup& lookup) {
    Step step;
    // Expire may have answered this write already. Ids are not reused within a connection, so a
    // late outcome cannot settle a later write.
    if (!m_waiting || m_waiting->id != id)
        return step;
    // Settle goes first: its answer must precede those of the requests held back, and Serve does
    // nothing while m_waiting is set.
    Settle(step, result);
    Serve(step, now, lookup);
    return step;
}

// During a write only its own deadline counts. Otherwise the earlier limit wins: with 60 s idle
// and 4 s partial, a last request at 0 s and a fragment begun at 10 s give 14 s, one begun at 58 s
// gives 60 s.
ModbusConnection::Clock::time_point ModbusConnection::Due() const {
    if (m_waiting)
        return m_waiting->until;
    const Clock::time_point idle = m_lastRequest + m_limits.idle;
    return m_partialSince ? std::min(idle, *m_partialSince + m_limits.partial) : idle;
}

ModbusConnection::Step ModbusConnection::Expire(Clock::time_point now, const Lookup& lookup) {
    Step step;
    if (now < Due())
        return step;
    if (m_waiting) {
        step.notes.push_back("Modbus write to unit " + std::to_string(m_waiting->request[kHeader - 1]) +
                             ": no outcome from its bus in time, answered \"gateway target device failed to respond\"");
        Settle(step, WriteResult::NoAnswer);
        Serve(step, now, lookup);
        return step;
    }
    step.close = true;
    return step;
}

// Needs m_waiting to be set, as both callers check. The request is a reference into it, so the
// reset has to stay last.
void ModbusConnection::Settle(Step& step, WriteResult result) {
    const std::vector<uint8_t>& request = m_waiting->request;
    if (result == WriteResult::Done) {
        // Both write answers echo the request's first five PDU bytes: the function, the address,
        // and the value (single) or the count (multiple).
        Header(step.answers, request.data(), 5);
        step.answers.insert(step.answers.end(), request.begin() + kHeader, request.begin() + kHeader + 5);
    } else {
        Exception(step.answers, request.data(), ExceptionOf(result));
    }
    m_waiting.reset();
}

// Answers whole requests from the front of m_bytes until the rest is incomplete, cannot be framed,
// or a write has to be waited for. Answers gathered before a framing error stay in the step along
// with close.
void ModbusConnection::Serve(Step& step, Clock::time_point now, const Lookup& lookup) {
    size_t done = 0;
    while (!m_waiting) {
        const int length = ModbusRequestLength(m_bytes.data() + done, m_bytes.size() - done);
        if (length < 0) {
            step.close = true;
            break;
        }
        if (length == 0)
            break;
        m_lastRequest = now;
        m_partialSince.reset();
        // The request points into m_bytes, which is why the answered bytes are erased only after
        // the loop.
        Answer(step, m_bytes.data() + done, length, now, lookup);
        done += static_cast<size_t>(length);
    }
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(done));
    // Bytes held back behind a write are not a late fragment, so no partial clock runs for them.
    // Otherwise the clock keeps its first start, and a client sending byte by byte cannot extend
    // its time.
    if (m_bytes.empty() || m_waiting)
        m_partialSince.reset();
    else if (!m_partialSince)
        m_partialSince = now;
}

// Appends one answer to step.answers, or, for an accepted write, none yet: it sets m_waiting,
// which ends Serve's loop, and Settle answers later.
void ModbusConnection::Answer(Step& step, const uint8_t* request, int length, Clock::time_point now,
                              const Lookup& lookup) {
    const int unit = request[kHeader - 1];
    const int function = request[kHeader];
    std::vector<uint8_t>& out = step.answers;
    const ControllerSnapshot s = lookup(unit);
    if (!s.known)
        return Exception(out, request, MODBUS_EXCEPTION_GATEWAY_PATH);
    // This must come before the address and count are read: ModbusRequestLength guarantees those
    // fields for served functions only.
    if (!Served(function))
        return Exception(out, request, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    const bool write = function == MODBUS_FC_WRITE_SINGLE_REGISTER || function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
    const int address = Word(request + kHeader + 1);
    const int count = function == MODBUS_FC_WRITE_SINGLE_REGISTER ? 1 : Word(request + kHeader + 3);
    const int most = function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS ? MODBUS_MAX_WRITE_REGISTERS
                     : write                                        ? 1
                                                                    : MODBUS_MAX_READ_REGISTERS;
    // Framing compared the byte count with the length; here it must also agree with the register
    // count. A count of 2 with 2 data bytes is well framed but refused.
    if (count < 1 || count > most ||
        (function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS && request[kHeader + 5] != 2 * count))
        return Exception(out, request, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    const int registers = function == MODBUS_FC_READ_INPUT_REGISTERS ? kModbusInputRegisters : kModbusHoldingRegisters;
    // Input registers 4 and 5 asked for together give 4 + 2 = 6, more than 5, and are refused
    // whole rather than cut short.
    if (address + count > registers)
        return Exception(out, request, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    if (write && !s.allowWrite) {
        step.notes.push_back("Modbus write to unit " + std::to_string(unit) + " refused: allow_write is off");
        return Exception(out, request, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
    // The whole range must lie within registers 2 and 3: address 2 with count 2 passes, address 1
    // with count 2 does not.
    const bool known = function == MODBUS_FC_READ_INPUT_REGISTERS && address >= kModbusAvailabilityRegister &&
                       address + count <= kModbusAgeRegister + 1;
    if (!s.online && !known) {
        if (write)
            step.notes.push_back("Modbus write to unit " + std::to_string(unit) + " refused: the controller is offline");
        return Exception(out, request, MODBUS_EXCEPTION_GATEWAY_TARGET);
    }
    if (write) {
        // The value follows the address in a single write, and the count and byte count in a
        // multiple one. It is signed: 0xFFF6 becomes -10. With one holding register, a multiple
        // write that gets here carries just one value.
        const int value = static_cast<int16_t>(Word(request + kHeader + (function == MODBUS_FC_WRITE_SINGLE_REGISTER ? 3 : 6)));
        // The request is copied because Serve erases its bytes from m_bytes, while Settle still
        // needs them for the answer.
        m_waiting = Awaited{m_nextId++, std::vector<uint8_t>(request, request + length), now + s.writeWait};
        step.write = SvWrite{m_waiting->id, unit, value};
        return;
    }
    // 65535 stands for no reading yet, and also for any age from 65535 s up, as the clamp below
    // caps it.
    const auto age = s.hasPv ? std::chrono::duration_cast<std::chrono::seconds>(now - s.pvAt).count() : 65535;
    // Negative digits travel as two's complement: -10 is sent as 0xFFF6.
    const uint16_t values[kModbusInputRegisters] = {
        static_cast<uint16_t>(static_cast<int16_t>(s.pvRaw)), static_cast<uint16_t>(s.decimals),
        static_cast<uint16_t>(s.online ? 1 : 0), static_cast<uint16_t>(std::clamp<long long>(age, 0, 65535)),
        static_cast<uint16_t>(static_cast<int16_t>(s.svRaw))};
    // Holding register 0 is SV, input register 4 its copy.
    const uint16_t* from = function == MODBUS_FC_READ_INPUT_REGISTERS ? values : values + 4;
    // The PDU is the function, the byte count and two bytes a register: all five input registers
    // make 12 bytes, with a byte count of 10.
    Header(out, request, 2 + 2 * count);
    out.push_back(static_cast<uint8_t>(function));
    out.push_back(static_cast<uint8_t>(2 * count));
    for (int i = address; i < address + count; ++i)
        PutWord(out, from[i]);
}
