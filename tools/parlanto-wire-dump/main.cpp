// parlanto-wire-dump: the wire as the page and its tests see it, written
// from the native tables.
//
//   parlanto-wire-dump                  prints the per-window grants the shell
//                                       enforces as one JSON object:
//     {"grants": {"<command key>": ["main", ...], ...}, "known": ["<command key>", ...]}
//     ("grants" holds the keys some window may call, "known" every key the
//     shell knows, granted or not)
//   parlanto-wire-dump   --write <ui>   writes the generated files into the UI
//                                       tree <ui>: the typed command module
//                                       (src/shell/commands.generated.ts), the
//                                       records of the wire
//                                       (src/shell/wireRecords.generated.ts), the
//                                       typed event map
//                                       (src/shell/nativeEvents.generated.ts),
//                                       the catalogue of the native texts that
//                                       reach a person
//                                       (src/shell/personTexts.generated.ts),
//                                       the kinds of failure the page handles
//                                       apart (src/shell/errorKinds.generated.ts)
//                                       and the grants for the browser tests'
//                                       fake shell (tests/browser/grants.generated.json)
//   parlanto-wire-dump   --check <ui>   exits 1, naming the stale file, when a
//                                       generated file differs from its table
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context/permissions.h"
#include "commands/command_table.h"
#include "commands/wire_tables.h"
#include "commands/person_texts.h"
#include "support/error_kinds.h"

namespace {

namespace ac = parlanto::app_context;
namespace cmd = parlanto::commands;

std::string grants_json() {
    nlohmann::ordered_json grants = nlohmann::ordered_json::object();
    nlohmann::ordered_json known = nlohmann::ordered_json::array();
    auto add = [&](std::string_view name, unsigned granted) {
        const std::string key(name);
        known.push_back(key);
        nlohmann::ordered_json windows = nlohmann::ordered_json::array();
        for (auto label : {ac::kMainWindow, ac::kSubtitleWindow, ac::kMeetingRecapWindow})
            if (granted & ac::window_bit(label)) windows.push_back(std::string(label));
        if (!windows.empty()) grants[key] = std::move(windows);
    };
    // The application's commands in table order, then the plugins'.
    for (const auto& c : cmd::command_table()) add(c.name, c.windows);
    for (const auto& g : ac::plugin_commands()) add(g.name, g.windows);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["grants"] = std::move(grants);
    out["known"] = std::move(known);
    return out.dump();
}

// A type of the table as the page writes it: the whole-number types are
// numbers there, a channel (the page's callback id) a string.
std::string ts_text(std::string_view type) {
    std::string out;
    std::size_t i = 0;
    while (i < type.size()) {
        if (type[i] == '"') {
            const std::size_t close = std::min(type.find('"', i + 1), type.size() - 1);
            out += type.substr(i, close - i + 1);
            i = close + 1;
            continue;
        }
        if (!std::isalpha(static_cast<unsigned char>(type[i]))) {
            out += type[i++];
            continue;
        }
        std::size_t j = i;
        while (j < type.size() && (std::isalnum(static_cast<unsigned char>(type[j])) || type[j] == '_')) ++j;
        const std::string_view word = type.substr(i, j - i);
        out += word == "u32" || word == "u64" || word == "usize" ? std::string_view("number")
               : word == "channel"                               ? std::string_view("string")
                                                                 : word;
        i = j;
    }
    return out;
}

void add_records(std::string_view type, std::set<std::string>& out) {
    for (auto& name : cmd::type_records(type)) out.insert(std::move(name));
}

// Every record a command or an event names is a row of the record table.
bool records_known() {
    std::set<std::string> used;
    for (const auto& c : cmd::command_table()) {
        for (const auto& p : c.params)
            if (p.source == cmd::ParamSource::Body && !p.type_name.empty()) used.insert(p.type_name);
        add_records(c.answer, used);
    }
    for (const auto& e : cmd::event_table()) add_records(e.payload, used);
    for (const auto& r : cmd::wire_records()) add_records(r.alias() ? r.aliased() : r.keys, used);
    bool ok = true;
    for (const auto& name : used)
        if (!cmd::find_record(name)) {
            std::fprintf(stderr, "[wire] %s is named by a command or an event but has no row in the record table\n",
                         name.c_str());
            ok = false;
        }
    return ok;
}

// Every event row names the folder that writes it, one whose writers a suite
// holds to their rows.
bool event_writers_known() {
    bool ok = true;
    for (const auto& e : cmd::event_table())
        if (std::find(cmd::kEventWriters.begin(), cmd::kEventWriters.end(), e.writer) == cmd::kEventWriters.end()) {
            std::fprintf(stderr, "[wire] event %.*s: its writer \"%.*s\" is not one of the folders that write events\n",
                         static_cast<int>(e.name.size()), e.name.data(), static_cast<int>(e.writer.size()),
                         e.writer.data());
            ok = false;
        }
    return ok;
}

std::string commands_module() {
    std::set<std::string> records;
    std::ostringstream rows;
    for (const auto& c : cmd::command_table()) {
        std::ostringstream args;
        for (const auto& p : c.params) {
            if (p.source != cmd::ParamSource::Body) continue;
            const std::string type = ts_text(p.type_text);
            add_records(type, records);
            args << (args.tellp() > 0 ? "; " : " ") << p.key << (p.optional ? "?: " : ": ") << type
                 << (p.optional ? " | null" : "");
        }
        add_records(c.answer, records);
        const std::string body = args.str();
        rows << "  " << c.name
             << ": { args: " << (body.empty() ? std::string("Record<string, never>") : "{" + body + " }")
             << "; answer: " << ts_text(c.answer) << " };\n";
    }
    std::ostringstream out;
    out << "// Generated by tools/parlanto-wire-dump from the command table\n"
           "// (src/commands/command_table.cpp): do not edit. After changing the table:\n"
           "//   build/test/tools/parlanto-wire-dump/parlanto-wire-dump --write ui\n";
    if (!records.empty()) {
        out << "import type {\n";
        for (const auto& r : records) out << "  " << r << ",\n";
        out << "} from \"./wireRecords\";\n";
    }
    out << "\n/** Each application command: the keys of its arguments object and its answer. */\n"
           "export interface AppCommands {\n"
        << rows.str() << "}\n\n/** Every plugin command the shell knows. */\nexport type PluginCommandName =\n";
    const auto plugins = ac::plugin_commands();
    for (std::size_t i = 0; i < plugins.size(); ++i)
        out << "  | \"" << plugins[i].name << "\"" << (i + 1 == plugins.size() ? ";\n" : "\n");
    return out.str();
}

// The parts of a record's keys or an object type, split at the ";" that are
// not inside a nested object type or a text.
std::vector<std::string> split_keys(std::string_view keys) {
    std::vector<std::string> out;
    int depth = 0;
    bool quoted = false;
    std::string current;
    auto flush = [&] {
        const auto b = current.find_first_not_of(' ');
        const auto e = current.find_last_not_of(' ');
        if (b != std::string::npos) out.push_back(current.substr(b, e - b + 1));
        current.clear();
    };
    for (char c : keys) {
        if (c == '"') quoted = !quoted;
        if (!quoted && c == '{') ++depth;
        if (!quoted && c == '}') --depth;
        if (!quoted && depth == 0 && c == ';') {
            flush();
            continue;
        }
        current += c;
    }
    flush();
    return out;
}

// Every record of the table, as the page's interfaces and types.
std::string records_module() {
    std::ostringstream out;
    out << "// Generated by tools/parlanto-wire-dump from the record table\n"
           "// (src/commands/wire_tables.cpp): do not edit. After changing the table:\n"
           "//   build/test/tools/parlanto-wire-dump/parlanto-wire-dump --write ui\n"
           "//\n"
           "// The records that cross the wire between the page and the desktop, as the\n"
           "// native side reads and writes them (\"?\" marks a key a writer may leave out\n"
           "// or a reader takes as optional).\n";
    for (const auto& r : cmd::wire_records()) {
        if (r.alias()) {
            out << "\nexport type " << r.name << " = " << ts_text(r.aliased()) << ";\n";
            continue;
        }
        out << "\nexport interface " << r.name << " {\n";
        for (const auto& key : split_keys(r.keys)) out << "  " << ts_text(key) << ";\n";
        out << "}\n";
    }
    return out.str();
}

std::string events_module() {
    // The records the payloads use, nested ones included, re-exported from
    // the records module.
    std::set<std::string> used;
    for (const auto& e : cmd::event_table()) add_records(e.payload, used);
    for (std::size_t before = 0; before != used.size();) {
        before = used.size();
        for (const auto& name : std::set<std::string>(used))
            if (const auto* r = cmd::find_record(name)) add_records(r->alias() ? r->aliased() : r->keys, used);
    }
    std::ostringstream out;
    out << "// Generated by tools/parlanto-wire-dump from the event table\n"
           "// (src/commands/wire_tables.cpp): do not edit. After changing the table:\n"
           "//   build/test/tools/parlanto-wire-dump/parlanto-wire-dump --write ui\n";
    std::ostringstream names;
    for (const auto& r : cmd::wire_records())
        if (used.contains(std::string(r.name))) names << "  " << r.name << ",\n";
    out << "import type {\n"
        << names.str() << "} from \"./wireRecords.generated\";\n\nexport type {\n"
        << names.str() << "};\n";
    out << "\n/** Each event the desktop sends a window: its name and its payload. */\n"
           "export interface NativeEvents {\n";
    for (const auto& e : cmd::event_table()) out << "  \"" << e.name << "\": " << ts_text(e.payload) << ";\n";
    out << "}\n\nexport type NativeEventName = keyof NativeEvents;\n";
    return out.str();
}

std::string person_texts_module() {
    std::ostringstream out;
    out << "// Generated by tools/parlanto-wire-dump from the catalogue of the native\n"
           "// texts that reach a person (src/commands/person_texts.h): do not edit. After\n"
           "// changing the catalogue:\n"
           "//   build/test/tools/parlanto-wire-dump/parlanto-wire-dump --write ui\n"
           "\n/** Each native text by its code, as the desktop sends it (\"{}\" stands for a detail). */\n"
           "export const NATIVE_PERSON_TEXTS = {\n";
    for (const auto& t : cmd::kPersonTexts)
        out << "  " << t.code << ": " << nlohmann::ordered_json(std::string(t.text)).dump() << ",\n";
    out << "} as const;\n\nexport type NativeTextCode = keyof typeof NATIVE_PERSON_TEXTS;\n";
    return out.str();
}

// The catalogue's own rules: codes unique, upper case and stable in form;
// texts unique; a detail only as "{}".
bool person_texts_sound() {
    bool ok = true;
    std::set<std::string_view> codes, texts;
    for (const auto& t : cmd::kPersonTexts) {
        const bool code_ok = !t.code.empty() && std::all_of(t.code.begin(), t.code.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
        std::string rest(t.text);
        for (std::size_t at; (at = rest.find("{}")) != std::string::npos;) rest.erase(at, 2);
        if (!code_ok || !codes.insert(t.code).second || !texts.insert(t.text).second ||
            rest.find_first_of("{}") != std::string::npos) {
            std::fprintf(
                stderr,
                "[wire] person text %.*s: a code must be unique and upper case, a text unique, a detail \"{}\"\n",
                static_cast<int>(t.code.size()), t.code.data());
            ok = false;
        }
    }
    return ok;
}

// The page's name of a kind's constant: "target_exited" is targetExited.
std::string kind_constant(std::string_view name) {
    std::string out;
    bool upper = false;
    for (char c : name) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

std::string error_kinds_module() {
    std::ostringstream out;
    out << "// Generated by tools/parlanto-wire-dump from the table of the kinds of failure\n"
           "// the page handles apart (src/support/error_kinds.h): do not edit. After\n"
           "// changing the table:\n"
           "//   build/test/tools/parlanto-wire-dump/parlanto-wire-dump --write ui\n"
           "import type { ErrorKind } from \"./wireRecords.generated\";\n\nexport type { ErrorKind };\n"
           "\n/** Each kind an error's record may carry, by the table's name, with who writes it. */\n"
           "export const ERROR_KIND = {\n";
    for (const auto& k : parlanto::kErrorKinds)
        out << "  /** " << k.writer << " */\n  " << kind_constant(k.name) << ": "
            << nlohmann::ordered_json(std::string(k.name)).dump() << ",\n";
    out << "} as const satisfies Record<string, ErrorKind>;\n\n"
           "/** Every kind of the table. */\n"
           "export const ERROR_KINDS: readonly ErrorKind[] = Object.values(ERROR_KIND);\n";
    return out.str();
}

// The kind table's own rules: names unique, lower case and stable in form,
// each with its writer (or why nothing writes it), and unique as constants.
bool error_kinds_sound() {
    bool ok = true;
    std::set<std::string> names, constants;
    for (const auto& k : parlanto::kErrorKinds) {
        const bool name_ok = !k.name.empty() && k.name.front() != '_' && k.name.back() != '_' &&
                             std::all_of(k.name.begin(), k.name.end(), [](char c) {
                                 return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                             });
        const bool writer_ok = !k.writer.empty() && k.writer.find("*/") == std::string_view::npos;
        if (!name_ok || !writer_ok || !names.insert(std::string(k.name)).second ||
            !constants.insert(kind_constant(k.name)).second) {
            std::fprintf(stderr,
                         "[wire] error kind %.*s: a name must be unique and lower case, with its writer beside it\n",
                         static_cast<int>(k.name.size()), k.name.data());
            ok = false;
        }
    }
    return ok;
}

// The same object, one command to a line, so a new row reads as one line
// in a diff.
std::string grants_file() {
    const auto all = nlohmann::ordered_json::parse(grants_json());
    std::string out = "{\n  \"grants\": {\n";
    std::size_t i = 0;
    for (const auto& [key, windows] : all["grants"].items())
        out += "    " + nlohmann::ordered_json(key).dump() + ": " + windows.dump() +
               (++i == all["grants"].size() ? "\n" : ",\n");
    out += "  },\n  \"known\": [\n";
    i = 0;
    for (const auto& key : all["known"]) out += "    " + key.dump() + (++i == all["known"].size() ? "\n" : ",\n");
    out += "  ]\n}\n";
    return out;
}

struct Generated {
    std::string path;  // below the UI tree
    std::string text;
};

std::vector<Generated> generated() {
    return {{"src/shell/commands.generated.ts", commands_module()},
            {"src/shell/wireRecords.generated.ts", records_module()},
            {"src/shell/nativeEvents.generated.ts", events_module()},
            {"src/shell/personTexts.generated.ts", person_texts_module()},
            {"src/shell/errorKinds.generated.ts", error_kinds_module()},
            {"tests/browser/grants.generated.json", grants_file()}};
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode.empty()) {
        std::puts(grants_json().c_str());
        return 0;
    }
    if ((mode != "--write" && mode != "--check") || argc != 3) {
        std::fprintf(stderr, "usage: parlanto-wire-dump [--write <ui dir> | --check <ui dir>]\n");
        return 2;
    }
    const std::string ui = argv[2];
    if (!person_texts_sound() || !error_kinds_sound() || !records_known() || !event_writers_known()) return 1;
    int stale = 0;
    for (const auto& g : generated()) {
        const std::string path = ui + "/" + g.path;
        if (mode == "--write") {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << g.text;
            if (!out.flush()) {
                std::fprintf(stderr, "[wire] cannot write %s\n", path.c_str());
                return 1;
            }
            continue;
        }
        std::string current;
        if (!read_file(path, current) || current != g.text) {
            std::fprintf(stderr,
                         "[wire] %s is out of date with its table; regenerate it with\n"
                         "  parlanto-wire-dump --write %s\n",
                         path.c_str(), ui.c_str());
            ++stale;
        }
    }
    if (stale == 0 && mode == "--check")
        std::puts(
            "[wire] the generated command module, records, event map, person texts, error kinds and grants "
            "are current");
    return stale == 0 ? 0 : 1;
}
