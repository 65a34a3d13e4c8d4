#pragma once
// The push-to-talk commands of the UI: their record checks and bodies.
#include "commands/dispatcher.h"

namespace parlanto::realtime {

void bind_speak_voice_commands(commands::Dispatcher& dispatcher);

}  // namespace parlanto::realtime
