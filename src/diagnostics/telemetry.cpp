/*
 * Keeps the user's telemetry consent and the queue of telemetry events in the diagnostics store.
 * The functions that take the state hold the file lock for their whole body, so a consent change,
 * a batch read and an acknowledgement never interleave. The work on queue text is done by
 * functions that touch no file. A reader first takes a batch, which changes nothing, and later
 * acknowledges ids, which rewrites or deletes the queue file.
 */
#include "diagnostics/telemetry.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "diagnostics/event_log.h"
#include "support/lines.h"
#include "support/time_format.h"

namespace parlanto::diagnostics {

namespace {

using json = nlohmann::json;

// Any stat failure counts as absent, not just a missing file.
bool file_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Bad input yields a discarded value instead of an exception, so callers test is_discarded() and
// go on with the next line.
json parse_line(std::string_view line) {
    if (line.find('\0') != std::string_view::npos) return json(json::value_t::discarded);
    return json::parse(line.begin(), line.end(), nullptr, false);
}

}  // namespace

std::string consent_record_json(bool enabled, const std::string& updated_at) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["enabled"] = enabled;
    j["schemaVersion"] = 1;
    j["updatedAt"] = updated_at;
    return j.dump(2);
}

Status set_telemetry_enabled(const DiagnosticsState& state, bool enabled) {
    DiagnosticsInner& in = state.inner();
    FileLockGuard guard(in);
    // The record goes to disk first: if that fails, the flag and the queue keep their earlier
    // state.
    if (auto s =
            write_atomic(in, in.file(kConsentFile), consent_record_json(enabled, support::rfc3339_utc_millis_now()));
        !s)
        return s;
    in.telemetry_enabled.store(enabled, std::memory_order_seq_cst);
    if (!enabled) return remove_file_if_exists(in.file(kTelemetryFile));
    return {};
}

json telemetry_batch_from_text(std::string_view text, std::size_t limit) {
    // A limit of 0 gives 1, 10 stays 10, and 100 is cut to 25.
    std::size_t n = limit == 0 ? 1 : std::min(limit, kTelemetryBatchMax);
    json out = json::array();
    for (auto line : support::split_lines(text)) {
        if (out.size() >= n) break;
        json v = parse_line(line);
        if (v.is_discarded()) continue;
        out.push_back(std::move(v));
    }
    return out;
}

Result<json> read_telemetry_batch(const DiagnosticsState& state, std::size_t limit) {
    DiagnosticsInner& in = state.inner();
    FileLockGuard guard(in);
    if (!in.telemetry_enabled.load(std::memory_order_acquire)) return json::array();
    fs::path file = in.file(kTelemetryFile);
    if (!file_exists(file)) return json::array();
    auto text = read_ndjson_file(file);
    if (!text) return err(text.error());
    return telemetry_batch_from_text(*text, limit);
}

// The returned views point into `text`, which must outlive them.
std::vector<std::string_view> telemetry_lines_after_ack(std::string_view text,
                                                        const std::vector<std::string>& event_ids) {
    std::unordered_set<std::string_view> ids(event_ids.begin(), event_ids.end());
    std::vector<std::string_view> kept;
    for (auto line : support::split_lines(text)) {
        json v = parse_line(line);
        // Stricter than the batch reader: a line holding just 42 parses and can be handed out in a
        // batch, but has no string eventId to match and is dropped here.
        if (v.is_discarded() || !v.is_object()) continue;
        auto it = v.find("eventId");
        if (it == v.end() || !it->is_string()) continue;
        if (ids.contains(it->get_ref<const std::string&>())) continue;
        kept.push_back(line);
    }
    return kept;
}

Status ack_telemetry_events(const DiagnosticsState& state, const std::vector<std::string>& event_ids) {
    DiagnosticsInner& in = state.inner();
    FileLockGuard guard(in);
    fs::path file = in.file(kTelemetryFile);
    // With no ids the queue is left as it is, unreadable lines included.
    if (!file_exists(file) || event_ids.empty()) return {};
    auto text = read_ndjson_file(file);
    if (!text) return err(text.error());
    auto kept = telemetry_lines_after_ack(*text, event_ids);
    if (kept.empty()) return remove_file_if_exists(file);
    std::string out;
    for (auto line : kept) {
        out.append(line);
        out += '\n';
    }
    return write_atomic(in, file, out);
}

}  // namespace parlanto::diagnostics
