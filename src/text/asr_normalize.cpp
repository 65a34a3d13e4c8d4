/*
 * Repairs recognised text with the terms listed in a context pack. One path splits the text into
 * ASCII tokens and replaces those that equal or closely resemble a term; another puts back a term
 * that the interim had and the final lost, provided the text around it agrees. A third, which
 * needs no pack, restores a few leading words missing from the final. The two pack-based paths
 * leave English alone, and doubtful cases keep the final's words.
 */
#include "text/asr_normalize.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "text/context_pack.h"
#include "text/language.h"
#include "support/lines.h"
#include "text/unicode.h"

namespace parlanto::text {

namespace {

bool is_english(std::string_view language) { return normalize_language_family(language) == "en"; }

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Number of adjacent byte pairs of `token` matched, left to right, with the
// first unmatched equal pair of `term`: the size of the multiset intersection.
std::size_t shared_pairs(std::string_view token, std::string_view term) {
    // Strings below two bytes have no pairs, and size() - 1 in the reserve would wrap for an empty
    // one.
    if (token.size() < 2 || term.size() < 2) return 0;
    auto pairs = [](std::string_view s) {
        std::vector<std::uint16_t> v;
        v.reserve(s.size() - 1);
        for (std::size_t i = 0; i + 1 < s.size(); ++i)
            v.push_back(static_cast<std::uint16_t>((static_cast<unsigned char>(s[i]) << 8) |
                                                   static_cast<unsigned char>(s[i + 1])));
        std::sort(v.begin(), v.end());
        return v;
    };
    std::vector<std::uint16_t> a = pairs(token), b = pairs(term);
    std::size_t i = 0, j = 0, n = 0;
    // Merges the two sorted lists, using up one entry on each side per match, so "aaa" and "aa"
    // share one pair, not two.
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) {
            ++n;
            ++i;
            ++j;
        } else if (a[i] < b[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    return n;
}

// Levenshtein distance, computed only inside the band |i - j| <= k; any
// distance above k comes back as k + 1.
std::size_t levenshtein_within(std::string_view a, std::string_view b, std::size_t k) {
    const std::size_t n = a.size(), m = b.size();
    const std::size_t inf = k + 1;
    // The length difference is a lower bound of the distance, so nothing needs computing beyond k.
    if ((n > m ? n - m : m - n) > k) return inf;
    std::vector<std::size_t> prev(m + 1, inf), cur(m + 1, inf);
    auto in_band = [&](std::size_t row, std::size_t j) { return (row > j ? row - j : j - row) <= k; };
    for (std::size_t j = 0; j <= std::min(m, k); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        const std::size_t lo = i > k ? i - k : 0;
        const std::size_t hi = std::min(m, i + k);
        for (std::size_t j = lo; j <= hi; ++j) {
            if (j == 0) {
                cur[0] = i;
                continue;
            }
            std::size_t best = inf;
            // The rows are swapped and reused, so cells outside the band hold leftovers of earlier
            // rows. The band tests keep them from being read as distances.
            if (in_band(i - 1, j)) best = std::min(best, prev[j] + 1);
            if (in_band(i, j - 1) && j - 1 >= lo) best = std::min(best, cur[j - 1] + 1);
            if (in_band(i - 1, j - 1)) best = std::min(best, prev[j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0));
            cur[j] = std::min(best, inf);
        }
        std::swap(prev, cur);
    }
    return in_band(n, m) ? std::min(prev[m], inf) : inf;
}

// Greedy matching of small's characters in order; an empty small is contained in every string.
bool is_subsequence(std::string_view small, std::string_view big) {
    std::size_t j = 0;
    for (char c : big)
        if (j < small.size() && small[j] == c) ++j;
    return j == small.size();
}

std::size_t ascii_letters(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return is_ascii_letter(static_cast<unsigned char>(c)); }));
}

// Neither string may be empty, since front() and back() are read. Both comparisons ignore ASCII
// case and demand the same first and last character, which keeps unrelated words of similar length
// apart.
bool fuzzy_match(std::string_view token, std::string_view term) {
    const std::string t = ascii_lower(token);
    const std::string g = ascii_lower(term);
    // A token more than two bytes longer than the term is refused; a shorter one may still qualify
    // as a contraction below.
    if (g.size() + 2 < t.size()) return false;
    if (t.front() != g.front() || t.back() != g.back()) return false;
    const std::size_t j = shared_pairs(t, g);
    // Near misspellings: "kubernets" against "Kubernetes" shares seven pairs and is one edit away.
    if (j >= 2 && levenshtein_within(t, g, 2) <= 2) return true;
    // Tokens that lost inner letters: "kubetes" is three edits from "kubernetes", but it shares
    // six pairs and its letters appear there in order.
    return g.size() >= 7 && t.size() >= 4 && j >= 3 && is_subsequence(t, g);
}

bool has_joining_char(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        Utf8Char d = decode_at(s, i);
        if (is_joining_class(d.cp)) return true;
        i += d.len;
    }
    return false;
}

bool has_white_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        Utf8Char d = decode_at(s, i);
        if (is_white_space(d.cp)) return true;
        i += d.len;
    }
    return false;
}

std::size_t wide_word_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        Utf8Char d = decode_at(s, i);
        if (is_wide_word(d.cp)) ++n;
        i += d.len;
    }
    return n;
}

// The caller guarantees that term fits into text at pos.
bool ascii_iequal_at(std::string_view text, std::size_t pos, std::string_view term) {
    for (std::size_t k = 0; k < term.size(); ++k)
        if (lower_ascii(text[pos + k]) != lower_ascii(term[k])) return false;
    return true;
}

bool is_ascii_word_byte(char c) { return is_ascii_word(static_cast<unsigned char>(c)); }

// Largest k of at least two characters, on character boundaries, with the
// first k bytes of `rest` equal to the last k bytes of `term`.
std::size_t term_suffix_at_start(std::string_view rest, std::string_view term) {
    for (std::size_t k = std::min(rest.size(), term.size()); k > 0; --k) {
        if (!is_char_boundary(rest, k) || !is_char_boundary(term, term.size() - k)) continue;
        std::string_view piece = rest.substr(0, k);
        if (piece != term.substr(term.size() - k)) continue;
        // A single shared character is not taken as a fragment of the term, as it may belong to
        // the following word.
        if (char_count(piece) >= 2) return k;
    }
    return 0;
}

}  // namespace

// Collects values in pack order, so content "source=foo; fixed=Bar; note=x" gives "foo" and "Bar".
// Values may be empty or repeated; the callers filter them.
std::vector<std::string> context_pack_term_values(std::string_view pack_in) {
    std::string storage;
    std::string_view pack = ensure_valid(pack_in, storage);
    std::vector<std::string> values;
    for (std::string_view line : support::split_lines(pack)) {
        std::string_view content = rule_line_content(line);
        if (content.empty()) continue;
        std::size_t start = 0;
        while (true) {
            std::size_t semi = content.find(';', start);
            std::string_view field =
                trim(content.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
            for (std::string_view key :
                 {std::string_view("source="), std::string_view("fixed="), std::string_view("preserve_exact=")}) {
                if (field.starts_with(key)) {
                    values.emplace_back(trim(field.substr(key.size())));
                    break;
                }
            }
            if (semi == std::string_view::npos) break;
            start = semi + 1;
        }
    }
    return values;
}

// Accepts one ASCII word with at least five letters and a capital. "ChatGPT" passes, while "GPT-4"
// with three letters and the all-lowercase "server" do not, which limits how many ordinary words
// could be overwritten by a fuzzy match.
bool is_asr_ascii_correction_term(std::string_view value) {
    std::string_view v = trim(value);
    if (v.empty()) return false;
    std::size_t letters = 0;
    bool upper = false;
    for (char c : v) {
        auto b = static_cast<unsigned char>(c);
        if (!(is_ascii_alnum(b) || b == '_' || b == '-')) return false;
        if (is_ascii_letter(b)) ++letters;
        if (b >= 'A' && b <= 'Z') upper = true;
    }
    return letters >= 5 && upper;
}

std::vector<std::string> parse_context_pack_asr_recovery_terms(std::string_view pack) {
    std::vector<std::string> terms;
    for (std::string& value : context_pack_term_values(pack)) {
        std::string_view v = trim(value);
        bool take = is_asr_ascii_correction_term(v);
        // Besides plain ASCII terms, short mixed-script ones are taken: a joining character
        // together with at least two ASCII letters, without white space.
        if (!take && !v.empty() && char_count(v) <= 40 && !has_white_space(v) && has_joining_char(v) &&
            ascii_letters(v) >= 2)
            take = true;
        if (!take) continue;
        // Duplicates are compared without case, and the first spelling in the pack wins.
        if (std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return ascii_iequal(t, v); })) continue;
        terms.emplace_back(v);
    }
    // Longer terms come first, so a term that contains another is tried before it; equal lengths
    // keep the pack order.
    std::stable_sort(terms.begin(), terms.end(),
                     [](const std::string& a, const std::string& b) { return char_count(a) > char_count(b); });
    return terms;
}

void push_normalized_asr_token(std::string& out, std::string_view token, std::span<const std::string> terms) {
    if (token.empty()) return;
    // Tokens with fewer than four letters must equal a term apart from case, because two edits
    // could turn them into almost anything.
    const bool fuzzy = ascii_letters(token) >= 4;
    for (const std::string& term : terms) {
        if (term.empty()) continue;
        if (ascii_iequal(token, term) || (fuzzy && fuzzy_match(token, term))) {
            // The term's own spelling is written, and the first term that matches in list order
            // wins, so the order of terms decides between similar ones.
            out.append(term);
            return;
        }
    }
    out.append(token);
}

// English text, a missing pack or a pack without usable terms returns the text unchanged.
// Otherwise runs of ASCII letters and digits are looked up, and everything between them is copied
// as it is.
std::string normalize_asr_text_with_context_pack(std::string_view text, std::string_view language,
                                                 const std::optional<std::string>& pack) {
    if (!pack || is_english(language)) return std::string(text);
    std::vector<std::string> terms;
    for (std::string& value : context_pack_term_values(*pack)) {
        if (!is_asr_ascii_correction_term(value)) continue;
        std::string_view v = trim(value);
        if (std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return ascii_iequal(t, v); })) continue;
        terms.emplace_back(v);
    }
    if (terms.empty()) return std::string(text);

    std::string storage;
    std::string_view input = ensure_valid(text, storage);
    std::string out;
    out.reserve(input.size() + 16);
    std::size_t token_start = 0;
    bool in_token = false;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const bool alnum = is_ascii_alnum(static_cast<unsigned char>(input[i]));
        if (alnum) {
            if (!in_token) token_start = i;
            in_token = true;
            continue;
        }
        if (in_token) push_normalized_asr_token(out, input.substr(token_start, i - token_start), terms);
        in_token = false;
        // Bytes of multi-byte characters are not ASCII alphanumerics, so they pass through here
        // one by one and in order, and the characters stay whole.
        out.push_back(input[i]);
    }
    // A token that reaches the end of the input has no following byte to close it in the loop.
    if (in_token) push_normalized_asr_token(out, input.substr(token_start), terms);
    return out;
}

// Returns the interim when the final is exactly its ending and the part in front is short. Interim
// "so we should go" with final "should go" lost "so we", so the interim is used; otherwise the
// final comes back untouched.
std::string prefer_interim_prefix_when_final_loses_leading_words(std::string_view interim,
                                                                 std::string_view final_text) {
    std::string s1, s2;
    std::string_view i = trim(ensure_valid(interim, s1));
    std::string_view f = trim(ensure_valid(final_text, s2));
    if (f.empty() || i == f || !i.ends_with(f)) return std::string(final_text);
    std::string_view lost = trim(i.substr(0, i.size() - f.size()));
    // More than 24 characters or four words is too much to treat as dropped leading words.
    if (lost.empty() || char_count(lost) > 24 || word_count(lost) > 4) return std::string(final_text);
    for (std::size_t k = 0; k < lost.size();) {
        Utf8Char d = decode_at(lost, k);
        // A sentence end in the lost part means that it may belong to an earlier sentence, so the
        // final stands.
        if (d.cp == '\n' || d.cp == '!' || d.cp == '.' || d.cp == '?' || d.cp == U'。' || d.cp == U'！' ||
            d.cp == U'？')
            return std::string(final_text);
        k += d.len;
    }
    return std::string(i);
}

// Gives the byte range [start, end) of the first whole-word occurrence. ASCII terms match without
// case, others exactly.
std::optional<std::pair<std::size_t, std::size_t>> find_context_pack_recovery_term(std::string_view text,
                                                                                   std::string_view term) {
    if (term.empty() || term.size() > text.size()) return std::nullopt;
    const bool ascii = is_ascii(term);
    const bool first_word = is_ascii_word_byte(term.front());
    const bool last_word = is_ascii_word_byte(term.back());
    std::size_t pos = 0;
    while (pos + term.size() <= text.size()) {
        std::size_t s = std::string_view::npos;
        if (ascii) {
            for (std::size_t k = pos; k + term.size() <= text.size(); ++k) {
                if (ascii_iequal_at(text, k, term)) {
                    s = k;
                    break;
                }
            }
        } else {
            s = text.find(term, pos);
        }
        if (s == std::string_view::npos) return std::nullopt;
        const std::size_t e = s + term.size();
        // A boundary is required only where the term itself begins or ends with an ASCII word
        // character, so a term directly beside Chinese text still counts as whole.
        const bool start_ok = !first_word || s == 0 || !is_ascii_word_byte(text[s - 1]);
        const bool end_ok = !last_word || e == text.size() || !is_ascii_word_byte(text[e]);
        if (start_ok && end_ok) return std::make_pair(s, e);
        // Resumes one character after the rejected start: "Redis" in "Rediss Redis" fails at 0
        // because of the following "s" and is found at 7.
        pos = s + decode_at(text, s).len;
    }
    return std::nullopt;
}

// Drops the part of rest that already repeats the term's ending: "ChatGPT" before "GPT 吗" gives
// "ChatGPT 吗", not a doubled "GPT".
std::string join_recovered_context_term(std::string_view prefix, std::string_view term, std::string_view rest) {
    const std::size_t k = term_suffix_at_start(rest, term);
    std::string out;
    out.reserve(prefix.size() + term.size() + rest.size() - k);
    out.append(prefix);
    out.append(term);
    out.append(rest.substr(k));
    return out;
}

// Each term found in the interim but absent from the final is put back at its old place if the
// text before it matches and the text after it agrees. Repairs accumulate in out, so later and
// shorter terms are checked against the already repaired text.
std::string recover_context_pack_terms_deleted_from_interim(std::string_view interim, std::string_view final_text,
                                                            std::string_view language,
                                                            const std::optional<std::string>& pack) {
    std::string s1, s2;
    std::string_view i = trim(ensure_valid(interim, s1));
    std::string_view f = trim(ensure_valid(final_text, s2));
    // Recovery needs a joining character in at least one of the two texts; when it is refused, the
    // final is returned exactly as given, whereas later returns are trimmed.
    if (i.empty() || f.empty() || is_english(language) || (!has_joining_char(i) && !has_joining_char(f)))
        return std::string(final_text);
    std::string out(f);
    if (!pack) return out;
    for (const std::string& term : parse_context_pack_asr_recovery_terms(*pack)) {
        auto found = find_context_pack_recovery_term(i, term);
        // A term that the final still contains anywhere is not inserted a second time.
        if (!found || find_context_pack_recovery_term(out, term)) continue;
        const auto [s, e] = *found;
        std::string_view prefix = i.substr(0, s);
        // The text before the term anchors the insertion: it must open the final unchanged and
        // hold at least four wide characters, since a short prefix could match by chance.
        if (wide_word_count(prefix) < 4 || !std::string_view(out).starts_with(prefix)) continue;
        const std::string rest(std::string_view(out).substr(prefix.size()));
        // An empty tail would match any rest in the tests below, so a term that closes the interim
        // is judged by what the final has in its place.
        if (e == i.size()) {
            std::string_view lead = trim_start(rest);
            if (lead.empty()) {
                out = std::string(prefix) + term;
            } else {
                const char32_t c = decode_at(lead, 0).cp;
                // The term is inserted only before a joining character or punctuation. Other text,
                // such as an ASCII word, may be a different reading of the term and is kept.
                if (is_joining_class(c) || c == ',' || c == '.' || c == ':' || c == ';' || c == U'。' || c == U'，')
                    out = join_recovered_context_term(prefix, term, rest);
            }
            continue;
        }
        std::string_view tail = i.substr(e);
        // The term vanished completely: for "Redis" with "缓存" as both tail and rest, it goes back
        // directly in front of "缓存".
        if (std::string_view(rest).starts_with(tail)) {
            out = join_recovered_context_term(prefix, term, rest);
            continue;
        }
        // Only the term's ending survived: rest "dis缓存" with tail "缓存" gives k = 3, and the join
        // yields "Redis缓存" in place of the fragment.
        const std::size_t k = term_suffix_at_start(rest, term);
        if (k > 0 && std::string_view(rest).substr(k).starts_with(tail))
            out = join_recovered_context_term(prefix, term, rest);
    }
    return out;
}

}  // namespace parlanto::text
