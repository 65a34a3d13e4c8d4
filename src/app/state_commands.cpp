// Commands answered from the shared states start-up registers: the playback
// owner, the audio backend choice, the speak output, the caption languages of
// the realtime state and the transcript retention.
#include "app/state_commands.h"

#include "app/dispatcher.h"
#include "audio/audio_backend.h"
#include "audio/playback_manager.h"
#include "audio_platform/speak_output.h"
#include "realtime/realtime_state.h"
#include "realtime/records.h"
#include "support/console.h"
#include "transcript/storage.h"

namespace parlanto::app {

namespace {

using audio::PlaybackManager;
using audio_platform::SpeakOutputState;

// The registered playback owner and speak output; both are registered before
// any command can run.
struct Playback {
    std::shared_ptr<PlaybackManager> manager;
    std::shared_ptr<SpeakOutputState> output;
};

Result<Playback> playback(Call& c) {
    Playback p{c.state<PlaybackManager>(), c.state<SpeakOutputState>()};
    if (!p.manager || !p.output || !p.output->output) return err("playback state is not available");
    return p;
}

Result<Json> stop_playback(Call& c) {
    auto p = playback(c);
    if (!p) return err(p.error());
    auto id = p->manager->current_id();
    bool stopped = p->manager->stop();
    if (id && stopped) {
        if (auto r = p->output->output->stop(*id); !r) return err(r.error());
    }
    console::out("[audio] stop_playback -> {} (active={})", stopped, p->manager->is_active());
    return stopped;
}

// Pause or resume: the manager's change first, then the speak output with the
// id read before it.
Result<Json> pause_or_resume(Call& c, bool pause) {
    auto p = playback(c);
    if (!p) return err(p.error());
    auto id = p->manager->current_id();
    bool changed = pause ? p->manager->pause_current() : p->manager->resume_current();
    if (changed && id) {
        auto& out = *p->output->output;
        if (auto r = pause ? out.pause(*id) : out.resume(*id); !r) return err(r.error());
    }
    console::out("[audio] {}_playback -> {} (active={}, paused={})", pause ? "pause" : "resume", changed,
                 p->manager->is_active(), p->manager->is_paused());
    return changed;
}

Result<Json> stop_local_monitor_playback(Call& c) {
    auto p = playback(c);
    if (!p) return err(p.error());
    if (auto st = p->output->output->set_monitor_enabled(false); !st) return err(st.error());
    bool stopped = p->manager->stop_local_monitor();
    console::out("[audio] stop_local_monitor_playback -> {} (active={})", stopped, p->manager->is_active());
    return stopped;
}

void bind_playback_commands(Dispatcher& d) {
    d.bind_sync("stop_playback", stop_playback);
    d.bind_sync("pause_playback", [](Call& c) { return pause_or_resume(c, true); });
    d.bind_sync("resume_playback", [](Call& c) { return pause_or_resume(c, false); });
    d.bind_sync("stop_local_monitor_playback", stop_local_monitor_playback);
    d.bind_sync("get_playback_state", [](Call& c) -> Result<Json> {
        auto m = c.state<PlaybackManager>();
        return std::string(audio::playback_state_json(m ? m->state() : audio::PlaybackState::Idle));
    });
}

void bind_audio_backend_commands(Dispatcher& d) {
    d.register_state<audio::AudioBackendState>("AudioBackendState");
    d.register_record("AudioBackendConfig", [](const Json& v) -> Status {
        auto r = audio::parse_audio_backend_config(v);
        if (!r) return err(r.error());
        return {};
    });
    d.bind_sync("get_audio_backend_config", [](Call& c) -> Result<OrderedJson> {
        return c.state<audio::AudioBackendState>()->get().to_json();
    });
    d.bind_sync("set_audio_backend_config", [](Call& c) -> Result<Json> {
        auto config = audio::parse_audio_backend_config(c.value("config"));
        if (!config) return err(config.error());
        audio::set_audio_backend_config(*c.state<audio::AudioBackendState>(), config->listen, config->speak);
        return nullptr;
    });
}

void bind_speak_output_commands(Dispatcher& d) {
    d.register_state<SpeakOutputState>("SpeakOutputState");
    d.bind_sync("get_process_virtual_mic_status", [](Call& c) -> Result<OrderedJson> {
        return c.state<SpeakOutputState>()->output->status().to_json();
    });
    d.bind_sync("set_local_monitor_enabled", [](Call& c) -> Result<Json> {
        if (auto st = c.state<SpeakOutputState>()->output->set_monitor_enabled(c.boolean("enabled")); !st)
            return err(st.error());
        return nullptr;
    });
    d.bind_sync("set_speak_monitor_target", [](Call& c) -> Result<Json> {
        c.state<SpeakOutputState>()->output->set_monitor_target(c.opt_text("source"));
        return nullptr;
    });
}

void bind_realtime_state_commands(Dispatcher& d) {
    d.register_record("ListenConfig", [](const Json& v) -> Status {
        if (auto r = realtime::parse_listen_config(v); !r) return err(r.error());
        return {};
    });
    d.register_record("SpeakConfig", [](const Json& v) -> Status {
        if (auto r = realtime::parse_speak_config(v); !r) return err(r.error());
        return {};
    });
    d.register_record("TranscriptLanguages", [](const Json& v) -> Status {
        auto r = realtime::parse_transcript_languages(v);
        if (!r) return err(r.error());
        return {};
    });
    d.bind_sync("update_transcript_languages", [](Call& c) -> Result<Json> {
        auto shared = c.state<realtime::SharedRealtimeState>();
        if (!shared) return err("state lock error: realtime state is not available");
        auto languages = realtime::parse_transcript_languages(c.value("languages"));
        if (!languages) return err(languages.error());
        realtime::update_transcript_languages(*shared, std::move(*languages));
        return nullptr;
    });
}

void bind_transcript_retention_commands(Dispatcher& d) {
    using transcript::TranscriptConfig;
    d.register_state<TranscriptConfig>("TranscriptConfig");
    d.bind_sync("get_transcript_retention_days", [](Call& c) -> Result<Json> {
        auto days = transcript::get_retention_days(*c.state<TranscriptConfig>());
        if (!days) return err(days.error());
        return *days;
    });
    d.bind_sync("set_transcript_retention_days", [](Call& c) -> Result<Json> {
        const auto days = c.u64("days");  // the argument reader has checked the u32 range
        if (auto st = transcript::set_retention_days(*c.state<TranscriptConfig>(), static_cast<std::uint32_t>(days));
            !st)
            return err(st.error());
        return nullptr;
    });
}

}  // namespace

void bind_state_commands(Dispatcher& d) {
    bind_playback_commands(d);
    bind_audio_backend_commands(d);
    bind_speak_output_commands(d);
    bind_realtime_state_commands(d);
    bind_transcript_retention_commands(d);
}

}  // namespace parlanto::app
