#pragma once
// The playback controls of the UI and of push-to-talk: stop, pause, resume,
// the state, a targeted stop and the local-monitor stop. Each changes the
// playback owner first and then tells the speak output the id it acted on.
#include <cstdint>

#include "audio/playback_manager.h"
#include "support/result.h"

namespace parlanto::platform::shell {
class App;
}

namespace parlanto::audio {

Result<bool> stop_playback(platform::shell::App& app);
Result<bool> pause_playback(platform::shell::App& app);
Result<bool> resume_playback(platform::shell::App& app);
PlaybackState get_playback_state(platform::shell::App& app);
Result<bool> stop_playback_if_current(platform::shell::App& app, std::uint64_t playback_id);
Result<bool> stop_local_monitor_playback(platform::shell::App& app);

}  // namespace parlanto::audio
