#include "diagnostics/commands.h"

#include "diagnostics/telemetry.h"

namespace parlanto::diagnostics::commands {

using json = nlohmann::json;

namespace {
Result<json> null_or(Status s) {
    if (!s) return err(s.error());
    return json(nullptr);
}
}  // namespace

Result<json> set_pending_update_exit(DiagnosticsState&, const std::optional<std::string>&) { return json(nullptr); }

Result<json> did_previous_session_exit_abnormally(DiagnosticsState& state) {
    return json(state.previous_session_abnormal());
}

Result<json> record_client_diagnostic_event(DiagnosticsState& state, const ClientDiagnosticEventInput& event) {
    return null_or(record_frontend(state, event));
}

Result<json> get_client_telemetry_enabled(DiagnosticsState& state) { return json(state.telemetry_enabled()); }

Result<json> set_client_telemetry_enabled(DiagnosticsState& state, bool enabled) {
    return null_or(set_telemetry_enabled(state, enabled));
}

Result<json> read_client_telemetry_batch(DiagnosticsState& state, std::size_t limit) {
    return read_telemetry_batch(state, limit);
}

Result<json> ack_client_telemetry_events(DiagnosticsState& state, const std::vector<std::string>& event_ids) {
    return null_or(ack_telemetry_events(state, event_ids));
}

}  // namespace parlanto::diagnostics::commands
