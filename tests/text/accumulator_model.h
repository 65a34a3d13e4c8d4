#pragma once
// Shared by the accumulator tests and its fuzz target: the preview computed
// the direct way (a full copy of the buffer), and the invariants every
// operation must keep.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "text/accumulator.h"
#include "text/unicode.h"

namespace parlanto::text::testing {

inline std::string direct_preview(const CrossUtteranceAccumulator& a, std::string_view interim,
                                  std::optional<double> secs) {
    std::string storage;
    interim = ensure_valid(interim, storage);
    auto index = CrossUtteranceAccumulator::reading_index(secs);
    const auto& pos = a.reading_position();
    if (index && pos && *index < *pos) return std::string(a.unemitted_text());
    std::string copy = a.buffer();
    UtteranceJoin join;
    if (index && pos && *index > *pos) {
        join = append_join(copy, interim);
    } else if (!a.last_final().empty() && interim.starts_with(a.last_final())) {
        if (a.utterance_start() <= copy.size()) copy.resize(a.utterance_start());
        join = a.utterance_join();
    } else {
        join = dedup_append_join(copy, interim);
    }
    if (join.separator) copy.push_back(' ');
    copy.append(interim.substr(std::min(join.skip_bytes, interim.size())));
    std::size_t e = std::min(a.emitted_bytes(), copy.size());
    e = floor_char_boundary(copy, e);
    return std::string(trim(std::string_view(copy).substr(e)));
}

// Empty when every invariant holds, else a description of the first broken one.
inline std::string check_invariants(const CrossUtteranceAccumulator& a) {
    if (a.emitted_bytes() > a.buffer().size()) return "emitted_bytes beyond the buffer";
    if (!is_char_boundary(a.buffer(), a.emitted_bytes())) return "emitted_bytes inside a character";
    if (!is_valid_utf8(a.buffer())) return "buffer is not UTF-8";
    if (!is_valid_utf8(a.last_final())) return "last_final is not UTF-8";
    if (a.late_flush_text() && a.late_flush_text()->empty()) return "armed with an empty late flush text";
    return {};
}

// Handed-out texts are trimmed and never empty.
inline bool well_formed_output(const std::optional<std::string>& s) {
    return !s || (!s->empty() && trim(*s).size() == s->size() && is_valid_utf8(*s));
}

}  // namespace parlanto::text::testing
