#pragma once
// Commands answered by the audio layer: playback controls, the audio cache,
// the WAV playback paths, the input-level check, the voice selection and the
// device lists.
#include <cstdint>
#include <functional>

#include "audio/capture.h"

namespace parlanto::commands {
class Dispatcher;
}

namespace parlanto::audio {

// The settings the commands read, filled by start-up.
struct AudioCommandSettings {
    // The microphone's rate ceiling for the input-level check, read each time
    // a check starts.
    std::function<std::uint32_t()> capture_max_rate = [] { return capture::kDefaultMaxRate; };
};

void bind_audio_commands(commands::Dispatcher& d, AudioCommandSettings settings = {});

}  // namespace parlanto::audio
