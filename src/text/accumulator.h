#pragma once
// Sentence accumulation across recognised utterances. Finals of one
// direction are joined into one running text; complete sentences are handed
// out from it exactly once. After a timeout flush, a late final that repeats
// the flushed text is stripped or suppressed.
//
// A plain value owned by one task; it never fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/utterance_join.h"

namespace parlanto::text {

// The join of an utterance that may repeat the end of the buffer: its
// repeated leading bytes are skipped.
UtteranceJoin dedup_append_join(std::string_view buffer, std::string_view text);
std::optional<std::size_t> late_flush_overlap_len(std::string_view text, std::string_view flushed);
std::string strip_late_flush_prefix(std::string_view text, std::string_view prefix);
std::string strip_late_flush_prefix_or_overlap(std::string_view text, std::string_view flushed);

class CrossUtteranceAccumulator {
public:
    // Speak direction: sentences end at sentence punctuation.
    std::optional<std::string> feed(std::string_view final_text);
    std::optional<std::string> try_emit_next();

    // Listen direction: finals placed on the audio time line; boundaries by
    // the reading-caption cut rule.
    std::optional<std::string> feed_reading_at(std::string_view final_text, const std::optional<std::string>& context,
                                               std::optional<double> reading_secs);
    std::optional<std::string> try_emit_reading(const std::optional<std::string>& context);
    // What the caption view would read if the interim were final. Costs the
    // unemitted text plus the interim, whatever the session's length.
    std::string preview_reading_at(std::string_view interim, std::optional<double> reading_secs) const;

    // All remaining text; arms the late-final check.
    std::optional<std::string> flush();
    std::string_view unemitted_text() const;

    void reset() { *this = CrossUtteranceAccumulator(); }

    const std::optional<std::uint64_t>& reading_position() const { return reading_position_; }
    const std::string& buffer() const { return buffer_; }
    const std::string& last_final() const { return last_final_; }
    const std::optional<std::string>& late_flush_text() const { return late_flush_text_; }
    const UtteranceJoin& utterance_join() const { return utterance_join_; }
    std::size_t emitted_bytes() const { return emitted_bytes_; }
    std::size_t utterance_start() const { return utterance_start_; }

    // Sample index (16 kHz) of a reading time; absent when not finite or negative.
    static std::optional<std::uint64_t> reading_index(std::optional<double> secs);

private:
    // Shared appending; false when nothing was appended.
    bool append_final(std::string_view trimmed, bool later_position);
    std::optional<std::string> emit_to_sentence_end(bool deferred);

    std::optional<std::uint64_t> reading_position_;
    std::string buffer_;
    std::string last_final_;
    std::optional<std::string> late_flush_text_;
    UtteranceJoin utterance_join_;
    std::size_t emitted_bytes_ = 0;
    std::size_t utterance_start_ = 0;
};

}  // namespace parlanto::text
