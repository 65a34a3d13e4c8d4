// Commands answered from the shared states start-up registers: the audio
// backend choice and the caption languages of the realtime state.
#include "app/state_commands.h"

#include "audio/audio_backend.h"
#include "commands/dispatcher.h"
#include "realtime/core/realtime_state.h"
#include "realtime/core/records.h"

namespace parlanto::app {

namespace {

using commands::Call;
using commands::Dispatcher;
using commands::Json;
using commands::OrderedJson;

void bind_audio_backend_commands(Dispatcher& d) {
    // The state, the record type and its parser are registered under the same type that the
    // handlers below use to look them up.
    d.register_state<audio::AudioBackendState>("AudioBackendState");
    d.register_record<audio::AudioBackendConfig>("AudioBackendConfig", audio::parse_audio_backend_config);
    // get() returns a copy made under the state's lock, so the JSON is built after the lock is
    // released.
    d.bind_sync("get_audio_backend_config",
                [](Call& c) -> Result<OrderedJson> { return c.state<audio::AudioBackendState>()->get().to_json(); });
    d.bind_sync("set_audio_backend_config", [](Call& c) -> Result<Json> {
        // The parser registered above requires both listen and speak, so a call replaces the whole
        // pair and cannot change one side alone.
        const auto& config = c.record<audio::AudioBackendConfig>("config");
        audio::set_audio_backend_config(*c.state<audio::AudioBackendState>(), config.listen, config.speak);
        // The null pointer converts to JSON null: success carries no value.
        return nullptr;
    });
}

void bind_realtime_state_commands(Dispatcher& d) {
    d.register_record<realtime::ListenConfig>("ListenConfig", realtime::parse_listen_config);
    d.register_record<realtime::SpeakConfig>("SpeakConfig", realtime::parse_speak_config);
    d.register_record<realtime::TranscriptLanguages>("TranscriptLanguages", realtime::parse_transcript_languages);
    d.bind_sync("update_transcript_languages", [](Call& c) -> Result<Json> {
        auto shared = c.state<realtime::SharedRealtimeState>();
        // Without a realtime state the command answers with an error text, since the next line
        // dereferences the pointer.
        if (!shared) return err(std::string(realtime::kStateMissingText));
        realtime::update_transcript_languages(*shared, c.record<realtime::TranscriptLanguages>("languages"));
        return nullptr;
    });
}

}  // namespace

void bind_state_commands(commands::Dispatcher& d) {
    bind_audio_backend_commands(d);
    bind_realtime_state_commands(d);
}

}  // namespace parlanto::app
