#pragma once
// The events the desktop sends the windows, one row each, as the command
// table has one row per command: the event's name, its payload as the page
// receives it, and the module whose writer builds it; and the records that
// cross the wire, the events' payloads and the commands' arguments and
// answers alike.
//
// Every type is written in one language, a small part of TypeScript's:
//   string, number, boolean, null, unknown, never, "a text",
//   u32 / u64 / usize (a whole number in that range; "number" on the page),
//   channel (the id of a page callback; "string" on the page),
//   T[], A | B, { key: T; other?: U }, Record<K, V>, and a record's name.
// A record row lists its keys the way a TypeScript interface does
// ("id: string | null; original: string"; "key?: type" for a key a writer may
// leave out or a reader takes as optional), in the order the writer writes
// them; a row whose keys start with "=" names a type instead
// ("= \"microphone\" | \"meeting\"").
//
// The page's records (ui/src/shell/wireRecords.generated.ts) and typed event
// map (nativeEvents.generated.ts) are generated from these rows
// (parlanto-wire-dump --write ui); payload_mismatch() holds an event writer
// to its row in the tests, type_mismatch() a record's reader and writer.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace parlanto::commands {

struct EventRow {
    std::string_view name;     // "realtime-segment"
    std::string_view payload;  // "RealtimeSegmentEvent", "null", "{ language: string }", ...
    std::string_view writer;   // the folder whose code writes it, one of kEventWriters
};

// The folders whose code writes events: the only writers a row may name
// (parlanto-wire-dump --check refuses any other, an empty one included).
// The realtime writers are held to their rows by the payload table of
// tests/realtime/core/realtime_units_test.cpp, every other writer by
// tests/app/event_rows_test.cpp; each fails for a row of its writers without
// a case.
inline constexpr auto kEventWriters = std::to_array<std::string_view>({"realtime", "audio", "infra", "shell"});

struct RecordRow {
    std::string_view name;  // "RealtimeSegmentEvent"
    std::string_view keys;  // "id: string | null; original: string; ...", or "= type"
    bool alias() const { return keys.starts_with('='); }
    // The type an alias names ("" for a record with keys).
    std::string_view aliased() const;
};

// Every event, in table order.
std::span<const EventRow> event_table();

// The records of the wire, in table order: the events' first, then the
// commands'.
std::span<const RecordRow> wire_records();

// The record with exactly this name, or null.
const RecordRow* find_record(std::string_view name);

// The keys of a record row, in row order.
struct RecordKey {
    std::string name;
    std::string type;
    bool optional = false;
};
std::vector<RecordKey> record_keys(const RecordRow& row);

// The record names a type expression uses, in the order met.
std::vector<std::string> type_records(std::string_view type);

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
