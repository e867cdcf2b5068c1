// SPDX-License-Identifier: GPL-3.0-or-later
// Transactions as CSV rows (RFC 4180: fields with a comma, quote or line break in quotes,
// quotes doubled, rows ended by CR LF), so that a spreadsheet opens the file as it is.
#pragma once

#include <string>
#include <string_view>

#include "transaction.h"

inline constexpr std::string_view kCsvHeader =
    "time,port,device,address,item,request,answer,verdict,detail,value,answer_ms\r\n";

// Appends the row of t: time as ISO 8601 local time with milliseconds and the UTC offset, "COMn", the device path,
// the address asked, the item, request and answer bytes in hex, the verdict, its reason, the
// value with its decimals and the milliseconds from the request's last byte leaving the port to
// the answer's last byte arriving (empty for both when there is none; the verdict "not sent"
// has its reason as the detail and neither). Texts outside ASCII (a typed text is Latin-1) become UTF-8.
void AppendCsvRow(const Transaction& t, std::string_view device, std::string& out);

// Appends one field, in quotes when it holds a comma, a quote or a line break (quotes doubled).
void AppendCsvField(std::string& out, std::string_view field);
