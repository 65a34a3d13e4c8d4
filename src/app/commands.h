#pragma once
// Binds every command body that exists to the dispatcher. Each owner keeps
// its bodies next to its code; this is the one place that wires them.
#include "app/dispatcher.h"
#include "support/env.h"

namespace parlanto::app {

// The bodies that live in the start-up layer and the dispatcher itself.
void bind_app_commands(Dispatcher& d, const support::EnvFn& env);

// Everything: the app's own bodies and each subsystem's.
void bind_all_commands(Dispatcher& d, const support::EnvFn& env);

}  // namespace parlanto::app
