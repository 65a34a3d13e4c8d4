// The readers of diagnostics files and UI events on arbitrary bytes: the
// NDJSON compaction, the telemetry queue's batch and acknowledgement, the UI
// event record and the session marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/diagnostics.h"
#include "diagnostics/event_log.h"
#include "diagnostics/telemetry.h"
#include "support/json_strict.h"
#include "support/lines.h"

namespace dg = parlanto::diagnostics;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    // Compaction: what it keeps is readable, within the caps, and stable.
    std::size_t max_bytes = 64 + size % 512;
    std::size_t max_lines = 1 + size % 7;
    if (auto out = dg::compact_ndjson_text(text, max_bytes, max_lines)) {
        check(!out->empty() && out->back() == '\n');
        auto lines = parlanto::support::split_lines(*out);
        check(lines.size() <= max_lines);
        check(out->size() <= max_bytes || (lines.size() == 1 && lines[0].empty()));
        for (auto l : lines) check(l.empty() ? lines.size() == 1 : dg::is_readable_ndjson_line(l));
        auto again = dg::compact_ndjson_text(*out, max_bytes, max_lines);
        check(!again || *again == *out);
    }

    // Telemetry queue.
    auto batch = dg::telemetry_batch_from_text(text, size % 40);
    check(batch.is_array() && batch.size() <= 25);
    auto kept = dg::telemetry_lines_after_ack(text, {"event_a", "event_b"});
    for (auto l : kept) check(dg::is_readable_ndjson_line(l));

    // UI event record and session marker.
    if (auto v = parlanto::json::parse_strict(text)) {
        if (auto in = dg::parse_client_diagnostic_event_input(*v)) (void)in->event_type.size();
    }
    if (auto m = dg::parse_session_marker(text)) (void)dg::session_marker_json(*m);
    return 0;
}
