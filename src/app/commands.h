#pragma once
// Binds every command body that exists to the dispatcher. Each owner keeps
// its bodies next to its code; this is the one place that wires them.
#include "commands/dispatcher.h"
#include "support/env.h"

namespace parlanto::app {

using commands::Call;
using commands::Dispatcher;
using commands::Json;
using commands::OrderedJson;

// The bodies that belong to the application itself: the system locale, the
// deployment configuration, the speech experiment switch and the pilot-only
// commands.
void bind_app_commands(Dispatcher& d, const support::EnvFn& env);

// Everything: the app's own bodies and each subsystem's.
void bind_all_commands(Dispatcher& d, const support::EnvFn& env);

}  // namespace parlanto::app
