#pragma once
// Commands answered by the audio platform: the meeting-source catalog, the
// platform's capabilities and the speak output ("Parlanto Microphone").
namespace parlanto::commands {
class Dispatcher;
}

namespace parlanto::audio_platform {

// list_process_audio_sources and get_audio_platform_capabilities.
void bind_audio_platform_commands(commands::Dispatcher& d);

// The virtual microphone and its local monitor, on the registered
// SpeakOutputState: get_process_virtual_mic_status,
// set_local_monitor_enabled, set_speak_monitor_target,
// ensure_process_virtual_mic, prepare_listen_target.
void bind_speak_output_commands(commands::Dispatcher& d);

}  // namespace parlanto::audio_platform
