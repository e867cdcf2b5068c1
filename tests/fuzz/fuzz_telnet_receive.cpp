// SPDX-License-Identifier: GPL-3.0-or-later
// The receive side of the RFC 2217 client against everything a broken or hostile device server
// may send. Two kinds of input, chosen by the first byte's lowest bit:
//
// - A script (bit clear): each step is a kind byte and its arguments, written onto the wire as
//   the step says: a data byte (0xFF doubled), a negotiation, another command, a whole
//   subnegotiation, or one cut short by a command. The wire then goes to the codec in pieces whose
//   sizes the input's remaining bytes give, and again byte by byte. The data must come out as the
//   data steps put it in, undoubled and in order, with nothing added; the codec answers at most
//   one negotiation per negotiation received.
// - Raw bytes (bit set): anything at all, whole and byte by byte, which must give the same data
//   and the same answers; never more data than bytes, and a stream without 0xFF is all data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "serial_port.h"
#include "telnet_codec.h"

namespace {

constexpr uint8_t kIac = 255;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool More() const { return at < size; }
    uint8_t Next() { return at < size ? data[at++] : 0; }
};

void PutData(std::vector<uint8_t>& wire, uint8_t byte) {
    wire.push_back(byte);
    if (byte == kIac) {
        wire.push_back(kIac);
    }
}

// A command after IAC that is neither a negotiation, SB nor a doubled 0xFF: 240..249 or a byte
// that means nothing.
uint8_t OtherCommand(uint8_t byte) {
    return byte >= kSb ? static_cast<uint8_t>(byte - 10) : byte;
}

void PutCommand(std::vector<uint8_t>& wire, Reader& in, size_t* negotiations) {
    const uint8_t choice = in.Next();
    if (choice & 1) {
        wire.insert(wire.end(), {kIac, static_cast<uint8_t>(251 + (choice >> 1) % 4), in.Next()});
        ++*negotiations;
    } else {
        wire.insert(wire.end(), {kIac, OtherCommand(in.Next())});
    }
}

struct Received {
    std::vector<uint8_t> data;
    std::vector<uint8_t> answers;
};

Received Feed(const std::vector<uint8_t>& wire, Reader* pieces) {
    TelnetCodec codec;
    codec.Outgoing().clear();
    Received got;
    size_t at = 0;
    while (at < wire.size()) {
        size_t length = 1;
        if (pieces && pieces->More()) {
            length = 1 + pieces->Next() % 32;
        } else if (pieces) {
            length = wire.size() - at;
        }
        length = std::min(length, wire.size() - at);
        codec.Receive(wire.data() + at, length, &got.data);
        at += length;
    }
    got.answers = codec.Outgoing();
    // Whatever the server said, a request for the line goes out as it should.
    codec.SendLineSettings(SerialLine{});
    return got;
}

void Script(Reader in) {
    std::vector<uint8_t> wire;
    std::vector<uint8_t> expected;
    size_t negotiations = 0;
    const size_t steps = in.Next() % 64 + 1;
    for (size_t step = 0; step < steps && in.More(); ++step) {
        switch (in.Next() % 5) {
        case 0: { // data
            const uint8_t byte = in.Next();
            PutData(wire, byte);
            expected.push_back(byte);
            break;
        }
        case 1:
            PutCommand(wire, in, &negotiations);
            break;
        case 2: // a whole subnegotiation, of any option, with any bytes in it
        case 3: { // one cut short by another command
            const uint8_t kind = in.Next();
            wire.insert(wire.end(), {kIac, kSb, in.Next()});
            const size_t length = in.Next() % 80;
            for (size_t i = 0; i < length; ++i) {
                PutData(wire, in.Next());
            }
            if (kind & 1) {
                wire.insert(wire.end(), {kIac, kSe});
            } else {
                PutCommand(wire, in, &negotiations);
            }
            break;
        }
        default: // a run of data
            for (size_t i = in.Next() % 16; i > 0; --i) {
                const uint8_t byte = in.Next();
                PutData(wire, byte);
                expected.push_back(byte);
            }
            break;
        }
    }
    Reader pieces = in;
    const Received inPieces = Feed(wire, &pieces);
    const Received byteByByte = Feed(wire, nullptr);
    FUZZ_CHECK(inPieces.data == expected, "data came out undoubled and in order, nothing added");
    FUZZ_CHECK(byteByByte.data == expected, "data byte by byte as whole");
    FUZZ_CHECK(inPieces.answers == byteByByte.answers, "the same answers whatever the pieces");
    FUZZ_CHECK(inPieces.answers.size() <= 3 * negotiations, "at most one answer per negotiation");
}

void Raw(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> wire(data, data + size);
    Reader none{nullptr, 0};
    const Received whole = Feed(wire, &none);
    const Received byteByByte = Feed(wire, nullptr);
    FUZZ_CHECK(whole.data == byteByByte.data, "the same data whatever the pieces");
    FUZZ_CHECK(whole.answers == byteByByte.answers, "the same answers whatever the pieces");
    FUZZ_CHECK(whole.data.size() <= wire.size(), "no more data than bytes");
    bool anyIac = false;
    for (uint8_t byte : wire) {
        anyIac = anyIac || byte == kIac;
    }
    FUZZ_CHECK(anyIac || whole.data == wire, "a stream without 0xFF is all data");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    if (data[0] & 1) {
        Raw(data + 1, size - 1);
    } else {
        Script(Reader{data + 1, size - 1});
    }
    return 0;
}
