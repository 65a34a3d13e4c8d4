#pragma once
// The account commands of the web UI (server token, desktop auth secrets,
// installation id hash) and the server-token refresh requester, as the
// application binds and installs them. Their names, arguments and answers are
// their rows in the command table (commands/command_table.cpp).
namespace parlanto::commands {
class Dispatcher;
}
namespace parlanto::platform::shell {
class App;
}

namespace parlanto::infra {

void bind_account_commands(commands::Dispatcher& d);

// The refresh requester of the setup step: emits
// "server-auth-refresh-required" (null payload) to the main window. It does
// not wait for the answer; the UI pushes its token with set_server_auth_token.
void install_refresh_requester(platform::shell::App& app);

}  // namespace parlanto::infra
