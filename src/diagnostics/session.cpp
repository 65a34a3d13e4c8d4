/*
 * Starts and ends the diagnostics session of a process. initialize prepares the directories, loads
 * the install id and consent, and leaves a marker file on disk that mark_clean_exit removes again.
 * A readable marker found at the next start therefore means that the earlier run did not end
 * cleanly, and an event is recorded for it. Only unresolved directories make initialize return an
 * error; later write failures that it checks are reported on the console. The shared
 * DiagnosticsInner must be filled before events are appended or the panic hook is installed.
 */
#include "diagnostics/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <cerrno>

#include <fmt/format.h>

#include "diagnostics/event_log.h"
#include "diagnostics/panic.h"
#include "diagnostics/sanitize.h"
#include "support/console.h"
#include "support/dirs.h"
#include "support/files.h"
#include "support/time_format.h"

namespace parlanto::diagnostics {

namespace {

using json = nlohmann::json;
using support::errno_text;

// Counted in bytes after trimming; a longer stored id is treated like a missing one and replaced.
constexpr std::size_t kMaxInstallIdBytes = 80;
constexpr std::size_t kSmallFileLimit = 64 * 1024;

// Creates the application data directory private to the user when it does
// not exist yet, then the diagnostics folder with default modes. The system
// error number on failure.
int create_directories(const fs::path& app_data, const fs::path& diagnostics_dir) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(app_data, ec))) {
        if (app_data.has_parent_path()) fs::create_directories(app_data.parent_path(), ec);
        if (ec) return ec.value();
        // The mode applies only to a directory created here, and an existing one keeps its own.
        // EEXIST is accepted because another process may have created it since the check above.
        if (::mkdir(app_data.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    fs::create_directories(diagnostics_dir, ec);
    return ec ? ec.value() : 0;
}

// The temporary files of write_atomic ("<stem>.tmp") and of the bundle
// writer ("<bundle>.tmp-<12 hex digits>") that a killed run left behind.
bool is_store_temporary(std::string_view name) { return name.size() > 4 && name.ends_with(".tmp"); }

// Needs a name before the suffix and exactly 12 lower-case hex digits after it. For
// "b.tmp-0123456789ab", at is 1 and the size 18, so 18 - 1 - 5 = 12 matches.
bool is_bundle_temporary(std::string_view name) {
    const auto at = name.rfind(".tmp-");
    if (at == std::string_view::npos || at == 0 || name.size() - at - 5 != 12) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(at + 5), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reuses the stored id if it is valid, otherwise makes and stores a new one. The new id is
// returned even when writing fails, so the session has one anyway; write_status is touched only on
// this path.
std::string read_or_make_install_id(DiagnosticsInner& store, const fs::path& file, Status& write_status) {
    if (auto text = support::read_file(file, kSmallFileLimit); text && is_valid_utf8(*text)) {
        std::string_view id = trim_white_space(*text);
        if (!id.empty() && id.size() <= kMaxInstallIdBytes) return std::string(id);
    }
    std::string id = random_identifier("install");
    write_status = write_atomic(store, file, id);
    return id;
}

// Consent needs a JSON object whose "enabled" is the boolean true. A missing file, broken JSON or
// another type, such as the string "true", counts as no consent.
bool read_consent(const fs::path& file) {
    auto text = support::read_file(file, kSmallFileLimit);
    if (!text) return false;
    // The last argument turns exceptions off, so a parse error gives a discarded value.
    json v = json::parse(*text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return false;
    auto it = v.find("enabled");
    return it != v.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Directories that cannot be resolved are kept as errors in the options; initialize then returns
// them with its own context.
InitOptions init_options_from(const support::EnvFn& env, std::string app_version) {
    InitOptions o;
    o.app_version = std::move(app_version);
    if (auto dirs = support::resolve_dirs(env)) {
        o.app_data_dir = dirs->app_data();
        o.log_dir = dirs->app_logs();
    } else {
        o.app_data_dir = err("neither XDG_CONFIG_HOME nor HOME is set");
        o.log_dir = err("neither XDG_DATA_HOME nor HOME is set");
    }
    return o;
}

Result<DiagnosticsState> initialize(const InitOptions& options) {
    if (!options.app_data_dir) return err(fmt::format("resolve app data directory: {}", options.app_data_dir.error()));
    fs::path diagnostics_dir = *options.app_data_dir / "diagnostics";
    if (!options.log_dir) return err(fmt::format("resolve app log directory: {}", options.log_dir.error()));

    auto inner = std::make_shared<DiagnosticsInner>();
    inner->diagnostics_dir = diagnostics_dir;
    inner->log_dir = *options.log_dir;
    inner->app_version = options.app_version;
    inner->os = std::string(kOs);
    inner->architecture = std::string(kArchitecture);

    // From here on nothing ends the start: what cannot be written is
    // reported on the console and the store runs degraded for the session.
    auto degraded = [&](std::string_view what) {
        console::error("[diagnostics] running without a complete diagnostic record: {}", what);
    };

    // A failure is noted in the store as well as on the console, and the start goes on.
    if (int e = create_directories(*options.app_data_dir, diagnostics_dir)) {
        inner->note_write_error(e);
        degraded(fmt::format("create diagnostics directory: {}", errno_text(e)));
    }
    (void)support::remove_leftover_temporaries(diagnostics_dir, is_store_temporary);
    (void)support::remove_leftover_temporaries(diagnostics_dir / kPendingUploadsDir, is_bundle_temporary);

    Status install_write;
    inner->install_id = read_or_make_install_id(*inner, inner->file(kInstallIdFile), install_write);
    if (!install_write) degraded(install_write.error());

    inner->telemetry_enabled.store(read_consent(inner->file(kConsentFile)));

    // Must be read before this run writes its own marker to the same file. Text that does not
    // parse is treated as if there were no marker.
    std::optional<SessionMarker> previous;
    if (auto text = support::read_file(inner->file(kActiveSessionFile), kSmallFileLimit)) {
        if (auto m = parse_session_marker(*text)) previous = std::move(*m);
    }
    inner->previous_session_abnormal = previous.has_value();

    // From here the fields describe the current run; the marker and the events below take their
    // values from them.
    inner->session_id = random_identifier("session");
    inner->started_at = support::rfc3339_utc_millis_now();
    inner->pid = static_cast<std::uint32_t>(::getpid());

    SessionMarker marker{inner->session_id, inner->started_at,   inner->app_version,
                         inner->os,         inner->architecture, inner->pid};
    if (auto s = write_atomic(*inner, inner->file(kActiveSessionFile), session_marker_json(marker)); !s) {
        degraded(s.error());
        // The previous run's marker must not outlive this start: the next one
        // would report the same abnormal end again.
        (void)remove_file_if_exists(inner->file(kActiveSessionFile));
    }

    (void)remove_file_if_exists(inner->file(kPendingUpdateExitFile));

    DiagnosticsState state(inner);

    // A fatal signal of an earlier run left a small record: complete it now.
    complete_pending_fatal_signal(state);

    if (previous) {
        DiagnosticEvent ev;
        ev.event_type = "client_abnormal_exit";
        ev.severity = "critical";
        ev.feature = "client_lifecycle";
        ev.code = "PREVIOUS_SESSION_NOT_CLOSED";
        ev.message = "The previous app session did not record a clean exit.";
        ev.metadata = json{{"previousStartedAt", previous->started_at}, {"previousPid", previous->pid}};
        // Filed under the earlier session's id, since the event describes that run and not this
        // one.
        if (auto s = append_event_for_session(state, ev, previous->session_id); !s) degraded(s.error());
    }

    DiagnosticEvent started;
    started.event_type = "client_session_started";
    started.severity = "info";
    started.feature = "client_lifecycle";
    if (auto s = append_event_for_session(state, started, inner->session_id); !s) degraded(s.error());

    // Installed last, so the hook receives a state whose ids and paths are already set and the
    // record of an earlier signal has been dealt with.
    if (options.install_panic_capture) install_panic_hook(state);
    return state;
}

void mark_clean_exit(const DiagnosticsState& state) {
    DiagnosticsInner& in = state.inner();
    // The exchange lets only the first call through, so repeated or concurrent calls write one
    // exit event.
    if (in.clean_exit_recorded.exchange(true)) return;
    DiagnosticEvent ev;
    ev.event_type = "client_clean_exit";
    ev.severity = "info";
    ev.feature = "client_lifecycle";
    // Neither an error nor an exception may prevent the removal below: a marker left behind would
    // make the next start report an abnormal end.
    try {
        (void)append_event_for_session(state, ev, in.session_id);
    } catch (...) {}
    (void)remove_file_if_exists(in.file(kActiveSessionFile));
}

}  // namespace parlanto::diagnostics
