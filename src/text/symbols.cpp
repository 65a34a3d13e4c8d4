/*
 * Spells out a text that holds no letters as a list of English names, so that "€5" becomes "euro
 * symbol 5". One table maps symbols to names, and the preparation step makes up to two passes over
 * the trimmed text. The first pass looks for a letter and hands the text back at once when it
 * finds one; only a text without letters reaches the second pass, which builds the list.
 */
#include "text/symbols.h"

#include "text/unicode.h"

namespace parlanto::text::symbols {

const std::unordered_map<char32_t, std::string_view>& symbol_map() {
    // The values are views of string literals, which live as long as the program, so the map
    // stores no text of its own. A full-width form carries the same name as its ordinary one, such
    // as both percent signs.
    static const std::unordered_map<char32_t, std::string_view> map = {
        {U'!', "exclamation mark"},
        {U'@', "at sign"},
        {U'#', "number sign"},
        {U'$', "US dollar symbol"},
        {U'%', "percent sign"},
        {U'^', "caret"},
        {U'&', "ampersand"},
        {U'*', "asterisk"},
        {U'(', "left parenthesis"},
        {U')', "right parenthesis"},
        {U'-', "hyphen"},
        {U'_', "underscore"},
        {U'+', "plus sign"},
        {U'=', "equals sign"},
        {U'{', "left curly brace"},
        {U'}', "right curly brace"},
        {U'[', "left square bracket"},
        {U']', "right square bracket"},
        {U'|', "vertical bar"},
        {U'\\', "backslash"},
        {U':', "colon"},
        {U';', "semicolon"},
        {U'"', "double quote"},
        {U'\'', "apostrophe"},
        {U'>', "greater-than sign"},
        {U'.', "period"},
        {U'/', "slash"},
        {U'`', "backtick"},
        {U'\u00A5', "RMB yuan symbol"},
        {U'\u20AC', "euro symbol"},
        {U'\u00A3', "pound sterling symbol"},
        {U'\uFFE5', "RMB yuan symbol"},
        {U'\uFF05', "percent sign"},
        {U'\uFF0C', "comma"},
        {U'\u3002', "period"},
        {U'\uFF01', "exclamation mark"},
        {U'\uFF1F', "question mark"},
        {U'\uFF1A', "colon"},
        {U'\uFF1B', "semicolon"},
        {U'\u201C', "left double quotation mark"},
        {U'\u201D', "right double quotation mark"},
        {U'\u2018', "left single quotation mark"},
        {U'\u2019', "right single quotation mark"},
        {U'\uFF08', "left parenthesis"},
        {U'\uFF09', "right parenthesis"},
        {U'\u300A', "left angle bracket"},
        {U'\u300B', "right angle bracket"},
        {U'\u3001', "enumeration comma"},
        {U'\u2014', "em dash"},
        {U'\u2026', "ellipsis"},
        {U'<', "less-than sign"},
        {U',', "comma"},
        {U'?', "question mark"},
        {U'~', "tilde"},
    };
    return map;
}

std::string preprocess_for_translation(std::string_view text_in) {
    std::string storage;
    // storage is declared first because text may be a view into it.
    std::string_view text = trim(ensure_valid(text_in, storage));
    if (text.empty()) return {};
    for (std::size_t i = 0; i < text.size();) {
        Utf8Char c = decode_at(text, i);
        // One letter of any script is enough to leave the text whole, so "5 km" stays as it is. No
        // character between the ASCII letters and U+00AA is alphabetic, so is_alphabetic is not
        // asked below that.
        if (is_ascii_letter(c.cp) || (c.cp >= 0xAA && is_alphabetic(c.cp))) return std::string(text);
        i += c.len;
    }
    const auto& map = symbol_map();
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        Utf8Char c = decode_at(text, i);
        if (!is_white_space(c.cp)) {
            // The blank goes in before each item except the first, so white space in the input
            // leaves no trace: "1 0" and "10" both give "1 0".
            if (!out.empty()) out += ' ';
            if (auto it = map.find(c.cp); it != map.end())
                out += it->second;
            else
                out += text.substr(i, c.len);
        }
        i += c.len;
    }
    return out;
}

}  // namespace parlanto::text::symbols
