#pragma once
// The named commands of the web UI, one row each: name, kind, the windows
// granted it, its parameters in declared order and the type of its answer,
// both in the type language of the event table's records. The shell checks the
// calling window against the grant before anything runs; the dispatcher then
// takes every parameter from this table before a body runs, so argument
// errors are the same whether or not a body is bound.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/permissions.h"

namespace parlanto::commands {

enum class CommandKind { Sync, Async };

enum class ParamSource {
    Body,    // a key of the arguments object
    App,     // the application handle ("app")
    Window,  // the calling window ("window")
    State,   // a registered state object, by type
};

enum class ParamType { Text, Bool, U32, U64, Size, Json, Map, ListText, ListU64, Record, ListRecord, Channel };

struct ParamSpec {
    std::string key;  // camel-case key; "state"/"llm" for states
    ParamSource source = ParamSource::Body;
    ParamType type = ParamType::Json;
    bool optional = false;
    std::string type_name;  // record or state type name
    std::string type_text;  // a body key's type as the table writes it ("string", "SegmentPair[]")
};

struct CommandSpec {
    std::string_view name;
    CommandKind kind;
    unsigned windows;  // app_context::WindowMask bits of the windows that may call it
    std::vector<ParamSpec> params;
    // The answer as the page receives it, in the type language of the event
    // table (src/commands/wire_tables.h): a record of its record table,
    // "string", "number", "boolean", "null", unions and lists of these;
    // "never" for a command that only ever answers an error in this build.
    // The UI's typed invokeCommand is generated from it (parlanto-wire-dump
    // --write).
    std::string_view answer;
};

// Every command in table order.
const std::vector<CommandSpec>& command_table();

// The command with exactly this name (case-sensitive, no trimming), or null.
const CommandSpec* find_command(std::string_view name);

// The windows that may call this command; kNone for a name that is not a
// command (or that no window may call).
unsigned granted_windows(std::string_view name);

}  // namespace parlanto::commands
