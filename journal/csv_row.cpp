// SPDX-License-Identifier: GPL-3.0-or-later
#include "csv_row.h"

#include "iso_time.h"

// A first pass decides whether quotes are needed, since a quote mark inside can only be doubled
// within a quoted field: a"b becomes "a""b", while plain text goes in unchanged.
void AppendCsvField(std::string& out, std::string_view field) {
    bool quote = false;
    for (const char c : field) {
        if (c == ',' || c == '"' || c == '\r' || c == '\n') {
            quote = true;
            break;
        }
    }
    if (!quote) {
        out.append(field);
        return;
    }
    out.push_back('"');
    for (const char c : field) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

namespace {

// A typed text goes on the wire one byte per character, Latin-1; the file is UTF-8.
std::string_view Latin1ToUtf8(const char* text, char (&buffer)[2 * (MAX_COMMAND_TEXT + 1)]) {
    // The view returned points into the caller's buffer, which must outlive it. The loop's bound
    // keeps two bytes free for each character, enough for MAX_COMMAND_TEXT characters of two
    // bytes; longer text is cut between characters.
    size_t n = 0;
    for (const char* p = text; *p != '\0' && n + 2 < sizeof buffer; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x80) {
            buffer[n++] = static_cast<char>(byte);
        } else {
            // The top two bits go into the lead byte and the low six into the next: 0xE9 becomes
            // 0xC3 0xA9.
            buffer[n++] = static_cast<char>(0xC0 | (byte >> 6));
            buffer[n++] = static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return {buffer, n};
}

} // namespace

// Fields follow the order of kCsvHeader, and each comma is written even when its field is empty,
// so later values stay under their own headings.
void AppendCsvRow(const Transaction& t, std::string_view device, std::string& out) {
    char time[ISO_TIME_SIZE];
    WriteIsoTime(t.requestTimeUs, time);
    out.append(time);
    out.push_back(',');

    char text[HEX_TEXT_SIZE];
    if (t.port > 0)
        out.append("COM").append(std::to_string(t.port));
    out.push_back(',');
    AppendCsvField(out, device);
    out.push_back(',');
    char address[4];
    FormatAddress(t, address);
    out.append(address);
    out.push_back(',');
    char utf8[2 * (MAX_COMMAND_TEXT + 1)];
    AppendCsvField(out, Latin1ToUtf8(t.item, utf8));
    out.push_back(',');
    FormatHexBytes(t.request, t.requestLength, text);
    out.append(text);
    out.push_back(',');
    FormatHexBytes(t.answer, t.answerLength, text);
    out.append(text);
    out.push_back(',');
    out.append(VerdictName(VerdictOf(t)));
    out.push_back(',');
    char detail[DETAIL_TEXT_SIZE];
    FormatDetail(t, detail);
    AppendCsvField(out, detail);
    out.push_back(',');
    char value[READOUT_TEXT_SIZE];
    FormatValue(t, value);
    out.append(value);
    out.push_back(',');
    // Negative means no time to state and leaves the field empty. Adding 500 rounds to the nearest
    // millisecond: 1499 gives 1, 1500 gives 2.
    if (t.answerUs >= 0)
        out.append(std::to_string((t.answerUs + 500) / 1000));
    out.append("\r\n");
}
