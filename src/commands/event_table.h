#pragma once
// The events the desktop sends the windows, one row each, as the command
// table has one row per command: the event's name, its payload as the page
// receives it, and the module whose writer builds it. A payload is a
// TypeScript type expression: a record of event_records(), "null", "string[]",
// an inline object ("{ x: number; y: number }") or a union of these. A record
// row lists its keys the way a TypeScript interface does
// ("id: string | null; original: string"; "key?: type" for a key a writer may
// leave out).
//
// The page's typed event map (ui/src/shell/nativeEvents.generated.ts) is
// generated from these rows (parlanto-grants-dump --write ui), and
// payload_mismatch() holds a writer to its row in the tests.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace parlanto::commands {

struct EventRow {
    std::string_view name;     // "realtime-segment"
    std::string_view payload;  // "RealtimeSegmentEvent", "null", "{ language: string }", ...
    std::string_view writer;   // the folder whose code writes it: "realtime", "audio", "infra", "shell"
};

struct EventRecordRow {
    std::string_view name;  // "RealtimeSegmentEvent"
    std::string_view keys;  // "id: string | null; original: string; ..."
};

// Every event, in table order.
std::span<const EventRow> event_table();

// The records the payloads are made of, in table order.
std::span<const EventRecordRow> event_records();

// The event with exactly this name, or null.
const EventRow* find_event(std::string_view name);

// Whether `payload` is what the row of `event` declares: nullopt when it is,
// else a line naming what differs (an unknown event, a key the row lacks, a
// key the row requires and the payload lacks, a value of another type).
std::optional<std::string> payload_mismatch(std::string_view event, const nlohmann::ordered_json& payload);

// The same for a type expression of the table (for the generator's own check
// that every name a row uses is a record).
std::optional<std::string> type_mismatch(std::string_view type, const nlohmann::ordered_json& value);

}  // namespace parlanto::commands
