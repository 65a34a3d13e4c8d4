#pragma once
// UTF-8 walking and the character classes the text functions share.
//
// Every text function of this folder works on UTF-8 byte offsets that lie on
// character boundaries. Public entry points pass their input through
// `ensure_valid` first, so ill-formed bytes turn into U+FFFD once and the
// walkers below can trust the encoding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlanto::text {

struct Utf8Char {
    char32_t cp = 0;
    std::size_t len = 0;  // bytes
};

// The character starting at byte `i` (i < s.size()).
Utf8Char decode_at(std::string_view s, std::size_t i);
// The character ending at byte `end` (0 < end <= s.size()).
Utf8Char decode_before(std::string_view s, std::size_t end);

// True at 0, at the end and before any byte that is not a continuation byte.
inline bool is_char_boundary(std::string_view s, std::size_t i) {
    if (i == 0 || i >= s.size()) return i <= s.size();
    return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}
// The nearest boundary at or below i (i is clamped to the end).
std::size_t floor_char_boundary(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);
// `s` itself when it is well-formed; otherwise a copy in `storage` with every
// ill-formed sequence replaced by U+FFFD.
std::string_view ensure_valid(std::string_view s, std::string& storage);
std::string to_valid_utf8(std::string_view s);

void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space.
bool is_white_space(char32_t cp);
// Unicode Alphabetic.
bool is_alphabetic(char32_t cp);
// General category Nd, Nl or No.
bool is_numeric(char32_t cp);

inline bool is_ascii_alnum(char32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}
inline bool is_ascii_letter(char32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'); }
inline bool is_ascii_digit(char32_t cp) { return cp >= '0' && cp <= '9'; }
// ASCII letter, ASCII digit or underscore.
inline bool is_ascii_word(char32_t cp) { return is_ascii_alnum(cp) || cp == '_'; }
// ASCII letter or digit, or a letter or number beyond Latin-1's symbols:
// Alphabetic from U+00AA, numeric from U+00B2.
bool is_wide_word(char32_t cp);
// CJK punctuation, kana, ideographs, Hangul syllables, full-width forms.
bool is_joining_class(char32_t cp);

// Trimming by Unicode White_Space.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Number of characters (scalar values).
std::size_t char_count(std::string_view s);
// Byte length of the first n characters (the whole text when shorter).
std::size_t byte_len_of_chars(std::string_view s, std::size_t n);

// Whitespace-separated words.
std::size_t word_count(std::string_view s);

bool ascii_iequal(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);
bool is_ascii(std::string_view s);

// Full Unicode lower-case mapping (root locale).
std::string unicode_lower(std::string_view s);

// The first and last characters, when any.
std::optional<char32_t> first_char(std::string_view s);
std::optional<char32_t> last_char(std::string_view s);

}  // namespace parlanto::text
