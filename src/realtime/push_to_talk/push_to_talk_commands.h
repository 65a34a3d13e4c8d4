#pragma once
// The push-to-talk commands of the UI: their record checks and bodies.
#include "commands/dispatcher.h"
#include "realtime/core/pipeline_settings.h"

namespace parlanto::realtime {

// `settings` is asked at each start of a recording.
void bind_speak_voice_commands(commands::Dispatcher& dispatcher, PipelineSettingsSource settings);

}  // namespace parlanto::realtime
