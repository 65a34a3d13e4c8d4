// parlanto-grants-dump: the command table as the page and its tests see it.
//
//   parlanto-grants-dump                prints the per-window grants the shell
//                                       enforces as one JSON object:
//     {"grants": {"<command key>": ["main", ...], ...}, "known": ["<command key>", ...]}
//     ("grants" holds the keys some window may call, "known" every key the
//     shell knows, granted or not)
//   parlanto-grants-dump --write <ui>   writes the generated files into the UI
//                                       tree <ui>: the typed command module
//                                       (src/shell/commands.generated.ts), the
//                                       typed event map
//                                       (src/shell/nativeEvents.generated.ts),
//                                       the catalogue of the native texts that
//                                       reach a person
//                                       (src/shell/personTexts.generated.ts)
//                                       and the grants for the browser tests'
//                                       fake shell (tests/browser/grants.generated.json)
//   parlanto-grants-dump --check <ui>   exits 1, naming the stale file, when a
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
#include "commands/event_table.h"
#include "commands/person_texts.h"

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

// The TypeScript type of a parameter the page sends.
std::string ts_type(const cmd::ParamSpec& p) {
    switch (p.type) {
        case cmd::ParamType::Text:
        case cmd::ParamType::Channel: return "string";
        case cmd::ParamType::Bool: return "boolean";
        case cmd::ParamType::U32:
        case cmd::ParamType::U64:
        case cmd::ParamType::Size: return "number";
        case cmd::ParamType::Json: return "unknown";
        case cmd::ParamType::Map: return "Record<string, string>";
        case cmd::ParamType::ListText: return "string[]";
        case cmd::ParamType::ListU64: return "number[]";
        case cmd::ParamType::Record: return p.type_name;
        case cmd::ParamType::ListRecord: return p.type_name + "[]";
    }
    return "unknown";
}

// The record names a type expression uses (capitalised words that are not
// TypeScript's own).
void add_records(std::string_view type, std::set<std::string>& out) {
    static const std::set<std::string, std::less<>> kBuiltIn{"Record", "Array", "Readonly", "Partial"};
    std::size_t i = 0;
    while (i < type.size()) {
        if (std::isalpha(static_cast<unsigned char>(type[i]))) {
            std::size_t j = i;
            while (j < type.size() && (std::isalnum(static_cast<unsigned char>(type[j])) || type[j] == '_')) ++j;
            std::string word(type.substr(i, j - i));
            if (std::isupper(static_cast<unsigned char>(word.front())) && !kBuiltIn.contains(word))
                out.insert(std::move(word));
            i = j;
        } else {
            ++i;
        }
    }
}

std::string commands_module() {
    std::set<std::string> records;
    std::ostringstream rows;
    for (const auto& c : cmd::command_table()) {
        std::ostringstream args;
        for (const auto& p : c.params) {
            if (p.source != cmd::ParamSource::Body) continue;
            const std::string type = ts_type(p);
            add_records(type, records);
            args << (args.tellp() > 0 ? "; " : " ") << p.key << (p.optional ? "?: " : ": ") << type
                 << (p.optional ? " | null" : "");
        }
        add_records(c.answer, records);
        const std::string body = args.str();
        rows << "  " << c.name
             << ": { args: " << (body.empty() ? std::string("Record<string, never>") : "{" + body + " }")
             << "; answer: " << c.answer << " };\n";
    }
    std::ostringstream out;
    out << "// Generated by tools/parlanto-grants-dump from the command table\n"
           "// (src/commands/command_table.cpp): do not edit. After changing the table:\n"
           "//   build/test/tools/parlanto-grants-dump/parlanto-grants-dump --write ui\n";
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

std::string events_module() {
    std::ostringstream out;
    out << "// Generated by tools/parlanto-grants-dump from the event table\n"
           "// (src/commands/event_table.cpp): do not edit. After changing the table:\n"
           "//   build/test/tools/parlanto-grants-dump/parlanto-grants-dump --write ui\n";
    for (const auto& r : cmd::event_records()) {
        out << "\nexport interface " << r.name << " {\n";
        for (const auto& key : split_keys(r.keys)) out << "  " << key << ";\n";
        out << "}\n";
    }
    out << "\n/** Each event the desktop sends a window: its name and its payload. */\n"
           "export interface NativeEvents {\n";
    for (const auto& e : cmd::event_table()) out << "  \"" << e.name << "\": " << e.payload << ";\n";
    out << "}\n\nexport type NativeEventName = keyof NativeEvents;\n";
    return out.str();
}

std::string person_texts_module() {
    std::ostringstream out;
    out << "// Generated by tools/parlanto-grants-dump from the catalogue of the native\n"
           "// texts that reach a person (src/commands/person_texts.h): do not edit. After\n"
           "// changing the catalogue:\n"
           "//   build/test/tools/parlanto-grants-dump/parlanto-grants-dump --write ui\n"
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
            {"src/shell/nativeEvents.generated.ts", events_module()},
            {"src/shell/personTexts.generated.ts", person_texts_module()},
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
        std::fprintf(stderr, "usage: parlanto-grants-dump [--write <ui dir> | --check <ui dir>]\n");
        return 2;
    }
    const std::string ui = argv[2];
    if (!person_texts_sound()) return 1;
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
                         "  parlanto-grants-dump --write %s\n",
                         path.c_str(), ui.c_str());
            ++stale;
        }
    }
    if (stale == 0 && mode == "--check")
        std::puts("[wire] the generated command module, event map, person texts and grants are current");
    return stale == 0 ? 0 : 1;
}
