/*
 * Checks request methods, header names and header values one character at a time.
 */
#include "support/http_headers.h"

#include <algorithm>

namespace parlanto::support {

namespace {

bool is_token_char(char c) {
    auto u = static_cast<unsigned char>(c);
    // Compared unsigned, since a plain char may be negative; this drops controls, space, DEL and
    // non-ASCII bytes.
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

}  // namespace

bool is_http_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // CR and LF are refused, so a value cannot start another header line. Bytes from 0x80 up
        // pass.
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

}  // namespace parlanto::support
