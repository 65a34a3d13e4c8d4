#pragma once
// The callbacks start-up installs in the shell: the setup step, the Unix
// signal listener, the run-event handler (exit, reopen), the window-event
// handler and the single-instance callback, with the main-window recovery
// they share.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/app.h"
#include "runtime/runtime.h"
#include "support/env.h"
#include "support/result.h"

namespace parlanto::app::lifecycle {

namespace shell = platform::shell;

struct SetupInputs {
    std::optional<std::string> remote_config_url;
    std::filesystem::path data_dir;
};

// Runs once the loop has started and the windows exist: the temporary files
// a killed run left, diagnostics store (only an unresolved data directory
// ends the start; a store that cannot be written runs degraded), signal
// listener, refresh requester, and the background fetch of the remote client
// configuration when its address is set and not blank.
Status setup(shell::App& app, runtime::Runtime& rt, const SetupInputs& inputs, const support::EnvFn& env);

// Listens for SIGTERM, SIGINT and SIGHUP and asks the shell to exit with 0.
void start_signal_listener(shell::App& app, runtime::Runtime& rt);

void on_run_event(shell::App& app, shell::RunEvent event);
void on_window_event(shell::App& app, std::string_view label, std::string_view event);
void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

// Shows the main window, rebuilding it from its description row when it is gone.
Status recover_main_window(shell::App& app);

}  // namespace parlanto::app::lifecycle
