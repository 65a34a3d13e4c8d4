#pragma once
// Telemetry consent and queue. The native side never sends telemetry: the web
// UI reads batches of the queue, posts them, and acknowledges the ids the
// service accepted.
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/diagnostics.h"
#include "support/result.h"

namespace parlanto::diagnostics {

inline constexpr std::size_t kTelemetryBatchMax = 25;

// The consent record as written (pretty-printed, declared key order).
std::string consent_record_json(bool enabled, const std::string& updated_at);

// Stores the consent, switches the flag and, on withdrawal, deletes the queue.
Status set_telemetry_enabled(const DiagnosticsState& state, bool enabled);

// At most min(limit, 25) queued events (one when limit is 0), oldest first;
// unreadable lines are skipped. Reading removes nothing.
Result<nlohmann::json> read_telemetry_batch(const DiagnosticsState& state, std::size_t limit);

// Removes the acknowledged ids (and every unreadable line) from the queue.
Status ack_telemetry_events(const DiagnosticsState& state, const std::vector<std::string>& event_ids);

// The same on queue text in memory: the lines to keep, in order.
std::vector<std::string_view> telemetry_lines_after_ack(std::string_view text,
                                                        const std::vector<std::string>& event_ids);
nlohmann::json telemetry_batch_from_text(std::string_view text, std::size_t limit);

}  // namespace parlanto::diagnostics
