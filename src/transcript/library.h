#pragma once
// The transcript library: consent, listing, opening, deleting, and the
// auto-save status record (the switch itself lives with the realtime state).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"
#include "support/time_format.h"
#include "transcript/storage.h"

namespace parlanto::transcript {

// ---- Consent ("consent.json" in the application data directory) ----

// False while no consent file exists; "读取同意文件失败: {}" /
// "解析同意文件失败: {}" for an unreadable or malformed one.
Result<bool> check_consent(const fs::path& app_data_dir);
// Writes {"consent_given": true, "consent_at": local time, "version": 1},
// mode 0600, replacing any earlier file atomically.
Status give_consent(const fs::path& app_data_dir);
Status give_consent(const fs::path& app_data_dir, support::SystemTime now);

// ---- Listing ----

struct SessionMeta {
    std::string file_name;
    std::string created_at;  // from the metadata comment; may be empty
    std::string source_lang;
    std::string target_lang;
    std::uint32_t segment_count = 0;

    nlohmann::ordered_json to_json() const;  // keys in this order
};

// The summary of one session file's content: header values from its first
// 2000 bytes, segments as the larger of the headings counted in the whole
// text and the session-end count seen in the head.
SessionMeta summarize_session(std::string_view file_name, std::string_view content);

// Every ".md" entry of the transcript directory, newest first by
// "created_at" (entries without a readable time last, listing order kept
// among equals). A file that is not UTF-8 is listed from the time in its
// name, or left out. Fails only when the directory cannot be read.
Result<std::vector<SessionMeta>> list_sessions(const TranscriptConfig& config);

// ---- Deleting and opening ----

// "文件不存在: {name}", "删除文件失败 {path}: {error}", and the name errors
// of transcript_file_path.
Status delete_session(const TranscriptConfig& config, std::string_view file_name);
// Deletes every ".md" entry; answers the count, or the last error met.
Result<std::uint32_t> clear_all(const TranscriptConfig& config);

Status open_transcript_dir(const TranscriptConfig& config);
// Opens the file with the desktop's handler, or reveals it in its folder.
Status open_transcript_file(const TranscriptConfig& config, std::string_view file_name, bool reveal);

// ---- Auto-save ----

struct AutoSaveStatus {
    bool enabled = false;
    bool is_saving = false;
    std::optional<std::string> session_file;  // file name of the open session
    std::uint32_t segment_count = 0;

    nlohmann::ordered_json to_json() const;
};

}  // namespace parlanto::transcript
