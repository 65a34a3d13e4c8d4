/*
 * Joins recognised finals into one growing buffer and hands out its sentences, with a byte offset
 * marking how much has been emitted. Each feed first places the new text through a shared append
 * step, as a new utterance or a revision of the last one, then looks for one sentence after the
 * offset; further sentences take further emit calls. A flush hands out the remainder and remembers
 * the last final, so that a following append can drop its repetition. The preview makes its own
 * join on a suffix and leaves the state unchanged.
 */
#include "text/accumulator.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/console.h"
#include "text/reading_captions.h"
#include "text/unicode.h"

namespace parlanto::text {

namespace {

bool all_ascii_word(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_word(static_cast<unsigned char>(c)); });
}

bool is_sentence_end(char32_t cp) {
    return cp == '\n' || cp == '!' || cp == '.' || cp == '?' || cp == U'。' || cp == U'！' || cp == U'？';
}

void append_joined(std::string& buffer, const UtteranceJoin& join, std::string_view text) {
    if (join.separator) buffer.push_back(' ');
    buffer.append(text.substr(std::min(join.skip_bytes, text.size())));
}

// Lengths a (longest first) for which the first a bytes of `text` equal the
// last a bytes of `flushed`: the border chain of a Knuth-Morris-Pratt match of
// text's prefix against flushed's tail. Linear in the input.
template <class F>
std::optional<std::size_t> first_overlap(std::string_view text, std::string_view flushed, F&& accept) {
    // An overlap can't be longer than the shorter string, so only m bytes of each side matter.
    const std::size_t m = std::min(text.size(), flushed.size());
    if (m == 0) return std::nullopt;
    std::string_view pattern = text.substr(0, m);
    // pi[i] is the length of the longest proper prefix of pattern[0..i] that is also its suffix,
    // which is where a failed match resumes.
    std::vector<std::size_t> pi(m, 0);
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && pattern[i] != pattern[k]) k = pi[k - 1];
        if (pattern[i] == pattern[k]) ++k;
        pi[i] = k;
    }
    std::string_view tail = flushed.substr(flushed.size() - m);
    // After the scan q is the longest prefix of text that ends flushed. The shorter ones follow
    // through pi, so for "abab" against a tail of "abab" the lengths tried are 4 and then 2.
    std::size_t q = 0;
    for (char c : tail) {
        while (q > 0 && (q == m || pattern[q] != c)) q = pi[q - 1];
        if (q < m && pattern[q] == c) ++q;
    }
    for (std::size_t a = q; a > 0; a = pi[a - 1]) {
        if (accept(a)) return a;
    }
    return std::nullopt;
}

}  // namespace

// Tries the longest repeat first, up to 50 bytes, and falls back to an ordinary join when no
// length passes. With buffer "see the cat" and text "the cat sat" the overlap is the 7 bytes "the
// cat", and only " sat" is left to append.
UtteranceJoin dedup_append_join(std::string_view buffer, std::string_view text) {
    const std::size_t longest = std::min({buffer.size(), text.size(), std::size_t{50}});
    for (std::size_t n = longest; n >= 1; --n) {
        if (!is_char_boundary(text, n)) continue;
        std::string_view overlap = text.substr(0, n);
        // A single ASCII word character is too weak a sign of repetition.
        if (all_ascii_word(overlap) && n < 2) continue;
        if (!buffer.ends_with(overlap)) continue;
        // The overlap must start at a word start in the buffer: "concat" followed by "cat sat" is
        // no repeat, since "cat" there is the tail of a longer word.
        if (is_ascii_word(decode_at(text, 0).cp) && buffer.size() > n &&
            is_ascii_word(decode_before(buffer, buffer.size() - n).cp))
            continue;
        // It must also end at a word end in the new text: "the cat" followed by "category" would
        // otherwise lose "cat" and leave "egory".
        if (is_ascii_word(decode_before(overlap, n).cp) && text.size() > n && is_ascii_word(decode_at(text, n).cp))
            continue;
        console::out("[accumulator] dedup: overlap_len={}", n);
        // No separator is added, because the rest of the text brings its own spacing after the
        // overlap.
        return {n, false};
    }
    return {0, append_join(buffer, text).separator};
}

std::optional<std::size_t> late_flush_overlap_len(std::string_view text, std::string_view flushed) {
    if (text.empty()) return std::nullopt;
    return first_overlap(text, flushed, [&](std::size_t a) {
        if (!is_char_boundary(text, a)) return false;
        std::string_view overlap = text.substr(0, a);
        const std::size_t c = char_count(overlap);
        if (c >= 12) return true;  // accepted in every case
        const std::size_t w = word_count(overlap);
        if (!all_ascii_word(overlap)) return w >= 2;
        if (c < 4) return false;
        // The lengths offered are above zero, so flushed has a last character to dereference.
        const bool flushed_ends_in_word = is_ascii_word(*last_char(flushed));
        if (flushed_ends_in_word && a < text.size()) return is_ascii_word(decode_at(text, a).cp) || w >= 2;
        return w >= 2;
    });
}

std::string strip_late_flush_prefix(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return std::string(trim(text));
    std::string_view after = text.substr(prefix.size());
    std::string_view rest = trim_start(after);
    if (!prefix.empty() && is_ascii_word(*last_char(prefix)) && !after.empty() &&
        is_ascii_word(decode_at(after, 0).cp)) {
        std::size_t i = 0;
        while (i < rest.size() && is_ascii_word(static_cast<unsigned char>(rest[i]))) ++i;
        while (i < rest.size() && std::string_view("!,.:;?").find(rest[i]) != std::string_view::npos) ++i;
        rest = trim_start(rest.substr(i));
    }
    return std::string(trim(rest));
}

// A repeat of the whole flushed text is tested before the partial overlap, since a short one could
// fail the evidence rules of late_flush_overlap_len.
std::string strip_late_flush_prefix_or_overlap(std::string_view text, std::string_view flushed) {
    if (text.starts_with(flushed)) return strip_late_flush_prefix(text, flushed);
    if (auto a = late_flush_overlap_len(text, flushed)) return strip_late_flush_prefix(text, text.substr(0, *a));
    return std::string(trim(text));
}

std::optional<std::uint64_t> CrossUtteranceAccumulator::reading_index(std::optional<double> secs) {
    if (!secs || !std::isfinite(*secs) || *secs < 0.0) return std::nullopt;
    const double r = std::round(*secs * 16000.0);
    // 2^64 as a double; converting a value this large to uint64_t would be undefined, so it
    // saturates instead.
    if (r >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(r);
}

// Works in three stages: remove what a flush has already handed out, choose how the text relates
// to the buffer, then bring the emitted offset back into range. A false return leaves the buffer
// and last_final_ untouched, though late_flush_text_ may have been cleared.
bool CrossUtteranceAccumulator::append_final(std::string_view trimmed, bool later_position) {
    std::string_view text = trimmed;
    std::string stripped;
    // The late check applies only while the whole buffer has been emitted; with unemitted text
    // waiting, the remembered flush is dropped in the else branch.
    if (late_flush_text_ && !late_flush_text_->empty() && emitted_bytes_ >= buffer_.size()) {
        const std::string& flushed = *late_flush_text_;
        const bool overlaps = text.starts_with(flushed) || late_flush_overlap_len(text, flushed).has_value();
        if (overlaps) {
            stripped = strip_late_flush_prefix_or_overlap(text, flushed);
            // Nothing new is left. The remembered text stays armed here, so a second repeat is
            // suppressed as well.
            if (stripped.empty()) {
                console::out("[accumulator] suppress late final after timeout flush: prefix_len={}, text_len={}",
                             flushed.size(), text.size());
                return false;
            }
            console::out("[accumulator] strip late flush prefix: prefix_len={}, text_len={}, suffix_len={}",
                         flushed.size(), text.size(), stripped.size());
            late_flush_text_.reset();
            text = stripped;
        } else {
            late_flush_text_.reset();
        }
    } else {
        late_flush_text_.reset();
    }

    // Empty text must stop here: every string starts with an empty one, so an empty last_final_
    // would make the next final look like a revision.
    text = trim(text);
    if (text.empty()) return false;

    if (buffer_.empty()) {
        buffer_.assign(text);
        utterance_start_ = 0;
        utterance_join_ = {0, false};
    } else if (later_position) {
        // A later audio position means new speech, so the plain join is used and words that repeat
        // the buffer's end are kept.
        utterance_join_ = append_join(buffer_, text);
        console::out("[accumulator] new utterance, buffer_len={}, text_len={}, separator={}, skip_bytes={}",
                     buffer_.size(), text.size(), utterance_join_.separator, utterance_join_.skip_bytes);
        // Recorded before appending, so the utterance includes its separator and a revision can
        // cut the buffer back to exactly this point.
        utterance_start_ = buffer_.size();
        append_joined(buffer_, utterance_join_, text);
    } else if (text.starts_with(last_final_)) {
        // The same words again after everything was emitted count as a new utterance. While some
        // of them are still unemitted they count as a repeated result and take the branch below.
        if (text == last_final_ && emitted_bytes_ >= buffer_.size()) {
            utterance_start_ = buffer_.size();
            utterance_join_ = {0, true};
            utterance_join_.push_onto(buffer_, text);
        } else {
            // A longer version replaces the last utterance with the same join. With "hi. good"
            // starting its utterance at 3 and a new final "good day", the buffer is cut to "hi."
            // and becomes "hi. good day"; the emitted offset is kept, so text already handed out
            // is not repeated.
            if (utterance_start_ <= buffer_.size()) buffer_.resize(utterance_start_);
            append_joined(buffer_, utterance_join_, text);
        }
    } else {
        utterance_join_ = dedup_append_join(buffer_, text);
        console::out("[accumulator] new utterance, buffer_len={}, text_len={}, separator={}, skip_bytes={}",
                     buffer_.size(), text.size(), utterance_join_.separator, utterance_join_.skip_bytes);
        utterance_start_ = buffer_.size();
        append_joined(buffer_, utterance_join_, text);
    }
    last_final_.assign(text);
    // Keeps the offset inside the buffer and on a character boundary, as the scan for the next
    // sentence decodes from there.
    emitted_bytes_ = emitted_bytes_ >= buffer_.size() ? buffer_.size() : floor_char_boundary(buffer_, emitted_bytes_);
    return true;
}

// Hands out at most one sentence, from the emitted offset through the end character; deferred
// changes only the logging.
std::optional<std::string> CrossUtteranceAccumulator::emit_to_sentence_end(bool deferred) {
    std::size_t i = std::min(emitted_bytes_, buffer_.size());
    while (i < buffer_.size()) {
        Utf8Char d = decode_at(buffer_, i);
        if (is_sentence_end(d.cp)) {
            const std::size_t end = i + d.len;
            std::string sentence(trim(std::string_view(buffer_).substr(emitted_bytes_, end - emitted_bytes_)));
            // Moved before the empty check, so a stretch of pure white space is consumed although
            // nothing is returned. Text behind it waits for the next call.
            emitted_bytes_ = end;
            if (sentence.empty()) return std::nullopt;
            if (deferred)
                console::out("[accumulator] boundary found (deferred), sentence_len={}, emitted_bytes={}",
                             sentence.size(), emitted_bytes_);
            else
                console::out("[accumulator] boundary found, sentence_len={}, emitted_bytes={}", sentence.size(),
                             emitted_bytes_);
            return sentence;
        }
        i += d.len;
    }
    if (!deferred)
        console::out("[accumulator] no boundary yet, buffer_len={}, emitted_bytes={}", buffer_.size(), emitted_bytes_);
    return std::nullopt;
}

std::optional<std::string> CrossUtteranceAccumulator::feed(std::string_view final_in) {
    std::string storage;
    std::string_view t = trim(ensure_valid(final_in, storage));
    if (!append_final(t, false)) return std::nullopt;
    return emit_to_sentence_end(false);
}

std::optional<std::string> CrossUtteranceAccumulator::try_emit_next() { return emit_to_sentence_end(true); }

// The reading time decides how the final is taken: earlier than the last position is stale and
// dropped, equal is a revision or a duplicate, later is new speech. Without a time, or with the
// first one, the text itself decides in append_final.
std::optional<std::string> CrossUtteranceAccumulator::feed_reading_at(std::string_view final_in,
                                                                      const std::optional<std::string>& context,
                                                                      std::optional<double> reading_secs) {
    std::string storage;
    std::string_view t = trim(ensure_valid(final_in, storage));
    const std::optional<std::uint64_t> index = reading_index(reading_secs);
    bool later = false;
    if (index && reading_position_) {
        if (*index < *reading_position_) return std::nullopt;
        if (*index == *reading_position_) {
            if (t == last_final_) return std::nullopt;
        } else {
            reading_position_ = index;
            // Speech at a later position cannot be the late repeat of a flush, so the check is
            // disarmed before appending.
            late_flush_text_.reset();
            later = true;
        }
    } else if (index) {
        reading_position_ = index;
    }
    if (!append_final(t, later)) return std::nullopt;

    std::string_view unemitted = unemitted_text();
    if (auto n = reading_captions::confirmed_prefix(unemitted, context)) {
        std::string sentence(trim(unemitted.substr(0, *n)));
        // A prefix of white space alone is not consumed here, unlike in try_emit_reading, which
        // moves the offset first.
        if (!sentence.empty()) {
            emitted_bytes_ += *n;
            console::out("[accumulator] boundary found, sentence_len={}, emitted_bytes={}", sentence.size(),
                         emitted_bytes_);
            return sentence;
        }
    }
    console::out("[accumulator] no boundary yet, buffer_len={}, emitted_bytes={}", buffer_.size(), emitted_bytes_);
    return std::nullopt;
}

std::optional<std::string> CrossUtteranceAccumulator::try_emit_reading(const std::optional<std::string>& context) {
    std::string_view unemitted = unemitted_text();
    auto n = reading_captions::confirmed_prefix(unemitted, context);
    if (!n) return std::nullopt;
    std::string sentence(trim(unemitted.substr(0, *n)));
    emitted_bytes_ += *n;
    if (sentence.empty()) return std::nullopt;
    return sentence;
}

std::string CrossUtteranceAccumulator::preview_reading_at(std::string_view interim_in,
                                                          std::optional<double> reading_secs) const {
    std::string storage;
    std::string_view interim = ensure_valid(interim_in, storage);
    const std::optional<std::uint64_t> index = reading_index(reading_secs);
    // A stale interim changes nothing, so the view keeps showing the text still waiting.
    if (index && reading_position_ && *index < *reading_position_) return std::string(unemitted_text());

    // The copy of the buffer is never built: only its part after
    // emitted_bytes can reach the result.
    std::size_t base_len = buffer_.size();
    std::string suffix;
    if (index && reading_position_ && *index > *reading_position_) {
        UtteranceJoin join = append_join(buffer_, interim);
        append_joined(suffix, join, interim);
    } else if (!last_final_.empty() && interim.starts_with(last_final_)) {
        // The interim extends the last final, so that utterance is left out of the base and
        // rebuilt in the suffix with its original join.
        if (utterance_start_ <= base_len) base_len = utterance_start_;
        append_joined(suffix, utterance_join_, interim);
    } else {
        UtteranceJoin join = dedup_append_join(buffer_, interim);
        append_joined(suffix, join, interim);
    }

    std::string_view base = std::string_view(buffer_).substr(0, base_len);
    std::string out;
    if (emitted_bytes_ < base_len) {
        std::size_t start = floor_char_boundary(base, emitted_bytes_);
        std::string_view head = trim_start(base.substr(start));
        out.reserve(head.size() + suffix.size());
        out.append(head);
        // With no waiting text in front, the suffix may begin with a separator space that has to
        // go.
        if (head.empty()) return std::string(trim(suffix));
        out.append(suffix);
    } else {
        // Part of the rebuilt utterance was already emitted: with a base of 10 bytes and an offset
        // of 14, the first 4 bytes of the suffix are skipped.
        std::size_t k = emitted_bytes_ - base_len;
        if (k >= suffix.size()) return std::string();
        k = floor_char_boundary(suffix, k);
        return std::string(trim(std::string_view(suffix).substr(k)));
    }
    return std::string(trim_end(out));
}

std::optional<std::string> CrossUtteranceAccumulator::flush() {
    std::string rest(trim(unemitted_text()));
    if (rest.empty()) return std::nullopt;
    // Marking the whole buffer as emitted is also what lets append_final run its late check.
    emitted_bytes_ = buffer_.size();
    // The last final is remembered, not the returned rest, because a late result repeats that
    // utterance from its start, including sentences emitted before the flush.
    std::string_view last = trim(last_final_);
    if (last.empty())
        late_flush_text_.reset();
    else
        late_flush_text_ = std::string(last);
    console::out("[accumulator] flush: remaining_len={}", rest.size());
    return rest;
}

std::string_view CrossUtteranceAccumulator::unemitted_text() const {
    // substr throws when its start lies beyond the end, hence the clamp.
    return std::string_view(buffer_).substr(std::min(emitted_bytes_, buffer_.size()));
}

}  // namespace parlanto::text
