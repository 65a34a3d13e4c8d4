/*
 * Enforces the rules of a context pack on a translation. Before the request, terms to preserve are
 * cut out of the source and replaced by numbered placeholders; the resulting protection object
 * carries the pairs and rules to the later steps. After the request, fixed writings are put in,
 * the output is tested for lost or doubled terms, foreign script and missing writings, and what
 * can be repaired without guessing is repaired. Most steps share one matching sense: ASCII terms
 * match in either case, and only where they do not sit inside a longer ASCII word.
 */
#include "text/translation_rules.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/console.h"
#include "text/unicode.h"

namespace parlanto::text {
namespace {

// Bytes of a multi-byte UTF-8 character are not word bytes, so an ASCII term written directly
// between Chinese characters still counts as standing alone.
bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_ascii_letter_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every occurrence of `from` (plain, case-sensitive) replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // find() reports an empty needle at every position without moving on, so the loop below would
    // never end.
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t at = text.find(from, pos);
        if (at == std::string_view::npos) break;
        out.append(text.substr(pos, at - pos));
        out.append(to);
        // The search goes on after the match in the input, so text that was just inserted is not
        // searched again.
        pos = at + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Words split at Unicode white space.
std::vector<std::string_view> split_white(std::string_view text) {
    // The words are views into text, which must outlive them. A start of npos means that the scan
    // is not inside a word.
    std::vector<std::string_view> words;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < text.size()) {
        Utf8Char c = decode_at(text, i);
        if (is_white_space(c.cp)) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += c.len;
    }
    // A word that runs up to the end has no white space after it to close it.
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

// The closing underscores keep number 1 from matching the beginning of number 10.
std::string placeholder(std::size_t index) { return fmt::format("{}{}__", kPlaceholderPrefix, index); }

// Occurrences of `term` in `text` in the matching sense, left to right; an
// occurrence that fails the boundary test lets the search go on one
// character further. `on_match` returns where the next search starts.
template <class F>
void for_each_bounded(std::string_view text, std::string_view term, F&& on_match) {
    // The term must not be empty, since the search moves on by its length; both callers return
    // early on an empty one.
    const bool ascii = is_ascii(term);
    std::string lowered_text, lowered_term;
    std::string_view hay = text, needle = term;
    if (ascii) {
        // Lowering ASCII letters keeps each byte in its place, so positions found in the lowered
        // copy are also valid in the original text.
        lowered_text = ascii_lower(text);
        lowered_term = ascii_lower(term);
        hay = lowered_text;
        needle = lowered_term;
    }
    std::size_t pos = 0;
    while (pos <= hay.size()) {
        std::size_t at = hay.find(needle, pos);
        if (at == std::string_view::npos) return;
        if (has_ascii_word_boundary_at(text, at, term)) {
            // A false result ends the search. After a true one it goes on behind the whole
            // occurrence, so matches do not overlap.
            if (!on_match(at)) return;
            pos = at + needle.size();
        } else {
            // A rejected occurrence may overlap a good one, so only one character is skipped. For
            // "cat" in "concat cat" the hit at 3 is refused because of the "n" before it, the
            // search resumes at 4, and the hit at 7 is accepted.
            std::size_t step = 1;
            while (at + step < hay.size() && !is_char_boundary(hay, at + step)) ++step;
            pos = at + step;
        }
    }
}

}  // namespace

// ---- matching ---------------------------------------------------------------

bool has_ascii_word_boundary_at(std::string_view text, std::size_t start, std::string_view term) {
    if (term.empty()) return true;
    // An end of the term needs a boundary only if its own byte there is a word byte. "Go" is
    // therefore refused in "Google", while "C++" is accepted in "C++17", because its last byte is
    // a plus sign.
    if (is_word_byte(term.front()) && start != 0 && start <= text.size() && is_word_byte(text[start - 1])) return false;
    if (!is_word_byte(term.back())) return true;
    std::size_t end = start + term.size();
    return end >= text.size() || !is_word_byte(text[end]);
}

bool contains_context_pack_term(std::string_view text, std::string_view term) {
    if (term.empty()) return false;
    // A term with other characters is looked up exactly and without a boundary test. The replacing
    // function does apply that test to such terms, so a term found here can still be left in place
    // there.
    if (!is_ascii(term)) return contains(text, term);
    bool found = false;
    for_each_bounded(text, term, [&](std::size_t) {
        found = true;
        return false;
    });
    return found;
}

std::string replace_fixed_source_with_boundaries(std::string_view text, std::string_view source,
                                                 std::string_view replacement) {
    if (source.empty()) return std::string(text);
    std::string out;
    std::size_t copied = 0;
    for_each_bounded(text, source, [&](std::size_t at) {
        // Text between matches is copied from the original, not from the lowered copy, so its case
        // survives. Replacing "go" by "Rust" turns "GO and Golang" into "Rust and Golang".
        out.append(text.substr(copied, at - copied));
        out.append(replacement);
        copied = at + source.size();
        return true;
    });
    out.append(text.substr(copied));
    return out;
}

std::string remove_allowed_target_terms(std::string_view text, const std::vector<std::string>& terms) {
    std::string out(text);
    // Each pass works on the result of the one before, so the order of the terms matters when one
    // contains another.
    for (const std::string& term : terms) out = replace_fixed_source_with_boundaries(out, term, "");
    return out;
}

void push_unique_ignore_case(std::vector<std::string>& list, std::string_view item) {
    // The spelling that came first is kept, and so is its place in the list; the repair code tries
    // candidates in that order.
    for (const std::string& x : list)
        if (ascii_iequal(x, item)) return;
    list.emplace_back(item);
}

// ---- protection -------------------------------------------------------------

std::string PreserveSourceProtection::restore(std::string_view text) const {
    std::string out(text);
    // Each copy of a placeholder is replaced, so a term that the model repeated comes back in each
    // place.
    for (const auto& [ph, exact] : placeholders) out = replace_all(out, ph, exact);
    return out;
}

std::vector<std::string> PreserveSourceProtection::missing_sources(std::string_view text) const {
    std::vector<std::string> out;
    // A term counts as present in either form, so this works both before and after restore(). The
    // comparison is exact: "acme" does not satisfy "Acme".
    for (const auto& [ph, exact] : placeholders)
        if (!contains(text, ph) && !contains(text, exact)) out.push_back(exact);
    return out;
}

std::vector<std::string> PreserveSourceProtection::duplicated_sources(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& [ph, exact] : placeholders) {
        if (!contains(text, ph)) continue;
        // The placeholder stands for one mention already, so the written term beside it is an
        // extra one. The placeholders are taken out first so that only separately written terms
        // are found. Several copies of the placeholder alone are not reported.
        if (contains_context_pack_term(replace_all(text, ph, ""), exact)) out.push_back(exact);
    }
    return out;
}

std::pair<std::string, PreserveSourceProtection> protect_preserve_source_terms(std::string_view source,
                                                                               std::string_view context) {
    PreserveSourceProtection protection;
    protection.rules = parse_context_pack_preserve_rules(context);
    protection.allowed_target_terms = parse_context_pack_allowed_target_terms(context);

    // The text as pieces; placeholder pieces are never searched again, so a
    // short source cannot break a placeholder made for a longer one.
    struct Piece {
        std::string text;
        bool placeholder = false;
    };
    std::vector<Piece> pieces{{std::string(source), false}};
    // Earlier rules claim their text first. With "Acme Cloud" before "Acme", the source "Ask Acme
    // Cloud" becomes "Ask " plus placeholder 0; the second rule then finds nothing in the pieces
    // that are left.
    for (const PreserveSourceRule& rule : protection.rules) {
        const std::string& term = rule.source;
        bool occurs = std::any_of(pieces.begin(), pieces.end(),
                                  [&](const Piece& p) { return !p.placeholder && contains(p.text, term); });
        // A rule that does not occur takes no number, so the number in a placeholder is its index
        // in the list of pairs.
        if (!occurs) continue;
        std::string ph = placeholder(protection.placeholders.size());
        std::vector<Piece> next;
        for (Piece& p : pieces) {
            if (p.placeholder) {
                next.push_back(std::move(p));
                continue;
            }
            std::string_view t = p.text;
            std::size_t pos = 0;
            while (true) {
                // The term must not be empty, because the loop moves forward by its length. The
                // match is exact in case and takes no account of word boundaries.
                std::size_t at = t.find(term, pos);
                if (at == std::string_view::npos) break;
                if (at > pos) next.push_back({std::string(t.substr(pos, at - pos)), false});
                next.push_back({ph, true});
                pos = at + term.size();
            }
            if (pos < t.size()) next.push_back({std::string(t.substr(pos)), false});
        }
        pieces = std::move(next);
        // All occurrences of a term share this one entry. It holds the exact form, which may
        // differ from the source form that was searched for, and restoring writes the exact form.
        protection.placeholders.emplace_back(std::move(ph), rule.exact);
    }
    std::string protected_text;
    for (const Piece& p : pieces) protected_text += p.text;
    return {std::move(protected_text), std::move(protection)};
}

std::string restore_and_repair_preserve_sources(std::string_view output_in,
                                                const PreserveSourceProtection& protection) {
    std::string storage;
    std::string_view output = ensure_valid(output_in, storage);
    std::string restored = protection.restore(trim(output));
    std::vector<std::string> missing = protection.missing_sources(restored);
    // With several terms missing, there is no telling which wrong word stands for which term, so
    // nothing is repaired.
    if (missing.size() != 1) return restored;
    const std::string m = missing.front();

    // The term was reported missing by an exact comparison but is found when case is ignored, so
    // only its case is wrong. Replacing it by itself turns "acme" into "Acme".
    if (is_ascii(m) && contains_context_pack_term(restored, m))
        return replace_fixed_source_with_boundaries(restored, m, m);

    std::vector<std::string> candidates;
    auto first = std::find_if(protection.rules.begin(), protection.rules.end(),
                              [&](const PreserveSourceRule& r) { return r.exact == m || r.source == m; });
    if (first != protection.rules.end()) {
        // The first source of candidates is the missing term's own rule: a form that it forbids
        // and that appears in the output is likely to stand in its place.
        for (const std::string& f : first->forbidden)
            if (contains_context_pack_term(restored, f)) push_unique_ignore_case(candidates, f);
    }
    // The second source is the terms of other rules that the source text did not call for: one of
    // them in the output may have taken the missing term's place.
    for (const PreserveSourceRule& r : protection.rules) {
        if (r.exact == m || r.source == m) continue;
        bool required = std::any_of(protection.placeholders.begin(), protection.placeholders.end(),
                                    [&](const auto& pair) { return pair.second == r.exact; });
        // A term that has a placeholder belongs in the output in its own right and must not be
        // overwritten.
        if (required) continue;
        if (contains_context_pack_term(restored, r.source)) push_unique_ignore_case(candidates, r.source);
        if (contains_context_pack_term(restored, r.exact)) push_unique_ignore_case(candidates, r.exact);
    }
    // Only a single candidate is clear enough to act on; with none or several the restored text is
    // returned as it is.
    if (candidates.size() != 1) return restored;
    std::string repaired = replace_fixed_source_with_boundaries(restored, candidates.front(), m);
    // The lookup can find a non-ASCII candidate that the replacement refuses at a word boundary,
    // which leaves the text unchanged.
    if (repaired == restored) return restored;
    // The repair is kept only if the term no longer counts as missing afterwards.
    auto still = protection.missing_sources(repaired);
    if (std::find(still.begin(), still.end(), m) != still.end()) return restored;
    return repaired;
}

// ---- fixed writings ---------------------------------------------------------

std::string apply_context_pack_fixed_replacements(std::string_view output, std::string_view context) {
    std::string out(output);
    // Rules run in order, each on the result of the one before. Only the rule's source form is
    // replaced here; aliases and forbidden forms wait for the repair step.
    for (const FixedWritingRule& rule : parse_context_pack_fixed_writing_rules(context))
        out = replace_fixed_source_with_boundaries(out, rule.source, rule.fixed);
    return out;
}

void push_context_term_spacing_variants(std::vector<std::string>& list, std::string_view term) {
    static constexpr std::string_view kProject = "项目";
    static constexpr std::string_view kSpacedProject = " 项目";
    std::string_view t = trim(term);
    if (t.empty()) return;
    push_unique_ignore_case(list, t);
    // The word may be written with or without a blank before it, and matching is exact about that.
    // "Apollo 项目" therefore also adds "Apollo项目", and "Apollo项目" adds "Apollo 项目".
    std::string joined = replace_all(t, kSpacedProject, kProject);
    if (joined != t) push_unique_ignore_case(list, joined);
    if (contains(t, kProject) && !contains(t, kSpacedProject))
        push_unique_ignore_case(list, replace_all(t, kProject, kSpacedProject));
}

void push_project_source_translation_variants(std::vector<std::string>& list, std::string_view source) {
    // Covers a half-translated name, where the model kept the name but turned "project" into
    // Chinese. Both "Project Apollo" and "Apollo Project" yield "Apollo项目" and its spaced variant.
    // The word has to come first or last; elsewhere nothing is added.
    if (!is_ascii(source)) return;
    std::vector<std::string_view> words = split_white(source);
    if (words.size() < 2) return;
    auto join_words = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) {
            if (i > from) out += ' ';
            out += words[i];
        }
        return out;
    };
    std::string name;
    if (ascii_iequal(words.front(), "project"))
        name = join_words(1, words.size());
    else if (ascii_iequal(words.back(), "project"))
        name = join_words(0, words.size() - 1);
    else
        return;
    std::string_view trimmed = trim(name);
    if (trimmed.empty()) return;
    push_context_term_spacing_variants(list, fmt::format("{}项目", trimmed));
}

std::vector<std::string> fixed_rule_repair_candidates(const FixedWritingRule& rule) {
    // The order here is the order in which the repair tries the forms. For the source "Project
    // Apollo" with the fixed writing "阿波罗项目" and no aliases or forbidden forms, the result is
    // "Project Apollo", "Apollo项目", "Apollo 项目" and "阿波罗 项目".
    std::vector<std::string> list;
    push_context_term_spacing_variants(list, rule.source);
    for (const std::string& a : rule.aliases) push_context_term_spacing_variants(list, a);
    for (const std::string& f : rule.forbidden) push_context_term_spacing_variants(list, f);
    push_project_source_translation_variants(list, rule.source);
    push_context_term_spacing_variants(list, rule.fixed);
    // The fixed writing was added only for its spacing variants; replacing it by itself would
    // achieve nothing.
    std::erase_if(list, [&](const std::string& x) { return ascii_iequal(x, rule.fixed); });
    return list;
}

namespace {
bool rule_applies_to_source(const FixedWritingRule& rule, std::string_view source) {
    // A rule matters only if the source mentions its term, under its main form or an alias.
    // Otherwise its fixed writing is neither demanded nor put in.
    if (contains_context_pack_term(source, rule.source)) return true;
    return std::any_of(rule.aliases.begin(), rule.aliases.end(),
                       [&](const std::string& a) { return contains_context_pack_term(source, a); });
}
}  // namespace

std::string repair_context_pack_fixed_writing_for_source(std::string_view output, std::string_view source,
                                                         std::string_view context) {
    std::string out(output);
    for (const FixedWritingRule& rule : parse_context_pack_fixed_writing_rules(context)) {
        if (!rule_applies_to_source(rule, source)) continue;
        // An output that already has the fixed writing is left alone, even if another form of the
        // term also appears in it.
        if (contains_context_pack_term(out, rule.fixed)) continue;
        for (const std::string& candidate : fixed_rule_repair_candidates(rule)) {
            out = replace_fixed_source_with_boundaries(out, candidate, rule.fixed);
            // Stops at the first form that brings the fixed writing in, so later and less direct
            // forms are not replaced as well.
            if (contains_context_pack_term(out, rule.fixed)) break;
        }
    }
    return out;
}

// ---- retry reasons ----------------------------------------------------------

bool is_cjk_or_hangul_leak(char32_t cp) {
    struct Range {
        char32_t lo, hi;
    };
    // Both ends of a range belong to it. Chinese punctuation such as U+3002 and full-width forms
    // such as U+FF0C lie outside, so they do not count as a leak.
    static constexpr Range kRanges[] = {
        {0x1100, 0x11FF},   {0x3040, 0x309F},   {0x30A0, 0x30FF},   {0x3130, 0x318F},
        {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xAC00, 0xD7AF},   {0xF900, 0xFAFF},
        {0x20000, 0x2A6DF}, {0x2A700, 0x2B73F}, {0x2B740, 0x2B81F}, {0x2B820, 0x2CEAF},
    };
    for (const Range& r : kRanges)
        if (cp >= r.lo && cp <= r.hi) return true;
    return false;
}

bool target_language_allows_cjk_or_hangul(std::string_view language) {
    // Only the part before the first hyphen counts, so "zh-Hant" is treated as "zh". Without a
    // hyphen, find() gives npos and substr() takes the whole code.
    std::string_view primary = language.substr(0, language.find('-'));
    return primary == "zh" || primary == "ja" || primary == "ko";
}

bool has_at_least_two_ascii_words(std::string_view text) {
    int words = 0;
    std::size_t run = 0;
    for (char c : text) {
        if (is_ascii_letter_byte(c)) {
            ++run;
            continue;
        }
        // A single letter is not counted as a word: "a test" has one word and "is it" has two.
        if (run >= 2) ++words;
        run = 0;
    }
    if (run >= 2) ++words;
    return words >= 2;
}

std::string compact_log_value(std::string_view text) {
    std::string joined;
    for (std::string_view w : split_white(text)) {
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    std::string storage;
    std::string_view valid = ensure_valid(joined, storage);
    // The cut is made at 80 characters and not bytes, so it cannot split a character.
    return std::string(valid.substr(0, byte_len_of_chars(valid, 80)));
}

bool is_likely_preserved_ascii_proper_phrase(std::string_view phrase, std::string_view source) {
    // A phrase that the source does not contain was not carried over from it, so it cannot be a
    // preserved name.
    if (!contains_context_pack_term(source, phrase)) return false;
    auto alnum = [](char c) { return is_ascii_letter_byte(c) || (c >= '0' && c <= '9'); };
    std::vector<std::string_view> words;
    for (std::string_view w : split_white(phrase)) {
        while (!w.empty() && !alnum(w.front())) w.remove_prefix(1);
        while (!w.empty() && !alnum(w.back())) w.remove_suffix(1);
        if (!w.empty()) words.push_back(w);
    }
    if (words.size() < 2) return false;
    bool all_capitalised = std::all_of(words.begin(), words.end(), [](std::string_view w) {
        // Looks at the first letter of each word, past any digits. "New York Times" passes and
        // "open the door" does not; a word without a letter fails the test.
        auto letter = std::find_if(w.begin(), w.end(), is_ascii_letter_byte);
        return letter != w.end() && *letter >= 'A' && *letter <= 'Z';
    });
    if (all_capitalised) return true;
    // A project name typed in lower case is accepted too if its second word has at least three
    // letters: "project apollo" passes, "project is" does not.
    if (words.size() == 2 && ascii_iequal(words[0], "project")) {
        auto letters = std::count_if(words[1].begin(), words[1].end(), is_ascii_letter_byte);
        return letters >= 3;
    }
    return false;
}

std::vector<std::string> missing_context_pack_fixed_reasons(const std::vector<FixedWritingRule>& rules,
                                                            std::string_view source, std::string_view restored) {
    std::vector<std::string> out;
    for (const FixedWritingRule& rule : rules) {
        if (!rule_applies_to_source(rule, source)) continue;
        if (contains_context_pack_term(restored, rule.fixed)) continue;
        out.push_back(fmt::format("missing_context_pack_fixed:{}->{}", rule.source, rule.fixed));
    }
    return out;
}

std::vector<std::string> translation_retry_reasons_for_source(std::string_view output_in,
                                                              std::string_view target_language,
                                                              const PreserveSourceProtection& protection,
                                                              std::string_view source, std::string_view context) {
    std::string storage;
    std::string_view output = ensure_valid(output_in, storage);
    std::vector<std::string> reasons;
    if (auto missing = protection.missing_sources(output); !missing.empty())
        reasons.push_back("missing_preserved_source:" + fmt::to_string(fmt::join(missing, "|")));
    if (auto duplicated = protection.duplicated_sources(output); !duplicated.empty())
        reasons.push_back("duplicated_preserved_source:" + fmt::to_string(fmt::join(duplicated, "|")));

    if (!target_language_allows_cjk_or_hangul(target_language)) {
        // Preserved and allowed terms may be in Chinese, Japanese or Korean for any target, so
        // they are removed before the search for leaks.
        std::string rest(output);
        for (const auto& pair : protection.placeholders) rest = replace_all(rest, pair.second, "");
        rest = remove_allowed_target_terms(rest, protection.allowed_target_terms);
        for (std::size_t i = 0; i < rest.size();) {
            Utf8Char c = decode_at(rest, i);
            // One such character is enough, and the loop stops there so that the reason is listed
            // once.
            if (is_cjk_or_hangul_leak(c.cp)) {
                reasons.emplace_back("source_language_leak_cjk_or_hangul");
                break;
            }
            i += c.len;
        }
    } else {
        // For these targets the leak to look for is the reverse one: a run of untranslated ASCII
        // words.
        std::string rest(output);
        for (const auto& [ph, exact] : protection.placeholders) {
            rest = replace_all(rest, ph, "");
            rest = replace_all(rest, exact, "");
        }
        rest = remove_allowed_target_terms(rest, protection.allowed_target_terms);
        std::string run;
        std::optional<std::string> phrase;
        auto end_run = [&]() {
            // Only the first run with two real words is kept; shorter runs, such as a lone product
            // name, are dropped.
            if (!phrase && has_at_least_two_ascii_words(trim(run))) phrase = compact_log_value(run);
            run.clear();
        };
        // A run consists of letters and the blanks after them, and any other byte closes it. In "请
        // open the door 吧" the last character ends the run, and the phrase is "open the door".
        for (char c : rest) {
            if (phrase) break;
            if (is_ascii_letter_byte(c))
                run += c;
            else if (c == ' ') {
                if (!run.empty()) run += c;
            } else
                end_run();
        }
        // A run that reaches the end of the text has not been closed yet.
        if (!phrase) end_run();
        if (phrase && !is_likely_preserved_ascii_proper_phrase(*phrase, source))
            reasons.push_back("source_language_leak_ascii_phrase:" + *phrase);
    }

    // The restored text is used so that a fixed writing hidden behind a placeholder counts as
    // present.
    auto fixed = missing_context_pack_fixed_reasons(parse_context_pack_fixed_writing_rules(context), source,
                                                    protection.restore(output));
    reasons.insert(reasons.end(), fixed.begin(), fixed.end());
    return reasons;
}

// ---- logs -------------------------------------------------------------------

void log_translation_retry(std::string_view context_label, std::string_view target_language, std::string_view output,
                           const std::vector<std::string>& reasons) {
    // Of the output only the length in characters is logged, though a reason can quote terms or a
    // short phrase from it.
    console::out("[llm:retry] context={} next_attempt=2 target_lang={} output_chars={} reasons={}", context_label,
                 target_language, char_count(output), fmt::to_string(fmt::join(reasons, ",")));
}

void log_translation_retry_skip(std::string_view context_label, std::string_view target_language,
                                std::string_view output, std::string_view skip_reason,
                                const std::vector<std::string>& reasons) {
    console::out("[llm:retry:skip] context={} target_lang={} output_chars={} skip_reason={} reasons={}", context_label,
                 target_language, char_count(output), skip_reason, fmt::to_string(fmt::join(reasons, ",")));
}

}  // namespace parlanto::text
