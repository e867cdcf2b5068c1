// SPDX-License-Identifier: GPL-3.0-or-later
#include "csv_reader.h"

#include <csv.h>

namespace {

// Turns CSV text into rows of strings through libcsv's callbacks: OnField gathers fields in the
// collector's row, and OnRowEnd moves that row into the caller's table.
struct Collector {
    CsvTable* rows;
    std::vector<std::string> row;
};

void OnField(void* field, size_t length, void* data) {
    auto* c = static_cast<Collector*>(data);
    c->row.emplace_back(static_cast<const char*>(field), length);
}

void OnRowEnd(int, void* data) {
    auto* c = static_cast<Collector*>(data);
    c->rows->push_back(std::move(c->row));
    // A moved-from vector has unspecified contents, so clearing it gives the next row a known
    // empty start.
    c->row.clear();
}

// No trimming: a field's spaces are its own.
int NoSpace(unsigned char) {
    return 0;
}

} // namespace

bool ParseCsv(const std::string& text, CsvTable& rows, std::string* error) {
    csv_parser parser{};
    if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
        if (error != nullptr)
            *error = "csv_init failed";
        return false;
    }
    csv_set_space_func(&parser, NoSpace);
    rows.clear();
    Collector collector{&rows, {}};
    bool ok = csv_parse(&parser, text.data(), text.size(), OnField, OnRowEnd, &collector) == text.size();
    // Delivers a last row that has no line end; strict finishing makes an unclosed quote fail
    // here. Skipped if parsing stopped early.
    ok = ok && csv_fini(&parser, OnField, OnRowEnd, &collector) == 0;
    if (!ok && error != nullptr)
        *error = csv_strerror(csv_error(&parser));
    csv_free(&parser);
    return ok;
}
