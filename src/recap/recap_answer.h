#pragma once
// The language model's recap answer: read leniently from the answer text,
// then checked item by item against the transcript segments of the bundle.
// Only ids of segments that exist count as evidence, and evidence quotes are
// copied from the transcript, never from the answer. Every item gets a
// confidence and quality flags; the recap carries whole-recap counters.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/person_texts.h"
#include "recap/transcript_parse.h"
#include "support/result.h"
#include "transcript/library.h"

namespace parlanto::recap {

// ---- The answer as read ----

struct RawRecapItem {
    std::string source;
    std::string target;
    std::optional<std::string> owner;
    std::optional<std::string> due_date;
    std::optional<std::string> value;
    std::optional<std::string> term;
    std::vector<std::string> observed_variants;
    std::vector<std::uint64_t> evidence_segment_ids;
    std::optional<float> confidence;
    std::optional<bool> needs_confirmation;
    std::optional<std::uint64_t> term_drift_count;
};

struct RawMeetingRecap {
    std::vector<RawRecapItem> decisions;
    std::vector<RawRecapItem> action_items;
    std::vector<RawRecapItem> numbers;
    std::vector<RawRecapItem> dates;
    std::vector<RawRecapItem> commitments;
    std::vector<RawRecapItem> unconfirmed_terms;
};

// ---- The recap as returned ----

struct RecapEvidence {
    std::uint64_t segment_id = 0;
    std::string direction;
    std::optional<std::string> time;
    std::string original;
    std::string translated;
};

struct RecapQualityFlag {
    std::string kind;  // "evidence_sufficient", "no_locatable_evidence", "low_confidence",
                       // "needs_confirmation_scope", "term_drift"
    std::optional<std::uint64_t> count;
};

struct RecapItem {
    std::string id;  // "{category}-{position in the answer's list, from 1}"
    std::string category;
    std::string source;
    std::string target;
    std::optional<std::string> owner;
    std::optional<std::string> due_date;
    std::optional<std::string> value;
    std::optional<std::string> term;
    std::vector<std::string> observed_variants;
    std::vector<std::uint64_t> evidence_segment_ids;
    std::vector<RecapEvidence> evidence;
    float confidence = 0;
    std::vector<RecapQualityFlag> quality_flags;
};

struct MeetingRecapSections {
    std::vector<RecapItem> decisions;
    std::vector<RecapItem> action_items;
    std::vector<RecapItem> numbers;
    std::vector<RecapItem> dates;
    std::vector<RecapItem> commitments;
    std::vector<RecapItem> unconfirmed_terms;
};

struct MeetingRecapStats {
    std::uint64_t selected_session_count = 0;
    std::uint64_t evidence_segment_count = 0;
    std::uint64_t decision_count = 0;
    std::uint64_t action_item_count = 0;
    std::uint64_t number_count = 0;
    std::uint64_t date_count = 0;
    std::uint64_t commitment_count = 0;
    std::uint64_t unconfirmed_term_count = 0;
    std::uint64_t low_confidence_count = 0;
    std::uint64_t needs_confirmation_count = 0;
    std::uint64_t term_drift_count = 0;
};

struct MeetingRecap {
    std::vector<transcript::SessionMeta> source_sessions;
    std::vector<ParsedTranscriptSegment> evidence_segments;
    MeetingRecapSections sections;
    MeetingRecapStats stats;
};

inline const Error kNoJsonObject = commands::person_error("RECAP_NO_JSON");
inline constexpr std::size_t kItemTextChars = 800;

// ---- Reading ----

// Finds the JSON object in the answer (the whole trimmed text when it is
// braced, else from the first "{" to the last "}") and reads it.
// "LLM 未返回 JSON 对象" or "解析会后摘要 JSON 失败: {reader's message}".
Result<RawMeetingRecap> parse_llm_recap_json(std::string_view answer);

// Lenient conversions. A non-negative whole JSON number, or a string of
// decimal digits (trimmed, optional leading "+") that fits 64 bits.
std::optional<std::uint64_t> value_to_usize(const nlohmann::json& value);
// true/false, or a string that is (trimmed, lower-cased) "true", "yes", "1",
// "false", "no" or "0".
std::optional<bool> value_to_bool(const nlohmann::json& value);
// Null gives none; an array gives its members that convert; another value
// gives itself when it converts.
std::vector<std::uint64_t> deserialize_usize_vec(const nlohmann::json& value);
// A number, or a string read as a decimal floating-point number.
std::optional<float> deserialize_option_f32(const nlohmann::json& value);

// ---- Building ----

using SegmentIndex = std::unordered_map<std::uint64_t, const ParsedTranscriptSegment*>;

// Trimmed, cut to 800 characters, empty ones dropped, later case-insensitive
// repeats dropped; order kept.
std::vector<std::string> unique_non_empty(const std::vector<std::string>& variants);
// The ids of existing segments, first occurrence only, in the answer's order.
std::vector<std::uint64_t> valid_evidence_ids(const std::vector<std::uint64_t>& ids, const SegmentIndex& index);
// One item, or none when it has no usable text.
std::optional<RecapItem> build_item(const RawRecapItem& raw, std::string_view category, std::size_t number,
                                    const SegmentIndex& index);
// One section; a dropped item still uses up its number.
std::vector<RecapItem> build_items(const std::vector<RawRecapItem>& raw, std::string_view category,
                                   const SegmentIndex& index);
// Never fails.
MeetingRecap build_meeting_recap(const ParsedTranscriptBundle& bundle, const RawMeetingRecap& raw);

// ---- JSON, in declared field order ----

nlohmann::ordered_json to_json(const RecapEvidence& evidence);
nlohmann::ordered_json to_json(const RecapQualityFlag& flag);
nlohmann::ordered_json to_json(const RecapItem& item);
nlohmann::ordered_json to_json(const MeetingRecapSections& sections);
nlohmann::ordered_json to_json(const MeetingRecapStats& stats);
nlohmann::ordered_json to_json(const MeetingRecap& recap);

// The shortest decimal that reads back as the same 32-bit value (0.55, not
// 0.550000011920929); null for NaN and infinities.
nlohmann::ordered_json confidence_json(float confidence);

}  // namespace parlanto::recap
