#pragma once
// Diagnostics bundles: a ZIP a user can hand to support, holding the
// manifest, the tail of the event log, a fixed privacy note and filtered,
// sanitised excerpts of the newest application log files.
//
// Entries, in order: "manifest.json", "events.ndjson" (when the event log
// exists), "logs/README.txt", then one "logs/{name}" per selected log file
// with kept lines, newest first. Every entry is Deflate level 6, mode 0600,
// dated 1980-01-01 00:00:00, no encryption; nothing else is in the archive.
//
// A bundle is assembled in memory and then written to a temporary file
// beside the target, which replaces the target by a rename: a failed write
// never leaves a partial bundle behind.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/diagnostics.h"
#include "support/result.h"

namespace parlanto::diagnostics {

// Largest part of any one file taken into a bundle, from its end.
inline constexpr std::size_t kBundleTailBytes = 524288;
inline constexpr std::size_t kBundleMaxLogFiles = 3;

inline constexpr std::string_view kBundleReadme =
    "Logs in this bundle are filtered to operational client/audio lifecycle lines and sanitized before "
    "export. Parlanto does not include raw audio, transcript text, translations, meeting recaps, context "
    "packs, account identifiers, or credentials.\n";

// What the web UI sends to the service when it asks for an upload target.
struct DiagnosticUploadBundle {
    std::string bundleId;
    std::string bundleSha256;
    std::uint64_t bundleSizeBytes = 0;
    std::string occurrenceId;
    std::string appVersion;
    std::string os;
    std::string architecture;

    // The keys in declared order.
    nlohmann::ordered_json to_json() const;
};

// The common writer. Errors: "diagnostic bundle path has no parent directory",
// "create diagnostic bundle directory: {}", "create diagnostic bundle: {}",
// "start diagnostic bundle entry {}: {}", "write diagnostic bundle entry {}: {}",
// "finish diagnostic bundle: {}", or the error text of a failed read.
Status write_bundle(const DiagnosticsState& state, const std::filesystem::path& path, bool local_only,
                    bool upload_authorized);

// Body of export_diagnostic_bundle: an absolute path ending in ".zip" (any
// letter case), valid UTF-8 without NUL; else
// "diagnostic bundle must be exported to a .zip file". Replaces an existing file.
Status export_bundle(const DiagnosticsState& state, std::string_view path);

// Body of prepare_diagnostic_upload_bundle: writes
// "{diagnostics_dir}/pending-uploads/{bundleId}.zip" and registers it.
Result<DiagnosticUploadBundle> prepare_upload_bundle(const DiagnosticsState& state);

// Body of delete_diagnostic_upload_bundle. Errors:
// "diagnostic upload bundle was not found", "remove {path}: {error}".
Status delete_upload_bundle(const DiagnosticsState& state, std::string_view bundle_id);

// The path registered for a bundle id of this run.
std::optional<std::filesystem::path> upload_bundle_path(const DiagnosticsState& state, std::string_view bundle_id);

// The last at most kBundleTailBytes of a file, starting at a line start (the
// partial first line of a cut file is dropped). Errors are the operating
// system's text unchanged.
Result<std::string> read_tail(const std::filesystem::path& path);

// Up to three regular files (symlinks to regular files count, with the link's
// own time) of the log directory, newest modification first, ties in listing
// order. A directory that cannot be examined gives an empty list.
Result<std::vector<std::filesystem::path>> recent_log_files(const std::filesystem::path& log_dir);

// A log file name made safe for an entry name: ASCII letters, digits, '-',
// '.' and '_' stay; every other character (not byte) becomes '_'. A name that
// is not valid UTF-8 gives "parlanto.log".
std::string sanitize_file_name(std::string_view name);

// One log line: the sanitised text when the line carries a support tag and
// mentions no user content or credential, else nothing.
std::optional<std::string> filter_log_line(std::string_view line);

// The kept lines of a log file's bytes, each followed by a line feed.
std::string filter_log_text(std::string_view bytes);

// The manifest as written into the bundle (pretty-printed, sorted keys, no
// final line break).
std::string bundle_manifest_json(const DiagnosticsState& state, std::string_view created_at, bool local_only,
                                 bool upload_authorized);

}  // namespace parlanto::diagnostics
