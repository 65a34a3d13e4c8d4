// The recap answer reader and builder: any answer text reads or fails with
// one of the two texts; once read, building never fails and keeps only ids
// of the bundle, each once, with evidence copied from its segment.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "recap/recap_answer.h"

using namespace parlanto::recap;

namespace {

ParsedTranscriptBundle bundle() {
    ParsedTranscriptBundle b;
    for (std::uint64_t id = 1; id <= 12; ++id) {
        ParsedTranscriptSegment s;
        s.id = id;
        s.session_file = id <= 5 ? "a.md" : "b.md";
        s.index = static_cast<std::uint32_t>(id <= 5 ? id : id - 5);
        s.direction = id % 2 ? "listen" : "speak";
        s.original = "o" + std::to_string(id);
        s.translated = "t" + std::to_string(id);
        b.segments.push_back(s);
    }
    b.segment_count = b.segments.size();
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ParsedTranscriptBundle b = bundle();
    std::string_view answer(reinterpret_cast<const char*>(data), size);
    auto raw = parse_llm_recap_json(answer);
    if (!raw) {
        if (raw.error() != kNoJsonObject && !raw.error().starts_with("解析会后摘要 JSON 失败: ")) __builtin_trap();
        return 0;
    }
    MeetingRecap recap = build_meeting_recap(b, *raw);
    for (const auto* list : {&recap.sections.decisions, &recap.sections.action_items, &recap.sections.numbers,
                             &recap.sections.dates, &recap.sections.commitments, &recap.sections.unconfirmed_terms}) {
        for (const auto& item : *list) {
            // The two lists are parallel: entry k of one belongs to entry k of the other, so their
            // sizes must agree before the loop indexes both.
            if (item.evidence.size() != item.evidence_segment_ids.size()) __builtin_trap();
            for (std::size_t k = 0; k < item.evidence_segment_ids.size(); ++k) {
                const auto id = item.evidence_segment_ids[k];
                // Must come before the lookup below, which indexes the segments with id - 1: id 12
                // reads the last element, while 0 or 13 would read outside the vector.
                if (id < 1 || id > 12) __builtin_trap();
                for (std::size_t j = 0; j < k; ++j)
                    if (item.evidence_segment_ids[j] == id) __builtin_trap();
                if (item.evidence[k].segment_id != id || item.evidence[k].original != b.segments[id - 1].original)
                    __builtin_trap();
            }
            if (!(item.confidence >= 0.0f && item.confidence <= 1.0f) && item.evidence.empty()) __builtin_trap();
        }
    }
    // Expects the size of the bundle, not the number of segments cited, so the figure is 12 even
    // for an answer that yields no items.
    if (recap.stats.evidence_segment_count != 12) __builtin_trap();
    (void)to_json(recap).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    return 0;
}
