/*
 * Turns diagnostics and telemetry operations into command answers and binds them to the
 * dispatcher. A handler takes the shared DiagnosticsState and its typed arguments from the Call,
 * and the plain function it calls either reads a flag of the store or hands the work to the event
 * log or telemetry code. Operations that yield only a status answer JSON null on success, while a
 * failure keeps its own error text.
 */
#include "diagnostics/commands.h"

#include "commands/dispatcher.h"
#include "diagnostics/telemetry.h"

namespace parlanto::diagnostics::commands {

using json = nlohmann::json;

namespace {
// Gives status-only operations one shape of answer, so the web UI sees null for success and the
// unchanged error text otherwise.
Result<json> null_or(Status s) {
    if (!s) return err(s.error());
    return json(nullptr);
}
}  // namespace

Result<json> set_pending_update_exit(DiagnosticsState&, const std::optional<std::string>&) { return json(nullptr); }

Result<json> did_previous_session_exit_abnormally(DiagnosticsState& state) {
    return json(state.previous_session_abnormal());
}

Result<json> is_disk_full(DiagnosticsState& state) { return json(state.out_of_space()); }

// The event type is checked by record_frontend, so an unsupported one comes back from here as an
// error and nothing is logged.
Result<json> record_client_diagnostic_event(DiagnosticsState& state, const ClientDiagnosticEventInput& event) {
    return null_or(record_frontend(state, event));
}

Result<json> get_client_telemetry_enabled(DiagnosticsState& state) { return json(state.telemetry_enabled()); }

Result<json> set_client_telemetry_enabled(DiagnosticsState& state, bool enabled) {
    return null_or(set_telemetry_enabled(state, enabled));
}

// The batch is already JSON or an error, so it needs no wrapping through null_or.
Result<json> read_client_telemetry_batch(DiagnosticsState& state, std::size_t limit) {
    return read_telemetry_batch(state, limit);
}

Result<json> ack_client_telemetry_events(DiagnosticsState& state, const std::vector<std::string>& event_ids) {
    return null_or(ack_telemetry_events(state, event_ids));
}

}  // namespace parlanto::diagnostics::commands

namespace parlanto::diagnostics {

void bind_diagnostics_commands(parlanto::commands::Dispatcher& d) {
    namespace dc = diagnostics::commands;
    using parlanto::commands::Call;
    using parlanto::commands::Json;
    d.register_state<DiagnosticsState>("DiagnosticsState");
    // The parser registered here is what turns the "event" argument into the typed input; its
    // field checks therefore come before any logging.
    d.register_record<ClientDiagnosticEventInput>("ClientDiagnosticEventInput", parse_client_diagnostic_event_input);
    auto st = [](Call& c) -> DiagnosticsState& { return *c.state<DiagnosticsState>(); };
    d.bind_sync("set_pending_update_exit",
                [st](Call& c) { return dc::set_pending_update_exit(st(c), c.opt_text("targetVersion")); });
    d.bind_sync("did_previous_session_exit_abnormally",
                [st](Call& c) { return dc::did_previous_session_exit_abnormally(st(c)); });
    d.bind_sync("is_disk_full", [st](Call& c) { return dc::is_disk_full(st(c)); });
    d.bind_sync("record_client_diagnostic_event", [st](Call& c) -> Result<Json> {
        return dc::record_client_diagnostic_event(st(c), c.record<ClientDiagnosticEventInput>("event"));
    });
    d.bind_sync("get_client_telemetry_enabled", [st](Call& c) { return dc::get_client_telemetry_enabled(st(c)); });
    d.bind_sync("set_client_telemetry_enabled",
                [st](Call& c) { return dc::set_client_telemetry_enabled(st(c), c.boolean("enabled")); });
    d.bind_sync("read_client_telemetry_batch", [st](Call& c) {
        // The limit arrives as a 64-bit number; the cast loses nothing where std::size_t is 64
        // bits wide, as on x86_64 and aarch64.
        return dc::read_client_telemetry_batch(st(c), static_cast<std::size_t>(c.u64("limit")));
    });
    d.bind_sync("ack_client_telemetry_events",
                [st](Call& c) { return dc::ack_client_telemetry_events(st(c), c.text_list("eventIds")); });
}

}  // namespace parlanto::diagnostics
