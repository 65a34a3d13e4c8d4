#pragma once
// The push-to-talk commands of the UI: their record checks and bodies.
#include "app/dispatcher.h"

namespace parlanto::realtime {

void bind_speak_voice_commands(app::Dispatcher& dispatcher);

}  // namespace parlanto::realtime
