#pragma once
namespace parlanto::commands {
class Dispatcher;
}

namespace parlanto::app {

// Audio backend and caption-language commands, answered from the shared
// states of start-up.
void bind_state_commands(commands::Dispatcher& d);

}  // namespace parlanto::app
