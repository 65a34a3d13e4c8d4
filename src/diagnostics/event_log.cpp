/*
 * Builds diagnostic records, sanitises their free text and appends them as one JSON line each to
 * the event log, with a reduced copy for the telemetry file while telemetry is enabled. Records
 * from the web UI and from the program itself meet in append_value, which takes file_lock through
 * FileLockGuard and runs append_locked. Each append is followed by a compaction that drops
 * unreadable lines and, when a limit is passed, the oldest ones. A record made on a thread that
 * already holds the lock is queued and written when the guard is released.
 */
#include "diagnostics/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "diagnostics/sanitize.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/json_strict.h"
#include "support/lines.h"
#include "support/time_format.h"

namespace parlanto::diagnostics {

namespace {

using json = nlohmann::json;

// Files larger than this (only ever after outside damage) are read from their tail.
constexpr std::size_t kNdjsonReadLimit = 64u << 20;

// The web UI may record only these types; record_frontend refuses others before building a record.
constexpr std::array<std::string_view, 5> kClientEventTypes = {"runtime_error", "audio_route_failure",
                                                               "virtual_mic_failure", "webview_unhandled_error",
                                                               "remote_pipeline_failure"};

// The list of what may enter the telemetry file. installId and message are not in it, so those two
// stay in the local event log; a new record field stays local too until its key is added here.
constexpr std::array<std::string_view, 13> kTelemetryKeys = {
    "schemaVersion", "eventId",  "eventType", "occurredAt", "sessionId",   "appVersion", "os",
    "architecture",  "severity", "feature",   "code",       "fingerprint", "metadata"};

// The store whose file_lock this thread holds, or null. Being thread-local, it can be read without
// a lock to tell a nested append from an ordinary wait.
thread_local const DiagnosticsInner* t_file_lock_holder = nullptr;

using support::errno_text;

// Appends one line. A file left without a final line feed (a write cut short
// by a crash) gets one first, so the torn line stays on its own and the new
// record stays readable. Errors: the system's error text; a failure for want
// of space is noted in the store.
Status append_line(DiagnosticsInner& store, const fs::path& path, std::string_view line) {
    // O_RDWR rather than write-only because the last byte is read back below; O_NOFOLLOW makes the
    // open fail when the path itself is a symbolic link.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Saved at once, since later calls may change errno.
        const int e = errno;
        store.note_write_error(e);
        return err(errno_text(e));
    }
    struct stat st {};
    std::string buf;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        char last = '\n';
        // With a file ending in {"a":1 and a new record {"b":2}, the buffer starts with a line
        // feed, so the torn text and the record land on separate lines. A failed fstat or pread
        // just leaves the extra line feed out.
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') buf += '\n';
    }
    buf.append(line);
    int e = support::write_all(fd, buf);
    // A close error counts only when the write succeeded, so the first failure is the one
    // reported.
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e == 0) return {};
    store.note_write_error(e);
    return err(errno_text(e));
}

// Passes the text on unsanitised, unlike sanitized_or_null; use it for values the program itself
// supplies.
json opt_string(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Text that sanitising leaves empty becomes null, the same as a missing value.
json sanitized_or_null(const std::optional<std::string>& v) {
    if (!v) return nullptr;
    std::string s = sanitize_text(*v);
    if (s.empty()) return nullptr;
    return s;
}

// Fields common to every record. The eventId is missing on purpose: append_locked assigns it.
json base_record(const DiagnosticsInner& in, std::string_view event_type, std::string_view session_id) {
    json obj = json::object();
    obj["schemaVersion"] = 1;
    obj["eventType"] = std::string(event_type);
    obj["occurredAt"] = support::rfc3339_utc_millis_now();
    obj["installId"] = in.install_id;
    obj["sessionId"] = std::string(session_id);
    obj["appVersion"] = in.app_version;
    obj["os"] = in.os;
    obj["architecture"] = in.architecture;
    return obj;
}

Status compact_file(DiagnosticsInner* store, const fs::path& path, std::size_t max_bytes, std::size_t max_lines);

// The line must already end in a line feed. An error may also come from the compaction, when the
// line is already in the file, so a failure does not prove that the record is absent.
Status append_and_compact(DiagnosticsInner& store, const fs::path& path, const std::string& line, std::string_view what,
                          std::size_t max_bytes, std::size_t max_lines) {
    if (auto s = append_line(store, path, line); !s) return err(fmt::format("{}: {}", what, s.error()));
    return compact_file(&store, path, max_bytes, max_lines);
}

// The body of append_value; the caller holds file_lock.
Status append_locked(DiagnosticsInner& in, json value) {
    // Replaces any eventId already present. The telemetry copy is made from the same value and so
    // carries the same id.
    if (value.is_object()) value["eventId"] = random_identifier("event");
    std::string line = compact_line(value);
    line += '\n';
    if (auto s = append_and_compact(in, in.file(kEventsFile), line, "append diagnostic event", kEventsMaxBytes,
                                    kEventsMaxLines);
        !s)
        return s;
    // Reached only after the event log took the record, so an error there also leaves the
    // telemetry file untouched.
    if (in.telemetry_enabled.load(std::memory_order_acquire) && value.is_object()) {
        if (auto copy = telemetry_event_from_local(value)) {
            std::string tline = compact_line(*copy);
            tline += '\n';
            if (auto s = append_and_compact(in, in.file(kTelemetryFile), tline, "append client telemetry event",
                                            kTelemetryMaxBytes, kTelemetryMaxLines);
                !s)
                return s;
        }
    }
    return {};
}

}  // namespace

bool holds_file_lock(const DiagnosticsInner& inner) { return t_file_lock_holder == &inner; }

// The earlier holder is remembered and restored at the end, so a guard on one store inside a guard
// on another leaves the marker right. A second guard on the same store would deadlock;
// append_value checks for that first.
FileLockGuard::FileLockGuard(DiagnosticsInner& inner) : inner_(inner), previous_(t_file_lock_holder) {
    inner_.file_lock.lock();
    t_file_lock_holder = &inner_;
}

FileLockGuard::~FileLockGuard() {
    // Events deferred while this thread held the lock (bounded: a failure
    // while writing them must not loop forever).
    for (int round = 0; round < 4; ++round) {
        std::vector<json> pending;
        {
            // The queue is swapped out and its lock released before writing, because an append may
            // queue another record on this thread and would then block on deferred_lock. Such
            // records are taken in the next round; what is left after four rounds waits for the
            // next guard.
            std::lock_guard<std::mutex> g(inner_.deferred_lock);
            pending.swap(inner_.deferred);
        }
        if (pending.empty()) break;
        for (auto& v : pending) {
            // An exception leaving a destructor would end the program, so a record that fails here
            // is dropped without a report.
            try {
                (void)append_locked(inner_, std::move(v));
            } catch (...) {}
        }
    }
    t_file_lock_holder = previous_;
    inner_.file_lock.unlock();
}

bool is_client_event_type(std::string_view event_type) {
    for (auto t : kClientEventTypes)
        if (t == event_type) return true;
    return false;
}

Result<ClientDiagnosticEventInput> parse_client_diagnostic_event_input(const json& value) {
    static const std::vector<std::string> kFields = {"eventType", "severity",    "feature", "code",
                                                     "message",   "fingerprint", "metadata"};
    // An array goes on to the reader only with exactly seven elements; six give "invalid length 6,
    // expected struct ClientDiagnosticEventInput with 7 elements".
    if (value.is_array() && value.size() != kFields.size())
        return err(
            fmt::format("invalid length {}, expected struct ClientDiagnosticEventInput with 7 elements", value.size()));
    parlanto::json::RecordReader r(value, "ClientDiagnosticEventInput", kFields, parlanto::json::Unknown::Ignore, true);
    ClientDiagnosticEventInput out;
    r.required("eventType", out.event_type, parlanto::json::as_string);
    r.optional("severity", out.severity, parlanto::json::as_string);
    r.optional("feature", out.feature, parlanto::json::as_string);
    r.optional("code", out.code, parlanto::json::as_string);
    r.optional("message", out.message, parlanto::json::as_string);
    r.optional("fingerprint", out.fingerprint, parlanto::json::as_string);
    if (r.ok()) {
        const json* m = r.field("metadata", false);
        // Metadata may be JSON of any type at this point, as sanitize_metadata deals with it
        // later. Absent and null both leave the field as constructed.
        if (m && !m->is_null()) out.metadata = *m;
    }
    if (auto s = r.finish(); !s) return err(s.error());
    return out;
}

// The session id is a parameter so that an event can be filed under a session other than the
// current one. Message and metadata are sanitised; severity, feature and code go in as given.
Status append_event_for_session(const DiagnosticsState& state, const DiagnosticEvent& event,
                                std::string_view session_id) {
    json obj = base_record(state.inner(), event.event_type, session_id);
    obj["severity"] = event.severity;
    obj["feature"] = opt_string(event.feature);
    obj["code"] = opt_string(event.code);
    obj["message"] = sanitized_or_null(event.message);
    auto meta = sanitize_metadata(event.metadata);
    obj["metadata"] = meta ? std::move(*meta) : json(nullptr);
    return append_value(state, std::move(obj));
}

Status record_frontend(const DiagnosticsState& state, const ClientDiagnosticEventInput& input) {
    if (!is_client_event_type(input.event_type))
        return err(fmt::format("unsupported client diagnostic event type: {}", input.event_type));
    std::string severity = "info";
    // An unknown or missing severity is not an error: "fatal", for example, is recorded as "info".
    if (input.severity && (*input.severity == "error" || *input.severity == "warning" || *input.severity == "critical"))
        severity = *input.severity;
    json obj = base_record(state.inner(), input.event_type, state->session_id);
    obj["severity"] = severity;
    obj["feature"] = sanitized_or_null(input.feature);
    obj["code"] = sanitized_or_null(input.code);
    obj["message"] = sanitized_or_null(input.message);
    obj["fingerprint"] = sanitized_or_null(input.fingerprint);
    auto meta = sanitize_metadata(input.metadata);
    obj["metadata"] = meta ? std::move(*meta) : json(nullptr);
    return append_value(state, std::move(obj));
}

Status append_value(const DiagnosticsState& state, json value) {
    DiagnosticsInner& in = state.inner();
    if (holds_file_lock(in)) {
        // Recorded from inside an append on this thread: waiting for the lock
        // would deadlock, so the holder writes it before releasing the lock.
        std::lock_guard<std::mutex> g(in.deferred_lock);
        // Success here means queued, not written; a later write failure does not reach this
        // caller.
        in.deferred.push_back(std::move(value));
        return {};
    }
    try {
        FileLockGuard guard(in);
        // The append finishes before the guard is destroyed, so records queued during it follow
        // this one in the file.
        return append_locked(in, std::move(value));
    } catch (const std::exception& e) {
        return err(e.what());
    }
}

std::optional<json> telemetry_event_from_local(const json& record) {
    if (!record.is_object()) return std::nullopt;
    json out = json::object();
    // Keys the record lacks are left out rather than set to null, while a null value it does hold
    // is copied.
    for (auto key : kTelemetryKeys) {
        auto it = record.find(std::string(key));
        if (it != record.end()) out[std::string(key)] = *it;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool is_readable_ndjson_line(std::string_view line) {
    if (line.empty() || line.find('\0') != std::string_view::npos) return false;
    if (!is_valid_utf8(line)) return false;
    // Any complete JSON value passes, not just an object; accept reports bad syntax by returning
    // false instead of throwing.
    return json::accept(line.begin(), line.end());
}

// No value means the text can stay as it is. A single unreadable line forces a rewrite even when
// both limits are met.
std::optional<std::string> compact_ndjson_text(std::string_view text, std::size_t max_bytes, std::size_t max_lines) {
    auto lines = support::split_lines(text);
    std::vector<bool> readable(lines.size());
    bool damaged = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        readable[i] = is_readable_ndjson_line(lines[i]);
        if (!readable[i]) damaged = true;
    }
    if (!damaged && text.size() <= max_bytes && lines.size() <= max_lines) return std::nullopt;

    std::vector<std::string_view> kept;
    std::size_t total = 0;
    std::size_t visited = 0;
    // Walks from the newest line back. Unreadable lines do not use up the line limit, but a
    // readable line too large to keep does. With a byte limit of 10 and lines of 3, 4, 20 and 5
    // bytes, the last costs 6 and is kept, the 20 is skipped, and the 4 would bring the total to
    // 11, so the walk ends with one line.
    for (std::size_t i = lines.size(); i-- > 0 && visited < max_lines;) {
        if (!readable[i]) continue;
        ++visited;
        std::size_t cost = lines[i].size() + 1;
        if (cost > max_bytes) continue;
        total += cost;
        if (total > max_bytes) break;
        kept.push_back(lines[i]);
    }
    std::string out;
    out.reserve(total);
    // kept is newest first, so it is read backwards to restore file order. With nothing kept, the
    // result is a lone line feed.
    for (std::size_t i = kept.size(); i-- > 0;) {
        out.append(kept[i]);
        if (i > 0) out += '\n';
    }
    out += '\n';
    return out;
}

Result<std::string> read_ndjson_file(const fs::path& path) {
    auto tail = support::read_stored_tail(path, kNdjsonReadLimit);
    if (!tail) {
        // The system's text alone, as callers word it; a refusal names the file.
        const auto& e = tail.error();
        return err(e.fault == support::ReadFault::Missing || e.fault == support::ReadFault::Failed ? e.reason : e.text);
    }
    std::string out = std::move(tail->bytes);
    // A cut tail probably begins inside a line, so everything through the first line feed goes.
    if (tail->cut) {
        auto nl = out.find('\n');
        if (nl != std::string::npos) out.erase(0, nl + 1);
    }
    return out;
}

namespace {

// Takes no lock itself: a line appended between the read and the rename would be lost, so
// appenders must be kept out meanwhile, as append_locked's caller does by holding file_lock.
Status compact_file(DiagnosticsInner* store, const fs::path& path, std::size_t max_bytes, std::size_t max_lines) {
    auto text = read_ndjson_file(path);
    if (!text) return err(text.error());
    auto compacted = compact_ndjson_text(*text, max_bytes, max_lines);
    if (!compacted) {
        std::error_code ec;
        auto size = fs::file_size(path, ec);
        // If a 100 MiB torn line is followed by two short good ones, the tail holds just those two
        // and meets the limits, yet the file still has to be rewritten to shed the rest.
        if (ec || size <= kNdjsonReadLimit) return {};
        // Only the tail was read: the rest goes.
        compacted = *text;
        if (!compacted->empty() && compacted->back() != '\n') *compacted += '\n';
    }
    return store ? write_atomic(*store, path, *compacted) : write_atomic(path, *compacted);
}

}  // namespace

// Without a store, a failure for want of space is returned but sets no flag.
Status compact_ndjson_file(const fs::path& path, std::size_t max_bytes, std::size_t max_lines) {
    return compact_file(nullptr, path, max_bytes, max_lines);
}

// An indent of -1 gives one line, and line feeds inside strings are escaped, so one record stays
// one line. Invalid UTF-8 is replaced instead of throwing.
std::string compact_line(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace parlanto::diagnostics
