#pragma once
namespace parlanto::app {
class Dispatcher;

// Audio backend, speak output, caption languages and transcript
// retention commands, answered from the shared states of start-up.
void bind_state_commands(Dispatcher& d);

}  // namespace parlanto::app
