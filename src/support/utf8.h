#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace parlanto::support {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool valid_utf8(std::string_view s);

// Decodes with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Number of characters (scalar values) of well-formed UTF-8: the bytes that
// are not continuation bytes.
std::size_t char_count(std::string_view s);

// The six ASCII white-space characters (space, tab, LF, CR, FF, VT).
inline bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// `s` without the ASCII white space at either end.
inline std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace parlanto::support
