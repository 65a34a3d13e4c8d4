#include "commands/person_texts.h"

namespace parlanto::commands {

namespace {

// `text` filled in from `row`: the details between the row's words, or none.
std::optional<std::vector<std::string>> fill(std::string_view row, std::string_view text) {
    std::vector<std::string_view> words;
    for (std::size_t from = 0;;) {
        std::size_t at = row.find("{}", from);
        words.push_back(row.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) break;
        from = at + 2;
    }
    if (words.size() == 1) return text == row ? std::optional(std::vector<std::string>{}) : std::nullopt;
    const std::string_view last = words.back();
    if (!text.starts_with(words.front()) || text.size() < words.front().size() + last.size() || !text.ends_with(last))
        return std::nullopt;
    const std::size_t end = text.size() - last.size();
    std::vector<std::string> details;
    std::size_t at = words.front().size();
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
        std::size_t next = text.find(words[i], at);
        if (next == std::string_view::npos || next > end) return std::nullopt;
        details.emplace_back(text.substr(at, next - at));
        at = next + words[i].size();
    }
    if (at > end) return std::nullopt;
    details.emplace_back(text.substr(at, end - at));
    return details;
}

// The row that fills `text` with the most of its own words: "枚举输入设备失败: {}"
// before "枚举{}设备失败: {}".
std::optional<PersonTextFound> find_whole(std::string_view text) {
    std::optional<PersonTextFound> best;
    std::size_t best_words = 0;
    for (const auto& t : kPersonTexts) {
        auto details = fill(t.text, text);
        if (!details) continue;
        std::size_t words = text.size();
        for (const auto& d : *details) words -= d.size();
        if (best && words <= best_words) continue;
        best = PersonTextFound{t.code, std::move(*details)};
        best_words = words;
    }
    return best;
}

bool is_code(std::string_view s) {
    if (s.size() < 3 || s[0] < 'A' || s[0] > 'Z') return false;
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

bool is_reason(std::string_view s) {
    if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    return true;
}

}  // namespace

std::optional<PersonTextFound> find_person_text(std::string_view text) {
    // "CODE: text" or "CODE: reason: text" first: a row that begins with a
    // detail would otherwise take the leading code for that detail. No row
    // begins with a code and ": ".
    if (std::size_t colon = text.find(": "); colon != std::string_view::npos && is_code(text.substr(0, colon))) {
        std::string_view rest = text.substr(colon + 2);
        if (std::size_t reason = rest.find(": ");
            reason != std::string_view::npos && is_reason(rest.substr(0, reason))) {
            if (auto found = find_whole(rest.substr(reason + 2))) return found;
        }
        if (auto found = find_whole(rest)) return found;
    }
    return find_whole(text);
}

}  // namespace parlanto::commands
