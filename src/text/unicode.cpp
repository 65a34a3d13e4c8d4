/*
 * Walks UTF-8 text one character at a time and classifies the code points found. decode_at is the
 * base step: validating, converting, trimming and word counting advance by the byte length it
 * returns, while decode_before gives trim_end the same step backwards. ICU supplies the decoding
 * and the properties beyond ASCII; ASCII is mostly answered by plain comparisons. The functions
 * share no state, and those returning a string_view hand back part of their input or the caller's
 * storage.
 */
#include "text/unicode.h"

#include "support/utf8.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

namespace parlanto::text {

// U8_NEXT moves off past at least one byte even for an ill-formed sequence, which it reports as a
// negative c, so a loop that adds len always moves forward.
Utf8Char decode_at(std::string_view s, std::size_t i) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t off = static_cast<int32_t>(i);
    int32_t len = static_cast<int32_t>(s.size());
    UChar32 c;
    // Offsets are bounded by the callers' inputs, which never reach 2 GiB in
    // one text; longer texts are walked through the 64-bit fallback below.
    if (s.size() > static_cast<std::size_t>(INT32_MAX)) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) return {b, 1};
        // The lead byte limits the slice to at most four bytes, so the inner call has a length
        // that fits int32_t and its len is valid for s as well.
        std::size_t n = (b >= 0xF0) ? 4 : (b >= 0xE0) ? 3 : 2;
        std::string_view part = s.substr(i, n);
        Utf8Char d = decode_at(part, 0);
        return d;
    }
    U8_NEXT(p, off, len, c);
    if (c < 0) return {0xFFFD, static_cast<std::size_t>(off) - i};
    return {static_cast<char32_t>(c), static_cast<std::size_t>(off) - i};
}

Utf8Char decode_before(std::string_view s, std::size_t end) {
    // Goes back at most three steps, the longest run of continuation bytes in one character. For
    // C3 A9 with end 2, start moves from 1 to 0.
    std::size_t start = end - 1;
    std::size_t stop = end >= 4 ? end - 4 : 0;
    while (start > stop && !is_char_boundary(s, start)) --start;
    Utf8Char d = decode_at(s.substr(0, end), start);
    // The character found must finish exactly at end. In 61 80 with end 2 the walk lands on 61,
    // whose length 1 stops short, so the stray 80 counts as one U+FFFD.
    if (start + d.len != end) return {0xFFFD, 1};
    return d;
}

// For E2 82 AC and i = 2 the walk passes two continuation bytes and gives 0, so a cut there does
// not split the character.
std::size_t floor_char_boundary(std::string_view s, std::size_t i) {
    if (i >= s.size()) return s.size();
    while (i > 0 && !is_char_boundary(s, i)) --i;
    return i;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        Utf8Char d = decode_at(s, i);
        // The bytes decide, not the length alone: a truncated four-byte sequence such as F0 9F 98
        // also decodes to U+FFFD with len 3.
        if (d.cp == 0xFFFD) {
            // A genuine U+FFFD is EF BF BD.
            if (!(d.len == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) return false;
        }
        i += d.len;
    }
    return true;
}

// The result can be longer than s, since a single bad byte becomes the three bytes of U+FFFD;
// offsets into s then no longer fit it.
std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        Utf8Char d = decode_at(s, i);
        append_utf8(out, d.cp);
        i += d.len;
    }
    return out;
}

// The view points into s or into storage, so whichever it uses must outlive it. Well-formed input
// leaves storage untouched.
std::string_view ensure_valid(std::string_view s, std::string& storage) {
    if (is_valid_utf8(s)) return s;
    storage = to_valid_utf8(s);
    return storage;
}

// Expects a scalar value. U+20AC takes the three-byte branch, where E0|02, 80|02 and 80|2C give E2
// 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_white_space(char32_t cp) {
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool is_alphabetic(char32_t cp) {
    if (cp < 0x80) return is_ascii_letter(cp);
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t cp) {
    if (cp < 0x80) return is_ascii_digit(cp);
    int8_t t = u_charType(static_cast<UChar32>(cp));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_wide_word(char32_t cp) {
    if (cp < 0x80) return is_ascii_alnum(cp);
    return (cp >= 0xAA && is_alphabetic(cp)) || (cp >= 0xB2 && is_numeric(cp));
}

// The ranges stop at U+FFEF, so ideographs from U+20000 up answer false.
bool is_joining_class(char32_t cp) {
    return (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
           (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0xFF00 && cp <= 0xFFEF);
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        Utf8Char d = decode_at(s, i);
        if (!is_white_space(d.cp)) break;
        i += d.len;
    }
    return s.substr(i);
}

// Steps by whole characters, because a space such as U+3000 takes three bytes and has to be
// recognised as one.
std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        Utf8Char d = decode_before(s, end);
        if (!is_white_space(d.cp)) break;
        end -= d.len;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::size_t char_count(std::string_view s) { return support::char_count(s); }

std::size_t byte_len_of_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    while (i < s.size() && n > 0) {
        i += decode_at(s, i).len;
        --n;
    }
    return i;
}

// Counts each change from whitespace to other text: " a  b " gives 2, and a sentence written
// without spaces gives 1.
std::size_t word_count(std::string_view s) {
    std::size_t words = 0;
    bool in_word = false;
    std::size_t i = 0;
    while (i < s.size()) {
        Utf8Char d = decode_at(s, i);
        bool ws = is_white_space(d.cp);
        if (!ws && !in_word) ++words;
        in_word = !ws;
        i += d.len;
    }
    return words;
}

// Bytes from 0x80 up pass unchanged, which keeps multi-byte characters intact and the length the
// same.
static char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower_char(c);
    return out;
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The root locale keeps the result independent of the machine's language setting. The byte length
// can change: U+0130 becomes i plus U+0307, three bytes instead of two.
std::string unicode_lower(std::string_view s) {
    if (is_ascii(s)) return ascii_lower(s);
    std::string storage;
    std::string_view v = ensure_valid(s, storage);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(v.data(), static_cast<int32_t>(v.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::optional<char32_t> first_char(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return decode_at(s, 0).cp;
}

std::optional<char32_t> last_char(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return decode_before(s, s.size()).cp;
}

}  // namespace parlanto::text
