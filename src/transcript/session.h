#pragma once
// The auto-save transcript session file: one Markdown file per live session
// in the transcript directory, only ever appended to.
//
// File layout (every piece is written with one write call, lines end with a
// single "\n", never "\r"):
//
//   # {title}
//   <!-- metadata: created={2025-03-01T09:30:00+01:00} source={code} target={code} -->
//   <!-- privacy: {notice} -->
//
//   ---
//
//   **{heading}** `{HH:MM:SS}`          one block per segment
//
//   > {original, every line after "> "}
//   {translation lines}
//
//   <!-- {Language changed}: {old→new, ...} @ {HH:MM:SS} -->
//
//   ---                                  footer, when the session closed
//
//   *{Segments}: {n} · {Duration}: {d}*
//
//   <!-- session_end: segments={n} duration={d} -->
//
// Labels and headings come from labels.h in the session's header language.
// Language codes are written as given when empty or made of 1..35 of
// [A-Za-z0-9_-]; any other source is written "auto", any other target
// "unknown" (so the metadata line always splits into three tokens).
//
// Texts are trimmed (Unicode white space) and "\r\n" or a lone "\r" become
// "\n". Every line of the original carries "> ". A translation line that a
// reader would take for structure (first non-blank characters ">", "**",
// "<!--", or "---" once trimmed; or an already escaped form of these) gets a
// backslash before its first non-blank character; `unescape_text_line`
// undoes it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/time_format.h"

namespace parlanto::transcript {

namespace fs = std::filesystem;

// The largest session file the readers take (the listing, recap parsing):
// session files are text of a few megabytes at most, and anything far larger
// is listed from its name only.
inline constexpr std::size_t kMaxSessionFileBytes = 256u << 20;

// One open session file. Dropping the record never touches the file.
struct TranscriptSession {
    fs::path path;            // full path of the file
    std::string source_lang;  // as written (cleaned); replaced by update_lang
    std::string target_lang;
    std::string header_lang;  // label language, fixed for the session
    support::SystemTime created_at;
    std::uint32_t segment_count = 0;  // blocks written successfully
};

// Creates "session-YYYYmmddHHMMSS.md" (then "-1", "-2", ... before ".md")
// exclusively with mode 0600 in `dir` (ensured 0700 first) and writes the
// header. Errors: the directory errors of ensure_dir, "字幕文件名冲突过多",
// "创建字幕文件失败 {path}: {system error}" (a file whose header could not be
// written is deleted again).
Result<TranscriptSession> create_session(const fs::path& dir, std::string_view source_lang,
                                         std::string_view target_lang, std::string_view header_lang);
Result<TranscriptSession> create_session(const fs::path& dir, std::string_view source_lang,
                                         std::string_view target_lang, std::string_view header_lang,
                                         support::SystemTime now);

// Appends one segment block; `direction` "speak" is the user's side, anything
// else the other person's; the mode shows only for "speak". On success
// segment_count grows by one. Errors: "打开字幕文件追加失败: {}",
// "写入字幕文件失败: {}". A write that fails part-way (a full disk) is taken
// back, here as for the language comment and the footer: the file holds
// whole pieces only.
Status append_directional_segment_with_mode(TranscriptSession& session, std::string_view direction,
                                            std::optional<std::string_view> mode, std::string_view original,
                                            std::string_view translated);
Status append_directional_segment_with_mode(TranscriptSession& session, std::string_view direction,
                                            std::optional<std::string_view> mode, std::string_view original,
                                            std::string_view translated, support::SystemTime now);

// Records a language change (nothing when both cleaned codes are unchanged).
// The session takes the new codes before the write. Errors:
// "打开字幕文件追加语言变更失败: {}", "写入语言变更失败: {}".
Status update_lang(TranscriptSession& session, std::string_view source_lang, std::string_view target_lang);
Status update_lang(TranscriptSession& session, std::string_view source_lang, std::string_view target_lang,
                   support::SystemTime now);

// Writes the footer. Errors: "打开字幕文件写入尾部失败: {}", "写入尾部失败: {}".
Status close_session(const TranscriptSession& session);
Status close_session(const TranscriptSession& session, support::SystemTime now);

// "45s", "1m0s", "62m5s" (minutes without hours); negative gives "0s".
std::string format_duration(std::int64_t seconds);

// The code as given when empty or 1..35 of [A-Za-z0-9_-], else `fallback`
// ("auto" for a source, "unknown" for a target).
std::string clean_language_code(std::string_view code, std::string_view fallback);

// A text line with any escape backslash of the writer removed.
std::string unescape_text_line(std::string_view line);

}  // namespace parlanto::transcript
