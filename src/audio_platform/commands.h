#pragma once
// Commands answered by the audio platform: the meeting-source catalog, the
// platform's capabilities and the speak output ("Parlanto Microphone").
namespace parlanto::commands {
class Dispatcher;
}

namespace parlanto::audio_platform {

// The meeting-source catalog and the platform's capabilities.
void bind_audio_platform_commands(commands::Dispatcher& d);

// The virtual microphone and its local monitor, on the registered
// SpeakOutputState.
void bind_speak_output_commands(commands::Dispatcher& d);

}  // namespace parlanto::audio_platform
