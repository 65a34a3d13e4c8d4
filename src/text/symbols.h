#pragma once
// A text made only of symbols (a price sign, punctuation) is turned into
// their English names before translation, so the model gets words to say.
#include <string>
#include <string_view>
#include <unordered_map>

namespace parlanto::text::symbols {

// Character -> English name; built once, on first use.
const std::unordered_map<char32_t, std::string_view>& symbol_map();

// The trimmed text unchanged when it holds a letter; otherwise its
// characters as items joined by single blanks: mapped symbols by name, other
// characters (digits, unmapped symbols) as themselves, white space dropped.
// "$100" -> "US dollar symbol 1 0 0".
std::string preprocess_for_translation(std::string_view text);

}  // namespace parlanto::text::symbols
