/*
 * Cuts recognised text into short captions and keeps their ids stable while the text is still
 * changing. A single forward scan picks each cut from sentence ends, soft breaks and a length
 * measured in reading units, and leaves glossary terms whole. ReadingCaptions applies it twice:
 * update() re-cuts the preview into open captions, and commit() turns final sentences into pending
 * captions, reusing open ones where the text agrees. request() hands out open captions with a new
 * revision, complete() removes pending ones, and finish_and_take() empties both lists and ends the
 * instance.
 */
#include "text/reading_captions.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/lines.h"
#include "text/context_pack.h"
#include "text/unicode.h"
#include "text/utterance_join.h"

namespace parlanto::text {

nlohmann::ordered_json to_json(const Caption& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = c.id;
    j["original"] = c.original;
    j["revision"] = c.revision;
    return j;
}

nlohmann::ordered_json to_json(std::span<const Caption> captions) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const Caption& c : captions) arr.push_back(to_json(c));
    return arr;
}

namespace reading_captions {

std::atomic<std::uint64_t> NEXT_SESSION{1};

// The listed ideographic and full-width marks are kept out, so they neither count as a one-unit
// character nor allow a cut merely by being CJK.
bool is_cjk(char32_t cp) {
    switch (cp) {
        case 0x3001:
        case 0x3002:
        case 0xFF01:
        case 0xFF0C:
        case 0xFF1A:
        case 0xFF1B:
        case 0xFF1F: return false;
        default: return is_joining_class(cp);
    }
}

// Estimates reading effort: one unit for a CJK character, two for a whole run of other word
// characters whatever its length. White space or a CJK character ends a run, but punctuation does
// not, so "the pod's log" is three runs and 6 units. boundary_impl repeats this count step by
// step, and the two must stay in agreement.
std::size_t reading_units(std::string_view text_in) {
    std::string storage;
    std::string_view text = ensure_valid(text_in, storage);
    std::size_t units = 0;
    bool in_run = false;
    for (std::size_t i = 0; i < text.size();) {
        Utf8Char d = decode_at(text, i);
        i += d.len;
        if (is_cjk(d.cp)) {
            units += 1;
            in_run = false;
        } else if (is_wide_word(d.cp)) {
            if (!in_run) units += 2;
            in_run = true;
        } else if (is_white_space(d.cp)) {
            in_run = false;
        }
    }
    return units;
}

bool abbreviation(std::string_view text) {
    std::string_view t = trim_end(text);
    // The last white-space-separated word.
    std::size_t start = t.size();
    while (start > 0) {
        Utf8Char d = decode_before(t, start);
        if (is_white_space(d.cp)) break;
        start -= d.len;
    }
    std::string_view word = t.substr(start);
    if (word.empty()) return false;
    std::string lower = ascii_lower(word);
    // One ASCII letter and one more character, such as the initial "J.", never ends a sentence.
    if (char_count(lower) == 2 && is_ascii_letter(static_cast<unsigned char>(lower[0]))) return true;
    static constexpr std::string_view kKnown[] = {"mr.", "ms.", "dr.", "vs.", "mrs.", "e.g.", "i.e.", "etc.", "prof."};
    for (std::string_view k : kKnown)
        if (lower == k) return true;
    std::string_view stem = lower;
    while (stem.ends_with('.')) stem.remove_suffix(1);
    // A dot left inside the word after the trailing ones are removed also marks an abbreviation:
    // "U.S." leaves "u.s" and matches, while "..." leaves nothing and does not.
    return !stem.empty() && stem.find('.') != std::string_view::npos;
}

// Reads fields separated by semicolons on each line, so "- source=CCv2; fixed=X" yields "CCv2".
// Fields with another key and empty values are skipped; duplicates are kept.
std::vector<std::string> terms_of(std::string_view context_in) {
    std::string storage;
    std::string_view context = ensure_valid(context_in, storage);
    std::vector<std::string> terms;
    for (std::string_view line : support::split_lines(context)) {
        std::size_t start = 0;
        while (true) {
            std::size_t semi = line.find(';', start);
            std::string_view field =
                trim(line.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
            while (field.starts_with("- ")) field.remove_prefix(2);
            if (field.starts_with("source=")) {
                std::string_view term = trim(field.substr(7));
                if (!term.empty()) terms.emplace_back(term);
            }
            if (semi == std::string_view::npos) break;
            start = semi + 1;
        }
    }
    return terms;
}

std::vector<std::string> terms_of(const std::optional<std::string>& context) {
    if (!context) return {};
    return terms_of(std::string_view(*context));
}

namespace {

// Answers crosses_term for increasing offsets during one walk. Each term's
// non-overlapping occurrences are found lazily, never searching further than
// the walk has come, so a walk costs its own length times the term count.
class TermScanner {
public:
    // The cursors hold views, so the text and the terms must outlive the scanner. Empty terms and
    // terms longer than the text can never be crossed and get no cursor.
    TermScanner(std::string_view text, std::span<const std::string> terms) : text_(text) {
        for (const std::string& t : terms)
            if (!t.empty() && t.size() <= text.size()) cursors_.push_back({t, 0, 0, 0, false});
    }
    // Offsets must not go down between calls, because a cursor forgets occurrences that end at or
    // before e.
    bool crosses(std::size_t e) {
        for (Cursor& c : cursors_) {
            while (!c.done) {
                if (c.have && c.end > e) break;
                if (c.have) {  // this occurrence lies wholly before e: move past it
                    c.from = c.end;
                    c.have = false;
                }
                // Occurrences starting before e fit in the first e + len - 1 bytes.
                std::size_t window = std::min(text_.size(), e + c.term.size() - 1);
                // For a 4-byte term and e = 10 the window is 13 bytes, so the last start it can
                // find is 9; a term starting at 10 would not be crossed by a cut there.
                std::size_t pos =
                    c.from < window ? text_.substr(0, window).find(c.term, c.from) : std::string_view::npos;
                if (pos == std::string_view::npos) {
                    if (window == text_.size())
                        c.done = true;
                    else
                        c.from = std::max(c.from, e);  // nothing starts in [from, e)
                    break;
                }
                c.start = pos;
                c.end = pos + c.term.size();
                c.have = true;
            }
            // Both comparisons are strict: a cut exactly at the start or the end of a term leaves
            // it whole.
            if (c.have && c.start < e && e < c.end) return true;
        }
        return false;
    }

private:
    struct Cursor {
        std::string_view term;
        std::size_t from, start, end;
        bool have;
        bool done = false;
    };
    std::string_view text_;
    std::vector<Cursor> cursors_;
};

bool has_cjk(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        Utf8Char d = decode_at(text, i);
        if (is_cjk(d.cp)) return true;
        i += d.len;
    }
    return false;
}

}  // namespace

// The stateless form of the scanner's test, for a single offset. With "CCv2" at bytes 4 to 8,
// offset 6 crosses it, while 4 and 8 do not. Occurrences are taken from the left without overlap,
// as in the scanner, so both give the same answer.
bool crosses_term(std::string_view text, std::size_t offset, std::span<const std::string> terms) {
    for (const std::string& term : terms) {
        if (term.empty()) continue;
        std::size_t pos = text.find(term);
        while (pos != std::string_view::npos && pos < offset) {
            std::size_t end = pos + term.size();
            if (offset < end) return true;
            pos = text.find(term, end);
        }
    }
    return false;
}

namespace {

// `text` is well-formed; `contains_cjk` is only read with hold.
std::optional<std::size_t> boundary_impl(std::string_view text, std::span<const std::string> terms, bool hold,
                                         bool contains_cjk) {
    if (text.empty()) return std::nullopt;
    // The limit is the unit count from which a soft break is good enough. Holding lowers it from
    // 40 to 24, or to 16 for text without CJK, so that text waiting for a sentence end is cut
    // sooner.
    const std::size_t limit = !hold ? 40 : (contains_cjk ? 24 : 16);
    TermScanner scanner(text, terms);

    std::size_t units = 0;
    bool in_run = false;
    std::optional<std::size_t> soft;
    std::optional<std::size_t> hold_candidate;
    bool found = false;
    std::optional<char32_t> prev;

    std::size_t i = 0;
    Utf8Char cur = decode_at(text, 0);
    while (i < text.size()) {
        const char32_t c = cur.cp;
        const std::size_t e = i + cur.len;
        std::optional<char32_t> next;
        Utf8Char nd{};
        if (e < text.size()) {
            nd = decode_at(text, e);
            next = nd.cp;
        }
        // Units through this character.
        if (is_cjk(c)) {
            units += 1;
            in_run = false;
        } else if (is_wide_word(c)) {
            if (!in_run) units += 2;
            in_run = true;
        } else if (is_white_space(c)) {
            in_run = false;
        }

        // Units are counted even inside a term, but no cut is considered there, not even at a full
        // stop.
        if (!scanner.crosses(e)) {
            const bool next_digit = next && is_ascii_digit(*next);
            const bool prev_digit = prev && is_ascii_digit(*prev);
            // Keeps numbers such as "3.5" and "1,000" in one piece.
            const bool numeric_sep = (c == ',' || c == '.' || c == U'。') && next_digit && prev_digit;
            const bool soft_break = (c == ',' || c == ';' || c == U'，' || c == U'；') && !numeric_sep;
            bool allowed = is_white_space(c) || soft_break || is_cjk(c);
            // Keeps a date together when the next number follows the year or month character
            // directly.
            if ((c == U'年' || c == U'月') && next_digit) allowed = false;

            const bool next_ws_or_end = !next || is_white_space(*next);
            // The ASCII marks need white space or the end of the text after them, which protects
            // names such as "file.txt". The full-width marks below end a sentence without that.
            if ((c == '!' || c == '?') && next_ws_or_end) return e;
            if (c == '.' && next_ws_or_end && !abbreviation(text.substr(0, e))) return e;
            if (c == U'。' && !numeric_sep && !(prev && is_ascii_letter(*prev) && next && is_ascii_letter(*next)))
                return e;
            if (c == U'！' || c == U'？') return e;

            // A soft break with 11 units or fewer before it is ignored, as it would leave a very
            // short caption. Later breaks replace earlier ones.
            if (soft_break && units > 11) soft = e;
            // Without hold, a comma after the seventh word (14 units) is remembered, and the cut
            // falls there once the twentieth word starts (40 units), if no stop or later soft
            // break came between.
            if (units >= limit && soft) return *soft;
            // With hold, the first permitted place at the limit is only remembered, because a
            // sentence end or a soft break further on is still preferred. It is used when the
            // units pass 51 or the text runs out.
            if (hold && units >= limit && allowed && !found) {
                if (units > 51) return e;
                hold_candidate = e;
                found = true;
            } else if (units > 51 && allowed) {
                // The length cap: 26 plain words make 52 units, so the white space after the last
                // of them is taken as the cut.
                return found ? *hold_candidate : e;
            }
        }
        prev = c;
        i = e;
        cur = nd;
    }
    // Without a hold candidate the text is unfinished; callers see no boundary rather than the end
    // of the text.
    if (found) return hold_candidate;
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> boundary(std::string_view text_in, std::span<const std::string> terms, bool hold) {
    std::string storage;
    std::string_view text = ensure_valid(text_in, storage);
    return boundary_impl(text, terms, hold, hold && has_cjk(text));
}

std::optional<std::size_t> confirmed_prefix(std::string_view text, const std::optional<std::string>& context) {
    // The accumulator's boundary: no hold, so the CJK scan is not needed.
    std::vector<std::string> terms = terms_of(context);
    return boundary(text, terms, false);
}

namespace {

// Byte offset just past the last CJK character, 0 when there is none.
std::size_t end_of_last_cjk(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        Utf8Char d = decode_before(text, end);
        if (is_cjk(d.cp)) return end;
        end -= d.len;
    }
    return 0;
}

// `text` is well-formed.
std::vector<std::string> split_with_terms(std::string_view text, std::span<const std::string> terms, bool hold) {
    std::vector<std::string> pieces;
    std::string_view rest = trim(text);
    const std::string_view whole = rest;
    // One backward scan replaces a CJK search per piece: the remainder contains CJK exactly when
    // this end lies beyond its offset.
    const std::size_t cjk_end = hold ? end_of_last_cjk(whole) : 0;
    while (!rest.empty()) {
        const std::size_t offset = static_cast<std::size_t>(rest.data() - whole.data());
        std::optional<std::size_t> cut = boundary_impl(rest, terms, hold, cjk_end > offset);
        std::size_t n = cut ? std::min(*cut, rest.size()) : rest.size();
        // A zero length would leave the remainder unchanged and the loop would not end.
        if (n == 0) n = rest.size();
        std::string_view piece = trim(rest.substr(0, n));
        if (!piece.empty()) pieces.emplace_back(piece);
        rest = trim_start(rest.substr(n));
    }
    return pieces;
}

}  // namespace

std::vector<std::string> split(std::string_view text_in, const std::optional<std::string>& context, bool hold) {
    std::string storage;
    std::string_view text = ensure_valid(text_in, storage);
    std::vector<std::string> terms = terms_of(context);
    return split_with_terms(text, terms, hold);
}

std::optional<std::string> context_with_words(const std::optional<std::string>& context,
                                              std::span<const std::string_view> words) {
    std::string out = context ? *context : std::string();
    for (std::string_view word_in : words) {
        std::string storage;
        std::string_view word = ensure_valid(word_in, storage);
        if (char_count(word) < 2) continue;
        bool cjk = false;
        for (std::size_t i = 0; i < word.size() && !cjk;) {
            Utf8Char d = decode_at(word, i);
            cjk = is_cjk(d.cp);
            i += d.len;
        }
        if (!cjk) continue;
        // The leading newline starts a fresh line even if the context does not end with one, so
        // terms_of reads the word back as a term and cuts avoid its inside.
        out.append("\nsource=");
        out.append(word);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace reading_captions

namespace {

bool has_wide_word(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        Utf8Char d = decode_at(text, i);
        if (is_wide_word(d.cp)) return true;
        i += d.len;
    }
    return false;
}

// Tells commit() which captions must not be merged. A semicolon counts as a stop here although
// boundary_impl treats it as a soft break; a comma does not count.
bool ends_with_strong_stop(std::string_view text) {
    auto last = last_char(text);
    if (!last) return false;
    switch (*last) {
        case ';':
        case '?':
        case '!':
        case U'。':
        case U'！':
        case U'；':
        case U'？': return true;
        case '.': return !reading_captions::abbreviation(text);
        default: return false;
    }
}

}  // namespace

ReadingCaptions::ReadingCaptions(Clock::time_point now)
    : changed_at_(now), session_(reading_captions::NEXT_SESSION.fetch_add(1)) {}

// The requested revision starts below the revision, so request() reports a new open caption once.
// The counter is never reset, so ids do not repeat within a session.
Caption ReadingCaptions::new_caption(std::string original) {
    ++counter_;
    Caption c;
    c.id = fmt::format("listen-{}-{}", session_, counter_);
    c.original = std::move(original);
    c.revision = 1;
    c.requested_revision = 0;
    return c;
}

// The reference points into the cache and its contents change on the next call with a different
// context. The initial state, no context and no terms, is already a valid cache entry.
const std::vector<std::string>& ReadingCaptions::terms_for(const std::optional<std::string>& context) {
    if (context != terms_context_) {
        terms_ = reading_captions::terms_of(context);
        terms_context_ = context;
    }
    return terms_;
}

std::vector<Caption> ReadingCaptions::update(std::string_view text_in, const std::optional<std::string>& context,
                                             Clock::time_point now) {
    if (finished_) return {};
    std::string storage;
    std::string_view text = ensure_valid(text_in, storage);
    // With nothing open, the hold timer starts at this preview and not at some earlier change.
    if (captions_.empty()) changed_at_ = now;
    std::vector<Caption> old = std::move(captions_);
    captions_.clear();
    const std::vector<std::string>& terms = terms_for(context);

    std::string_view rest = trim(text);
    std::vector<std::string> kept;
    if (old.size() >= 2) {
        // Open captions that the preview still begins with keep their cuts, so text already shown
        // does not jump. The last one is left out because it may still grow. A changed word, or a
        // new term across a cut, ends the reuse and everything from there is cut again.
        for (std::size_t k = 0; k + 1 < old.size(); ++k) {
            const std::string& orig = old[k].original;
            if (rest.size() < orig.size() || !rest.starts_with(orig)) break;
            if (reading_captions::crosses_term(rest, orig.size(), terms)) break;
            kept.push_back(orig);
            rest = trim_start(rest.substr(orig.size()));
        }
    }
    // The duration is truncated to whole seconds, so hold begins at 3 seconds: 2.9 counts as 2.
    // Only a growing number of captions restarts the timer; a longer text alone does not.
    const bool hold = std::chrono::duration_cast<std::chrono::seconds>(now - changed_at_).count() > 2;
    for (std::string& piece : reading_captions::split_with_terms(rest, terms, hold)) kept.push_back(std::move(piece));
    if (kept.size() > old.size()) changed_at_ = now;

    captions_.reserve(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        // Captions are matched by position. A changed text keeps its id and gets a higher
        // revision, which makes request() report it again; old captions beyond the new count are
        // dropped.
        if (k < old.size()) {
            Caption c = std::move(old[k]);
            if (c.original != kept[k]) {
                c.original = std::move(kept[k]);
                c.revision += 1;
            }
            captions_.push_back(std::move(c));
        } else {
            captions_.push_back(new_caption(std::move(kept[k])));
        }
    }
    return captions_;
}

std::vector<Caption> ReadingCaptions::commit(std::span<const std::string> finals,
                                             const std::optional<std::string>& context) {
    if (finished_) return {};
    const std::vector<std::string>& terms = terms_for(context);
    std::vector<Caption> result;
    for (const std::string& sentence_in : finals) {
        std::string storage;
        std::string_view rest = trim(ensure_valid(sentence_in, storage));
        const std::size_t before = result.size();

        // Takes whole open captions from the front while the sentence begins with them, keeping
        // their ids and revisions. The last open caption is left to the split below.
        while (captions_.size() >= 2) {
            const std::string& orig = captions_.front().original;
            if (!rest.starts_with(orig)) break;
            if (reading_captions::crosses_term(rest, orig.size(), terms)) break;
            // If only punctuation would remain, the caption is not taken here; otherwise a lone
            // "." could become a caption of its own.
            if (!has_wide_word(rest.substr(orig.size()))) break;
            rest = trim_start(rest.substr(orig.size()));
            result.push_back(std::move(captions_.front()));
            captions_.erase(captions_.begin());
        }
        for (std::string& piece : reading_captions::split_with_terms(rest, terms, false)) {
            // A piece that equals the front open caption reuses it; other text gets a new id.
            if (!captions_.empty() && captions_.front().original == piece) {
                result.push_back(std::move(captions_.front()));
                captions_.erase(captions_.begin());
            } else {
                result.push_back(new_caption(std::move(piece)));
            }
        }
        // Only captions from the same sentence are merged, hence the count since its start.
        if (result.size() - before >= 2) {
            Caption& prev = result[result.size() - 2];
            const Caption& last = result.back();
            UtteranceJoin join = append_join(prev.original, last.original);
            std::string merged = prev.original;
            if (join.separator) merged.push_back(' ');
            merged.append(last.original);
            // A short tail, at most 8 units or about four words, joins the caption before it if
            // the result stays within 52 units and neither part ends in a strong stop. The earlier
            // id survives with a higher revision, and the tail's id disappears.
            if (reading_captions::reading_units(last.original) <= 8 && reading_captions::reading_units(merged) <= 52 &&
                !ends_with_strong_stop(prev.original) && !ends_with_strong_stop(last.original)) {
                prev.original = std::move(merged);
                prev.revision += 1;
                prev.requested_revision = 0;
                result.pop_back();
            }
        }
    }
    // Pending holds copies, so the caller must return a caption with id, revision and text
    // unchanged for complete() to find it.
    pending_.insert(pending_.end(), result.begin(), result.end());
    return result;
}

bool ReadingCaptions::complete(const Caption& caption) {
    // After finish_and_take() the pending captions belong to its caller, so a late completion
    // reports false.
    if (finished_) return false;
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Caption& p) {
        return p.id == caption.id && p.revision == caption.revision && p.original == caption.original;
    });
    if (it == pending_.end()) return false;
    pending_.erase(it);
    return true;
}

// Marks each returned revision as handed out, so a second call without an update in between
// returns nothing.
std::vector<Caption> ReadingCaptions::request() {
    std::vector<Caption> out;
    for (Caption& c : captions_) {
        if (c.revision != c.requested_revision) {
            c.requested_revision = c.revision;
            out.push_back(c);
        }
    }
    return out;
}

// Setting the flag makes later update() and commit() calls return nothing. Committed captions come
// first because their text precedes the open ones, and a second call gives an empty list.
std::vector<Caption> ReadingCaptions::finish_and_take() {
    finished_ = true;
    std::vector<Caption> out = std::move(pending_);
    pending_.clear();
    out.insert(out.end(), std::make_move_iterator(captions_.begin()), std::make_move_iterator(captions_.end()));
    captions_.clear();
    return out;
}

}  // namespace parlanto::text
