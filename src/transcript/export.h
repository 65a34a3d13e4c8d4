#pragma once
// Exports of conversation segments sent by the UI: selection by direction and
// content, the path checks, the header values every format shares, the five
// text formats (txt, md, json, srt, vtt) and the writing of the file. DOCX and
// PDF are built from the plain-text rendering (export_docx.h, export_pdf.h).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"
#include "support/time_format.h"
#include "transcript/labels.h"

namespace parlanto::transcript {

namespace fs = std::filesystem;

// One conversation segment as the UI shows it.
struct SegmentPair {
    std::string original;
    std::string translated;
    std::optional<std::string> direction;  // "listen" / "speak"; absent counts as "listen"
    std::optional<std::string> mode;
    std::optional<std::int64_t> timestamp;  // Unix milliseconds
};

// An object with "original", "translated" (required), "direction", "mode",
// "timestamp" (missing or null = absent; the timestamp an i64 integer), or
// the array of the five values; unknown keys are ignored. The error is the
// detail of the argument error.
Result<SegmentPair> parse_segment_pair(const nlohmann::json& v);

enum class TranscriptTextChoice { Both, Source, Translation };
enum class TranscriptDirectionChoice { All, Listen, Speak };

struct TranscriptExportOptions {
    TranscriptTextChoice content = TranscriptTextChoice::Both;
    TranscriptDirectionChoice direction = TranscriptDirectionChoice::All;
};

// {"content": "both"|"source"|"translation", "direction": "all"|"listen"|"speak"}:
// a missing key takes its default; null or any other value is an error.
Result<TranscriptExportOptions> parse_export_options(const nlohmann::json& v);

// What the export command receives besides the segments.
struct ExportRequest {
    std::string format;  // "txt", "md", "json", "srt", "vtt", "docx", "pdf"
    fs::path path;
    std::string header_lang;
    std::string source_lang;
    std::string target_lang;
    std::optional<std::string> meeting_source;  // absent = "manual_export"
};

// The values every format's header shows, computed once per export.
struct ExportHeader {
    const HeaderLabels* labels = nullptr;
    std::string header_lang;
    std::string created;  // local "%Y-%m-%dT%H:%M:%S+hh:mm"
    std::string source_lang, target_lang;
    std::string source_name, target_name;
    std::string meeting_source_id;
    std::string meeting_source_shown;
};

ExportHeader make_export_header(const ExportRequest& request, support::SystemTime now);

// "Parlanto manual export" and the other known ids; any other text unchanged.
std::string shown_meeting_source(std::string_view id);

// The segment time in local time with its offset; nothing without a
// timestamp or outside the years 1..9999. Milliseconds are floored.
std::optional<std::string> format_segment_timestamp(std::optional<std::int64_t> timestamp);

// Selection by direction and content. For "srt"/"vtt" every segment is kept
// (unselected ones emptied, they still time the cues); otherwise segments
// left without non-blank text are dropped.
std::vector<SegmentPair> select_segments(const std::vector<SegmentPair>& segments, std::string_view format,
                                         const TranscriptExportOptions& options);

// Renderings (UTF-8, "\n" line ends).
std::string export_segments_as_txt(const std::vector<SegmentPair>& segments, const ExportHeader& header);
std::string export_segments_as_md(const std::vector<SegmentPair>& segments, const ExportHeader& header);
std::string export_segments_as_json(const std::vector<SegmentPair>& segments, const ExportHeader& header);
std::string export_segments_as_srt(const std::vector<SegmentPair>& segments, const ExportHeader& header);
std::string export_segments_as_vtt(const std::vector<SegmentPair>& segments, const ExportHeader& header);

// The text lines of one cue: the heading, then the trimmed non-empty lines of
// the original and of the translation.
std::vector<std::string> subtitle_export_lines(const SegmentPair& segment, std::string_view header_lang);

// Cue start times over all segments, in milliseconds (saturating).
std::vector<std::int64_t> subtitle_start_times(const std::vector<SegmentPair>& segments);

// Checks the format and path, renders and writes. Errors:
// "不支持的导出格式: {}", "导出路径必须是 .{} 文件", "导出文件失败 {}: {}".
Status export_segments_to_path(const std::vector<SegmentPair>& selected, const ExportRequest& request,
                               support::SystemTime now);

// The command body: selection, then export_segments_to_path.
Status export_selected_segments_to_path(const std::vector<SegmentPair>& segments, const ExportRequest& request,
                                        const TranscriptExportOptions& options);
Status export_selected_segments_to_path(const std::vector<SegmentPair>& segments, const ExportRequest& request,
                                        const TranscriptExportOptions& options, support::SystemTime now);

}  // namespace parlanto::transcript
