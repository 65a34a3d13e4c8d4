/*
 * Carries out playback commands in two steps: PlaybackManager changes its record and answers with
 * what it acted on, then the speak output is told, provided something changed. The returned bool
 * says whether there was anything to act on, so false is a normal answer and not an error. The
 * local-monitor stop runs the other way round, output first.
 */
#include "audio/playback_commands.h"

#include "audio/playback_context.h"
#include "audio/speak_output.h"
#include "platform/shell/app.h"
#include "support/console.h"

namespace parlanto::audio {

Result<bool> stop_playback(platform::shell::App& app) {
    auto p = playback_context(app);
    if (!p) return err(p.error());
    const auto stopped = p->manager->stop();
    if (stopped) {
        // The manager has already let go of the playback here, so an error from the output does
        // not bring it back.
        if (auto r = p->output().stop(*stopped); !r) return err(r.error());
    }
    console::out("[audio] stop_playback -> {} (active={})", stopped.has_value(), p->manager->is_active());
    return stopped.has_value();
}

namespace {

// Pause or resume: the manager's change first, then the speak output with the
// id the change applied to.
Result<bool> pause_or_resume(platform::shell::App& app, bool pause) {
    auto p = playback_context(app);
    if (!p) return err(p.error());
    const auto changed = pause ? p->manager->pause_current() : p->manager->resume_current();
    if (changed) {
        auto& out = p->output();
        // Uses the id the manager returned instead of asking for the current one again, as another
        // playback may have taken over in between.
        if (auto r = pause ? out.pause(*changed) : out.resume(*changed); !r) return err(r.error());
    }
    console::out("[audio] {}_playback -> {} (active={}, paused={})", pause ? "pause" : "resume", changed.has_value(),
                 p->manager->is_active(), p->manager->is_paused());
    return changed.has_value();
}

}  // namespace

Result<bool> pause_playback(platform::shell::App& app) { return pause_or_resume(app, true); }
Result<bool> resume_playback(platform::shell::App& app) { return pause_or_resume(app, false); }

PlaybackState get_playback_state(platform::shell::App& app) {
    // Needs the manager alone, so it answers without a speak output too, and reads Idle when no
    // manager is registered.
    auto m = app.try_state<PlaybackManager>();
    return m ? m->state() : PlaybackState::Idle;
}

Result<bool> stop_playback_if_current(platform::shell::App& app, std::uint64_t playback_id) {
    auto p = playback_context(app);
    if (!p) return err(p.error());
    const bool stopped = p->manager->stop_if_current(playback_id);
    if (stopped) {
        if (auto r = p->output().stop(playback_id); !r) return err(r.error());
    }
    console::out("[audio] stop_playback_if_current({}) -> {} (active={})", playback_id, stopped,
                 p->manager->is_active());
    return stopped;
}

Result<bool> stop_local_monitor_playback(platform::shell::App& app) {
    auto p = playback_context(app);
    if (!p) return err(p.error());
    // The monitor is switched off even if no playback has one. If this fails, the manager's
    // monitor flag is left untouched.
    if (auto st = p->output().set_monitor_enabled(false); !st) return err(st.error());
    const bool stopped = p->manager->stop_local_monitor();
    console::out("[audio] stop_local_monitor_playback -> {} (active={})", stopped, p->manager->is_active());
    return stopped;
}

}  // namespace parlanto::audio
