#pragma once
// Commands answered by the audio layer: playback controls, the audio cache,
// the WAV playback paths, the input-level check, the voice selection and the
// device lists.
namespace parlanto::commands {
class Dispatcher;
}

namespace parlanto::audio {

void bind_audio_commands(commands::Dispatcher& d);

}  // namespace parlanto::audio
