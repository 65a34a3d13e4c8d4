#pragma once
// Commands answered by the audio platform: the meeting-source catalog.
namespace parlanto::app {
class Dispatcher;
}

namespace parlanto::audio_platform {

void bind_audio_platform_commands(app::Dispatcher& d);

}  // namespace parlanto::audio_platform
