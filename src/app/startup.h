#pragma once
// Process entry and the start-up sequence: configuration, service settings,
// shared states, shell plugins, the application description (built on its
// own thread with an 8 MiB stack) and the event loop.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/description.h"
#include "support/env.h"
#include "support/result.h"

namespace parlanto::app {

inline constexpr std::string_view kRendererSwitch = "--parlanto-renderer";

// An exit code when the arguments ask for the renderer helper (the switch
// anywhere, followed by at least three arguments); nullopt to start the
// application.
std::optional<int> run_renderer_helper_from_args(const std::vector<std::string>& args);

// The whole start; answers the process exit code.
int run(const std::vector<std::string>& args);
int run(const std::vector<std::string>& args, const support::EnvFn& env);

// The start-up error dialog's texts for a preferred locale ("zh-Hans-CN",
// "pt_BR", "it"): English unless the locale's language is one of zh, ja, ko,
// es, de, fr, pt.
struct StartupErrorText {
    std::string title;
    std::string description;
};
StartupErrorText startup_error_text(std::string_view locale);

// The user's interface language: LANGUAGE (its first entry), then LC_ALL,
// LC_MESSAGES, LANG; "" when none is set.
std::string preferred_ui_locale(const support::EnvFn& env);

// Shows the blocking error dialog; where no dialog can be shown (headless,
// no display) its title and text go to standard error.
void show_startup_config_error(std::string_view details, const support::EnvFn& env);

// Builds the application description on a dedicated thread with an 8 MiB
// stack and waits for it. Errors: "unable to create thread with 8MiB stack",
// or the panic's message when the build throws.
Result<app_context::Description> build_description_on_thread(const app_context::DeploymentOrigins& origins);

// The origins the description's policy admits, from a deployment baseline's
// API base URL and identity issuer.
app_context::DeploymentOrigins origins_for(std::string_view api_base_url, std::string_view identity_issuer);

}  // namespace parlanto::app
