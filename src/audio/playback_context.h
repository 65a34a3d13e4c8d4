#pragma once
// The two shared states every playback path reaches through the application
// handle: the playback owner and the speak output.
#include <memory>

#include "audio/playback_manager.h"
#include "audio/speak_output.h"
#include "platform/shell/app.h"
#include "support/result.h"

namespace parlanto::audio {

struct PlaybackContext {
    std::shared_ptr<PlaybackManager> manager;
    std::shared_ptr<audio::SpeakOutputState> speak;
    audio::SpeakOutput& output() const { return *speak->output; }
};

// Both are registered at start-up before any command can run.
inline Result<PlaybackContext> playback_context(platform::shell::App& app) {
    PlaybackContext p{app.try_state<PlaybackManager>(), app.try_state<audio::SpeakOutputState>()};
    if (!p.manager || !p.speak || !p.speak->output) return err("playback state is not available");
    return p;
}

}  // namespace parlanto::audio
