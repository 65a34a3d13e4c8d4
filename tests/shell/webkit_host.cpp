// A minimal application on the WebKitGTK backend for the display test: the
// three windows of the description, the plugins, and get_system_locale.
#include <cstdlib>
#include <string>

#include "app_context/assets.h"
#include "app_context/description.h"
#include "platform/shell/app.h"
#include "platform/shell/backends.h"
#include "platform/shell/plugins.h"
#include "support/console.h"

namespace shell = parlanto::platform::shell;

namespace {

// Answers two commands and leaves the rest alone: a false return means the resolver was not
// touched and the call was not answered here.
class Handler : public shell::CommandHandler {
public:
    bool handle(shell::Invoke call) override {
        parlanto::console::out("[host] command {} from {}", call.command, call.window);
        if (call.command == "get_deployment_config") {
            // The null result still completes the call, so the page gets an answer instead of
            // waiting.
            call.resolver.resolve(nullptr);
            return true;
        }
        if (call.command != "get_system_locale") return false;
        const char* v = std::getenv("LANG");
        // LC_ALL is read only when LANG is unset, and en-US is the answer when both are. The value
        // is passed on as the environment holds it, with no conversion.
        if (!v) v = std::getenv("LC_ALL");
        call.resolver.resolve(v ? v : "en-US");
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // --placeholder: the stand-in pages instead of the embedded UI.
    const bool placeholder = argc > 1 && std::string(argv[1]) == "--placeholder";
    std::string error;
    auto backend = shell::make_webkit_backend(
        &error, placeholder ? parlanto::app_context::placeholder_assets() : parlanto::app_context::embedded_assets());
    // A null backend means creation failed, and the text to print is in error, whose address was
    // passed in.
    if (!backend) {
        parlanto::console::error("[host] {}", error);
        return 2;
    }
    shell::App app;
    // The range includes the program name and any --placeholder flag, but not the null that ends
    // argv.
    app.set_args({argv, argv + argc});
    app.add_plugin(shell::make_opener_plugin());
    app.add_plugin(shell::make_dialog_plugin());
    app.add_plugin(shell::make_process_plugin());
    app.add_plugin(shell::make_log_plugin({}));
    app.set_command_handler(std::make_shared<Handler>());
    // Plugins, the command handler and this callback are all set before run_with, which takes over
    // the thread of control. Events other than Ready are ignored.
    app.set_run_event_handler([](shell::App& a, shell::RunEvent e) {
        if (e != shell::RunEvent::Ready) return;
        std::string labels;
        // The comma goes in front of every label but the first, so labels a and b print as a,b.
        for (auto& l : a.window_labels()) labels += (labels.empty() ? "" : ",") + l;
        auto visible = a.window_op("main", "is_visible", {});
        // A question mark is printed when the query on the main window gives no result, which
        // keeps it apart from a plain false.
        parlanto::console::out("[host] ready windows={} main_visible={}", labels, visible ? visible->dump() : "?");
    });
    parlanto::console::out("[host] assets={}", placeholder ? "placeholder" : parlanto::app_context::embedded_assets_origin());
    return app.run_with(parlanto::app_context::run_inner(), std::move(backend));
}
