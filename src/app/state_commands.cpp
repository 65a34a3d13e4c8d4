// Commands answered from the shared states start-up registers: the audio
// backend choice and the caption languages of the realtime state.
#include "app/state_commands.h"

#include "app/commands.h"
#include "commands/dispatcher.h"
#include "audio/audio_backend.h"
#include "realtime/core/realtime_state.h"
#include "realtime/core/records.h"

namespace parlanto::app {

namespace {

void bind_audio_backend_commands(Dispatcher& d) {
    d.register_state<audio::AudioBackendState>("AudioBackendState");
    d.register_record("AudioBackendConfig", [](const Json& v) -> Status {
        auto r = audio::parse_audio_backend_config(v);
        if (!r) return err(r.error());
        return {};
    });
    d.bind_sync("get_audio_backend_config",
                [](Call& c) -> Result<OrderedJson> { return c.state<audio::AudioBackendState>()->get().to_json(); });
    d.bind_sync("set_audio_backend_config", [](Call& c) -> Result<Json> {
        auto config = audio::parse_audio_backend_config(c.value("config"));
        if (!config) return err(config.error());
        audio::set_audio_backend_config(*c.state<audio::AudioBackendState>(), config->listen, config->speak);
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
        if (!shared) return err(std::string(realtime::kStateMissingText));
        auto languages = realtime::parse_transcript_languages(c.value("languages"));
        if (!languages) return err(languages.error());
        realtime::update_transcript_languages(*shared, std::move(*languages));
        return nullptr;
    });
}

}  // namespace

void bind_state_commands(commands::Dispatcher& d) {
    bind_audio_backend_commands(d);
    bind_realtime_state_commands(d);
}

}  // namespace parlanto::app
