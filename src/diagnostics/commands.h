#pragma once
// The diagnostics and telemetry commands of the web UI, as plain functions
// over already-taken arguments. The dispatcher takes each argument by its key
// (reporting its own argument errors), then calls these; an error text is the
// command's answer unchanged. Each command's argument keys are its row in the
// command table (commands/command_table.cpp).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/diagnostics.h"
#include "diagnostics/event_log.h"
#include "support/result.h"

namespace parlanto::diagnostics::commands {

// Accepts the argument and changes nothing; answers null.
Result<nlohmann::json> set_pending_update_exit(DiagnosticsState& state,
                                               const std::optional<std::string>& target_version);
Result<nlohmann::json> did_previous_session_exit_abnormally(DiagnosticsState& state);
// True once a write of the diagnostic record failed for want of space in this
// run (from the start on): the main window tells the person the disk is full.
Result<nlohmann::json> is_disk_full(DiagnosticsState& state);
Result<nlohmann::json> record_client_diagnostic_event(DiagnosticsState& state, const ClientDiagnosticEventInput& event);
Result<nlohmann::json> get_client_telemetry_enabled(DiagnosticsState& state);
Result<nlohmann::json> set_client_telemetry_enabled(DiagnosticsState& state, bool enabled);
Result<nlohmann::json> read_client_telemetry_batch(DiagnosticsState& state, std::size_t limit);
Result<nlohmann::json> ack_client_telemetry_events(DiagnosticsState& state, const std::vector<std::string>& event_ids);

}  // namespace parlanto::diagnostics::commands

namespace parlanto::commands {
class Dispatcher;
}

namespace parlanto::diagnostics {

// Binds the commands above (state "DiagnosticsState", record
// "ClientDiagnosticEventInput").
void bind_diagnostics_commands(parlanto::commands::Dispatcher& d);

}  // namespace parlanto::diagnostics
