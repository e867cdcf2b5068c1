// SPDX-License-Identifier: GPL-3.0-or-later
// The Telnet side of a serial device server that speaks RFC 2217 (the COM port option): bytes in
// from the socket, the line's data bytes out in order with every doubled 0xFF undoubled; data and
// requests to the server queued as bytes to write, every 0xFF in them doubled.
//
// Principles of operation:
// - Only three options are agreed to: BINARY and SUPPRESS-GO-AHEAD both ways (a serial line
//   carries every byte value as it is), and COM-PORT from this side. Every other option the server
//   offers or asks for is refused once per request; a negotiation is answered only when it
//   changes an option's state, so that two sides can never echo each other for ever.
// - Whatever the server sends is taken apart without ever treating a command as data: a command
//   byte after IAC that means nothing is dropped with it, a subnegotiation that the server cuts
//   short with another command is dropped and the command taken, and one longer than any reply
//   of the COM port option is read to its end and dropped.
// - Replies of the COM port option (the request's code plus 100) are kept as the server's word on
//   the line; all others (line and modem state notifications, flow control) are dropped.
// - One thread owns a codec; nothing in it blocks or allocates beyond the queued bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct SerialLine;

// What the server said it set, each as its reply carried it (RFC 2217's codes: parity 1 none,
// 2 odd, 3 even; stop size 1 one, 2 two); empty where no reply has come since the request.
struct ComPortReplies {
    std::optional<uint32_t> speed;
    std::optional<uint8_t> dataSize;
    std::optional<uint8_t> parity;
    std::optional<uint8_t> stopSize;
};

class TelnetCodec {
public:
    enum class ComPort { Pending, Accepted, Refused };

    // Queues this side's offers: WILL COM-PORT, WILL and DO BINARY and SUPPRESS-GO-AHEAD.
    TelnetCodec();

    // Takes length bytes as read from the socket, in any pieces: the data among them is appended
    // to *data; answers to negotiations go to Outgoing.
    void Receive(const uint8_t* bytes, size_t length, std::vector<uint8_t>* data);

    // Queues line data, every 0xFF doubled.
    void SendData(const uint8_t* bytes, size_t length);
    // Queues SET-BAUDRATE, SET-DATASIZE, SET-PARITY and SET-STOPSIZE for line, and forgets the
    // replies to any earlier ones.
    void SendLineSettings(const SerialLine& line);
    // Queues PURGE-DATA for both of the server's buffers.
    void SendPurge();
    // Queues SET-CONTROL with value (RFC 2217: 8 DTR on, 9 DTR off, 11 RTS on, 12 RTS off). Its
    // acknowledgement is never waited for: some servers never send one.
    void SendControl(uint8_t value);

    // Bytes waiting to be written to the socket; the writer erases from the front what it wrote.
    [[nodiscard]] std::vector<uint8_t>& Outgoing() { return m_out; }
    [[nodiscard]] ComPort ComPortState() const { return m_comPort; }
    [[nodiscard]] const ComPortReplies& Replies() const { return m_replies; }

private:
    enum class State { Data, Iac, Negotiation, SubOption, Sub, SubIac };
    enum class Side : uint8_t { No, WantYes, Yes };

    void Command(uint8_t byte);
    void Negotiate(uint8_t command, uint8_t option);
    void SubnegotiationEnd();
    void Answer(uint8_t command, uint8_t option);  // a reply to a negotiation, within a bound
    void QueueCommand(uint8_t command, uint8_t option);
    void QueueSubnegotiation(uint8_t code, const uint8_t* value, size_t length);

    State m_state = State::Data;
    uint8_t m_command = 0;  // WILL, WONT, DO or DONT awaiting its option
    uint8_t m_subOption = 0;
    std::vector<uint8_t> m_sub;  // the subnegotiation's bytes, undoubled
    bool m_subTooLong = false;
    Side m_us[256] = {};   // options this side performs
    Side m_him[256] = {};  // options the server performs
    ComPort m_comPort = ComPort::Pending;
    ComPortReplies m_replies;
    std::vector<uint8_t> m_out;
};

// The sentence for a server that kept other settings than asked, or did not say what it set:
// "rfc2217://10.0.0.5:4001 kept 9600 bit/s where 19200 was asked"; "... did not confirm its
// parity". Empty when every reply matches what line asked.
[[nodiscard]] std::string ComPortDisagreement(const std::string& device, const SerialLine& line,
                                              const ComPortReplies& replies);
