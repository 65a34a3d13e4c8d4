#pragma once
// Stored transcript sessions read back for a meeting recap: each file's
// creation time and languages, and every segment block with its direction,
// send mode, speaker label, time and the two texts. Sessions are put in
// creation order and their segments numbered from 1 across the bundle; those
// ids are the only evidence references a recap may cite.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"
#include "transcript/storage.h"

namespace parlanto::recap {

inline constexpr std::size_t kSegmentTextChars = 800;
inline constexpr std::size_t kHeaderScanLines = 40;

struct ParsedTranscriptSegment {
    std::uint64_t id = 0;
    std::string session_file;
    std::uint32_t index = 0;
    std::string direction;  // "speak" or "listen"
    std::optional<std::string> mode;
    std::string speaker;
    std::optional<std::string> time;
    std::string original;
    std::string translated;
};

struct ParsedTranscriptSession {
    std::string file_name;
    std::string created_at;
    std::string source_lang;
    std::string target_lang;
    std::uint32_t segment_count = 0;  // the larger of the declared and the read count
    std::vector<ParsedTranscriptSegment> segments;
};

struct ParsedTranscriptBundle {
    std::vector<ParsedTranscriptSession> sessions;
    std::vector<ParsedTranscriptSegment> segments;
    std::uint64_t segment_count = 0;
};

// A segment heading: "**label** `time`".
struct SegmentHeading {
    std::string label;
    std::optional<std::string> time;
};

// One trimmed line as a heading, or nothing.
std::optional<SegmentHeading> parse_segment_heading(std::string_view line);

// One file of the transcript directory; every id is still 0.
Result<ParsedTranscriptSession> parse_transcript_session(const transcript::TranscriptConfig& config,
                                                         std::string_view file_name);
// The same, from the file's text (`file_name` as the caller gave it).
ParsedTranscriptSession parse_transcript_text(std::string_view file_name, std::string_view text);

// The named files in creation order, segments numbered across the bundle.
// The first failing file ends the call with its error text.
Result<ParsedTranscriptBundle> parse_transcript_sessions(const transcript::TranscriptConfig& config,
                                                         const std::vector<std::string>& file_names);

nlohmann::ordered_json to_json(const ParsedTranscriptSegment& segment);
nlohmann::ordered_json to_json(const ParsedTranscriptSession& session);
nlohmann::ordered_json to_json(const ParsedTranscriptBundle& bundle);

}  // namespace parlanto::recap
