#pragma once
// The diagnostic event log "events.ndjson": one sanitised JSON record per
// line, capped in size and lines, copied (without the install id and the
// message) to the telemetry queue while telemetry is enabled.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/diagnostics.h"
#include "support/result.h"

namespace parlanto::diagnostics {

inline constexpr std::size_t kEventsMaxBytes = 524288;
inline constexpr std::size_t kEventsMaxLines = 400;
inline constexpr std::size_t kTelemetryMaxBytes = 262144;
inline constexpr std::size_t kTelemetryMaxLines = 200;

// What native callers record.
struct DiagnosticEvent {
    std::string event_type;
    std::string severity;
    std::optional<std::string> feature;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<nlohmann::json> metadata;
};

// The web UI's event ("event" argument of record_client_diagnostic_event).
struct ClientDiagnosticEventInput {
    std::string event_type;
    std::optional<std::string> severity;
    std::optional<std::string> feature;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<std::string> fingerprint;
    std::optional<nlohmann::json> metadata;
};

// Reads the record from its JSON form: an object with camel-case keys
// (unknown keys ignored) or an array of exactly seven values in key order.
// Errors: "missing field `eventType`", "invalid type: ..., expected ...".
// Duplicate keys are refused by the strict JSON reader that parsed the call.
Result<ClientDiagnosticEventInput> parse_client_diagnostic_event_input(const nlohmann::json& value);

// The event types the web UI may record.
bool is_client_event_type(std::string_view event_type);

// Records a native event for the given session.
Status append_event_for_session(const DiagnosticsState& state, const DiagnosticEvent& event,
                                std::string_view session_id);

// Records an event of the web UI for the current session.
Status record_frontend(const DiagnosticsState& state, const ClientDiagnosticEventInput& input);

// Gives the record an event id and writes it (and its telemetry copy).
Status append_value(const DiagnosticsState& state, nlohmann::json value);

// The telemetry copy of a local record: every key but "installId" and
// "message". Nothing when the record is not an object or nothing is left.
std::optional<nlohmann::json> telemetry_event_from_local(const nlohmann::json& record);

// Keeps the newest lines within the caps and drops unreadable lines (not
// UTF-8, NUL bytes, torn or otherwise not JSON). Errors: the read error text,
// or those of write_atomic.
Status compact_ndjson_file(const fs::path& path, std::size_t max_bytes, std::size_t max_lines);

// The same on text in memory: the new content, or nothing when the text is
// within the caps and every line is readable.
std::optional<std::string> compact_ndjson_text(std::string_view text, std::size_t max_bytes, std::size_t max_lines);

// A line that can be kept in an NDJSON file of ours.
bool is_readable_ndjson_line(std::string_view line);

// Reads a whole NDJSON file; files beyond a sane size are read from their
// tail, starting at a line. Errors: the system's error text.
Result<std::string> read_ndjson_file(const fs::path& path);

// Serialises a record as one compact line (invalid UTF-8 becomes U+FFFD).
std::string compact_line(const nlohmann::json& value);

// Whether the calling thread holds this store's file_lock.
bool holds_file_lock(const DiagnosticsInner& inner);

// Holds file_lock and writes events deferred by the holding thread before
// releasing it.
class FileLockGuard {
public:
    explicit FileLockGuard(DiagnosticsInner& inner);
    ~FileLockGuard();
    FileLockGuard(const FileLockGuard&) = delete;
    FileLockGuard& operator=(const FileLockGuard&) = delete;

private:
    DiagnosticsInner& inner_;
    const DiagnosticsInner* previous_;
};

}  // namespace parlanto::diagnostics
