#pragma once
// The transcript directory: its settings, its preparation at start-up, the
// retention preference and the removal of expired session files.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace parlanto::transcript {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kDefaultRetentionDays = 30;

// Shared, read-only after start-up: the "transcripts" folder of the
// application data directory and the retention used while no preference has
// been stored.
struct TranscriptConfig {
    fs::path dir;
    std::uint32_t default_retention_days = kDefaultRetentionDays;
};

TranscriptConfig make_config(const fs::path& app_data_dir);

// Creates the directory and its missing parents, then sets it to 0700 (every
// call, whether or not it existed).
Status ensure_dir(const fs::path& dir);

// Ensures the parent of the transcript directory, the directory itself and the
// application data directory. Fails with "无法确定父目录" when the directory
// has no parent.
Status init_storage_dir(const TranscriptConfig& config, const fs::path& app_data_dir);

// The creation moment encoded in a session file name
// ("session-YYYYmmddHHMMSS.md", optionally "-<digits>" before ".md"), read as
// local time. An ambiguous local time gives the earlier moment; a local time
// that does not exist, or any other name, gives nothing.
std::optional<std::chrono::system_clock::time_point> parse_timestamp_from_filename(std::string_view name);

// A file name from outside, checked to be one plain Markdown file name, joined
// to the transcript directory. "字幕文件名无效" / "只允许操作 Markdown 字幕文件".
Result<fs::path> transcript_file_path(const TranscriptConfig& config, std::string_view name);

// The stored retention ("preferences.json"), or the default while none is.
Result<std::uint32_t> get_retention_days(const TranscriptConfig& config);
// Accepts 0, 30, 60 or 90 and replaces "preferences.json" atomically.
Status set_retention_days(const TranscriptConfig& config, std::uint32_t days);

// Deletes the session files whose name stamp is older than the retention
// period (0 days keeps everything). Answers the number removed.
Result<std::uint32_t> cleanup_old_files(const TranscriptConfig& config,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace parlanto::transcript
