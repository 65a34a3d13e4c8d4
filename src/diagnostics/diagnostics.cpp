/*
 * Supplies the file operations and the session marker format that the diagnostics store rests on.
 * Both write_atomic forms go through replace, which writes a temporary file and renames it, and
 * as_status, which words the failure; the form taking the store also raises its out-of-space flag.
 * The marker functions convert a SessionMarker to JSON text and back under the same six keys.
 */
#include "diagnostics/diagnostics.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "support/files.h"
#include "support/ids.h"
#include "support/json_strict.h"

namespace parlanto::diagnostics {

using support::errno_text;

std::string random_identifier(std::string_view prefix) { return support::random_identifier(prefix); }

namespace {

std::expected<void, support::ReplaceFailure> replace(const fs::path& path, std::string_view bytes) {
    fs::path tmp = path;
    // "events.ndjson" is written through "events.tmp" and "install-id" through "install-id.tmp".
    // Files in one directory whose names differ only in their extension would share a temporary
    // file, so new store files need distinct stems.
    tmp.replace_extension("tmp");
    // A stale or planted temporary file is replaced, never followed.
    return support::replace_atomically(path, tmp, bytes, 0666);
}

Status as_status(const std::expected<void, support::ReplaceFailure>& r, const fs::path& path) {
    if (r) return {};
    // Only a failed rename is worded "replace"; a failure at another step is reported as "write".
    const bool renaming = r.error().step == support::ReplaceFailure::Step::Rename;
    return err(fmt::format("{} {}: {}", renaming ? "replace" : "write", path.string(), errno_text(r.error().error)));
}

}  // namespace

void DiagnosticsInner::note_write_error(int error) {
    // The flag is only ever raised here, and the release store pairs with the acquire load in
    // DiagnosticsState::out_of_space.
    if (support::is_out_of_space(error)) out_of_space.store(true, std::memory_order_release);
}

Status write_atomic(const fs::path& path, std::string_view bytes) { return as_status(replace(path, bytes), path); }

Status write_atomic(DiagnosticsInner& store, const fs::path& path, std::string_view bytes) {
    auto r = replace(path, bytes);
    // Noted before as_status turns the result into text, because the error number is no longer
    // available to callers after that.
    if (!r) store.note_write_error(r.error().error);
    return as_status(r, path);
}

Status remove_file_if_exists(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return err(fmt::format("remove {}: {}", path.string(), errno_text(errno)));
    return {};
}

std::string session_marker_json(const SessionMarker& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["sessionId"] = m.session_id;
    j["startedAt"] = m.started_at;
    j["appVersion"] = m.app_version;
    j["os"] = m.os;
    j["architecture"] = m.architecture;
    j["pid"] = m.pid;
    // Invalid UTF-8 in a field is written as the replacement character; the default handler would
    // throw instead.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<SessionMarker> parse_session_marker(std::string_view text) {
    auto v = parlanto::json::parse_strict(text);
    if (!v) return err(v.error());
    parlanto::json::RecordReader r(*v, "SessionMarker",
                                   {"sessionId", "startedAt", "appVersion", "os", "architecture", "pid"},
                                   parlanto::json::Unknown::Ignore, true);
    SessionMarker m;
    r.required("sessionId", m.session_id, parlanto::json::as_string);
    r.required("startedAt", m.started_at, parlanto::json::as_string);
    r.required("appVersion", m.app_version, parlanto::json::as_string);
    r.required("os", m.os, parlanto::json::as_string);
    r.required("architecture", m.architecture, parlanto::json::as_string);
    r.required("pid", m.pid, parlanto::json::as_u32);
    // The results of the single reads are not looked at; finish decides whether the marker is
    // returned or an error.
    if (auto s = r.finish(); !s) return err(s.error());
    return m;
}

}  // namespace parlanto::diagnostics
