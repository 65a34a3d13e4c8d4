#pragma once
// Commands answered by the audio layer: playback controls, the audio cache,
// the WAV playback paths, the input-level check, the voice selection and the
// device lists.
namespace parlanto::app {
class Dispatcher;
}

namespace parlanto::audio {

void bind_audio_commands(app::Dispatcher& d);

}  // namespace parlanto::audio
