#pragma once
// Commands answered by the audio layer: playback controls, the audio cache and
// the WAV playback paths.
namespace parlanto::app {
class Dispatcher;
}

namespace parlanto::audio {

void bind_audio_commands(app::Dispatcher& d);

}  // namespace parlanto::audio
