#pragma once
// The local diagnostics store: its directory, the installation's diagnostic
// id, the session marker that reveals a run ending without a clean exit, and
// the shared handle every diagnostics operation works on.
//
// Directory (application data + "diagnostics"):
//   install-id, telemetry-consent.json, active-session.json,
//   pending-update-exit.json (deleted at start), events.ndjson,
//   telemetry.ndjson, pending-uploads/, and pending-fatal-signal, the small
//   record a fatal signal handler leaves for the next start.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/env.h"
#include "support/result.h"

namespace parlanto::diagnostics {

namespace fs = std::filesystem;

inline constexpr std::string_view kInstallIdFile = "install-id";
inline constexpr std::string_view kConsentFile = "telemetry-consent.json";
inline constexpr std::string_view kActiveSessionFile = "active-session.json";
inline constexpr std::string_view kPendingUpdateExitFile = "pending-update-exit.json";
inline constexpr std::string_view kEventsFile = "events.ndjson";
inline constexpr std::string_view kTelemetryFile = "telemetry.ndjson";
inline constexpr std::string_view kPendingUploadsDir = "pending-uploads";
inline constexpr std::string_view kFatalSignalFile = "pending-fatal-signal";

// Platform identity of this build.
#if defined(__linux__)
inline constexpr std::string_view kOs = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view kOs = "macos";
#else
inline constexpr std::string_view kOs = "other";
#endif
#if defined(__x86_64__)
inline constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArchitecture = "aarch64";
#else
inline constexpr std::string_view kArchitecture = "unknown";
#endif

struct DiagnosticsInner {
    fs::path diagnostics_dir;
    fs::path log_dir;
    std::string install_id;
    std::string session_id;
    std::string started_at;
    std::string app_version;
    std::string os;
    std::string architecture;
    std::uint32_t pid = 0;

    // Serialises event appends and every telemetry operation.
    std::mutex file_lock;
    // Prepared upload bundles of this run, by bundle id.
    std::mutex upload_bundles_lock;
    std::map<std::string, fs::path> upload_bundles;

    bool previous_session_abnormal = false;
    std::atomic<bool> clean_exit_recorded{false};
    std::atomic<bool> telemetry_enabled{false};
    // Set for the rest of the run once a write of the store failed for want
    // of space; the main window tells the person the disk is full.
    std::atomic<bool> out_of_space{false};

    // Notes the system error of a failed write of the store.
    void note_write_error(int error);

    // Events recorded by a thread that already held file_lock (a panic inside
    // an append); written by that thread before it releases the lock.
    std::mutex deferred_lock;
    std::vector<nlohmann::json> deferred;

    fs::path file(std::string_view name) const { return diagnostics_dir / name; }
};

// A cheap, copyable handle; every copy refers to the same store.
class DiagnosticsState {
public:
    explicit DiagnosticsState(std::shared_ptr<DiagnosticsInner> inner) : inner_(std::move(inner)) {}

    DiagnosticsInner& inner() const { return *inner_; }
    DiagnosticsInner* operator->() const { return inner_.get(); }
    const std::shared_ptr<DiagnosticsInner>& shared() const { return inner_; }

    bool previous_session_abnormal() const { return inner_->previous_session_abnormal; }
    bool out_of_space() const { return inner_->out_of_space.load(std::memory_order_acquire); }
    bool telemetry_enabled() const { return inner_->telemetry_enabled.load(std::memory_order_acquire); }

private:
    std::shared_ptr<DiagnosticsInner> inner_;
};

// Writes `bytes` to `path` through a temporary file named like `path` with
// its extension replaced by "tmp", then renames it over `path`; a failed
// write leaves no temporary file. Errors: "write {path}: {error}",
// "replace {path}: {error}".
Status write_atomic(const fs::path& path, std::string_view bytes);

// The same for a file of the store: a failure for want of space is noted.
Status write_atomic(DiagnosticsInner& store, const fs::path& path, std::string_view bytes);

// A missing file counts as success; else "remove {path}: {error}".
Status remove_file_if_exists(const fs::path& path);

// "{prefix}_{32 lower-case hex digits}".
std::string random_identifier(std::string_view prefix);

// The session marker as written (pretty-printed, declared key order).
struct SessionMarker {
    std::string session_id;
    std::string started_at;
    std::string app_version;
    std::string os;
    std::string architecture;
    std::uint32_t pid = 0;
};
std::string session_marker_json(const SessionMarker& marker);
Result<SessionMarker> parse_session_marker(std::string_view text);

}  // namespace parlanto::diagnostics
