// A minimal application on the WebKitGTK backend for the display tests: the
// three windows of the description, the plugins, and get_system_locale.
//   --placeholder  the stand-in pages instead of the embedded UI
//   --check-page   a page that fetches PARLANTO_CHECK_API_BASE_URL + "/v1/check"
//                  and opens a save dialog, logging each outcome (the checks
//                  of the test-build switches)
#include <cstdlib>
#include <string>

#include "app_context/assets.h"
#include "app_context/description.h"
#include "commands/command_table.h"
#include "platform/shell/command_grants.h"
#include "platform/shell/app.h"
#include "platform/shell/backends.h"
#include "platform/shell/plugins.h"
#include "support/console.h"

namespace parlanto::app_context {
// Declared here by hand, so the signature must match the definition that is linked in.
std::span<const EmbeddedAsset> check_assets();
}

namespace shell = parlanto::platform::shell;

namespace {

// One object answers the page's commands and says which windows may call them. The grants come
// from the application's own command table, so the host applies the real permissions even though
// it implements just two commands.
class Handler : public shell::CommandHandler, public shell::CommandGrants {
public:
    unsigned granted_windows(std::string_view command) const override {
        return parlanto::commands::granted_windows(command);
    }
    // Returns true once the call has been answered through its resolver, and false for a command
    // it does not know, which it leaves unanswered.
    bool handle(shell::Invoke call) override {
        parlanto::console::out("[host] command {} from {}", call.command, call.window);
        if (call.command == "get_deployment_config") {
            const char* api = std::getenv("PARLANTO_CHECK_API_BASE_URL");
            // Without the variable the page gets null, not an object with an empty address.
            call.resolver.resolve(api ? shell::Json{{"apiBaseUrl", api}} : shell::Json(nullptr));
            return true;
        }
        if (call.command != "get_system_locale") return false;
        const char* v = std::getenv("LANG");
        // LC_ALL is read only when LANG is unset; a LANG that is set but empty is returned as it
        // is. The value goes out unchanged, for example "de_DE.UTF-8".
        if (!v) v = std::getenv("LC_ALL");
        call.resolver.resolve(v ? v : "en-US");
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Only the first argument selects the mode; any other value, or none, gives the embedded UI.
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool placeholder = mode == "--placeholder";
    const bool check = mode == "--check-page";
    std::string error;
    auto backend = shell::make_webkit_backend(&error, placeholder ? parlanto::app_context::placeholder_assets()
                                                      : check     ? parlanto::app_context::check_assets()
                                                                  : parlanto::app_context::embedded_assets());
    if (!backend) {
        parlanto::console::error("[host] {}", error);
        return 2;
    }
    shell::App app;
    app.set_args({argv, argv + argc});
    app.add_plugin(shell::make_opener_plugin());
    app.add_plugin(shell::make_dialog_plugin());
    app.add_plugin(shell::make_process_plugin());
    app.add_plugin(shell::make_log_plugin({}));
    app.set_command_handler(std::make_shared<Handler>());
    app.set_run_event_handler([](shell::App& a, shell::RunEvent e) {
        // Other run events pass silently; the line below is printed once the application reports
        // Ready.
        if (e != shell::RunEvent::Ready) return;
        std::string labels;
        for (auto& l : a.window_labels()) labels += (labels.empty() ? "" : ",") + l;
        // The result can be empty, in which case "?" is logged instead of a value.
        auto visible = a.window_op("main", "is_visible", {});
        parlanto::console::out("[host] ready windows={} main_visible={}", labels, visible ? visible->dump() : "?");
    });
    parlanto::console::out("[host] assets={}", placeholder ? "placeholder"
                                               : check     ? "check"
                                                           : parlanto::app_context::embedded_assets_origin());
    auto origins = parlanto::app_context::build_origins();
    // The same variable that get_deployment_config reports, so the description and the page name
    // the same API.
    if (const char* api = std::getenv("PARLANTO_CHECK_API_BASE_URL")) origins.api_origin = api;
    return app.run_with(parlanto::app_context::build_description(origins), std::move(backend));
}
