// parlanto-grants-dump: prints the per-window command grants the shell
// enforces as one JSON object, for checks that other copies of the table
// (the browser tests' fake shell) say the same:
//   {"grants": {"<command key>": ["main", ...], ...}, "known": ["<command key>", ...]}
// "grants" holds the keys some window may call, "known" every key the shell
// knows (granted or not).
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app_context/permissions.h"
#include "commands/command_table.h"

int main() {
    namespace ac = parlanto::app_context;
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
    for (const auto& c : parlanto::commands::command_table()) add(c.name, c.windows);
    for (const auto& g : ac::plugin_commands()) add(g.name, g.windows);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["grants"] = std::move(grants);
    out["known"] = std::move(known);
    std::puts(out.dump().c_str());
    return 0;
}
