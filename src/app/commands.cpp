/*
 * Connects command names to the code that answers them. bind_all_commands binds the application's
 * own commands first, then has each subsystem bind its commands on the same dispatcher. The
 * deployment address and the capture rate limit are handed over as functions, so they are looked
 * up when called and not fixed at binding time. Handlers that need the environment keep their own
 * copy of env.
 */
#include "app/commands.h"

#include "commands/person_texts.h"
#include "app/constants.h"
#include "app/deployment_config.h"
#include "app/remote_config.h"
#include "audio/commands.h"
#include "audio_platform/commands.h"
#include "diagnostics/bundle_commands.h"
#include "diagnostics/commands.h"
#include "infra/account_commands.h"
#include "infra/bundle_upload.h"
#include "infra/tts_command.h"
#include "text/text_commands.h"
#include "app/platform_locale.h"
#include "app/state_commands.h"
#include "infra/llm_states.h"
#include "realtime/listen/listen_commands.h"
#include "realtime/push_to_talk/push_to_talk_commands.h"
#include "realtime/speak/speak_pipeline.h"
#include "realtime/speak/speech_experiment.h"
#include "recap/commands.h"
#include "transcript/commands.h"

namespace parlanto::app {

namespace {
constexpr const char* kPilotOnly = "Pilot test only";

// Gives nullopt until the deployment configuration has been initialized, so callers must cope with
// a missing address.
std::optional<std::string> deployment_api_base_url() {
    if (auto c = deployment_config::get_deployment_config()) return c->apiBaseUrl;
    return std::nullopt;
}

// Gives JSON null before initialization. Otherwise it parses the text from to_json into ordered
// JSON, which keeps the declared key order in the reply.
OrderedJson deployment_json() {
    auto c = deployment_config::get_deployment_config();
    if (!c) return nullptr;
    return OrderedJson::parse(c->to_json());
}
}  // namespace

void bind_app_commands(Dispatcher& d, const support::EnvFn& env) {
    // The handler copies env because it runs after this function has returned, when a captured
    // reference might no longer be valid.
    d.bind_sync("get_system_locale", [env](Call&) -> Result<Json> { return platform_locale::system_locale(env); });
    d.bind_sync("get_deployment_config", [](Call&) -> Result<OrderedJson> { return deployment_json(); });

    d.register_state<realtime::SpeechExperiment>("SpeechExperiment");
    // The language-model clients: `translate` takes the speak one,
    // `generate_meeting_recap` the listen one.
    d.register_state<infra::SpeakLLM>("SpeakLLM");
    d.register_state<infra::ListenLLM>("ListenLLM");
    // Switching off works whether or not the experiment is available. Switching on is refused
    // while available is false, and enabled then keeps its earlier value.
    d.bind_sync("set_speech_experiment", [](Call& c) -> Result<Json> {
        auto exp = c.state<realtime::SpeechExperiment>();
        bool enabled = c.boolean("enabled");
        if (!enabled) {
            exp->enabled.store(false, std::memory_order_release);
            return nullptr;
        }
        if (!exp->available.load(std::memory_order_acquire))
            return err(commands::person_error("SPEECH_EXPERIMENT_UNAVAILABLE"));
        exp->enabled.store(true, std::memory_order_release);
        return nullptr;
    });

    // The local timing probes and the pilot test commands are not part of
    // this build: they answer after their arguments have been taken.
    for (const char* name : {"start_local_timing_probe", "get_local_timing_probe", "stop_local_timing_probe"})
        d.bind_sync(name, [](Call&) -> Result<Json> { return err(kPilotOnly); });
    // These handlers are coroutines and take Call by value, so the coroutine frame owns it instead
    // of referring to the caller's object.
    for (const char* name : {"send_speak_pcm_test_input", "start_speak_pcm_test_pipeline", "run_speak_boundary_probe",
                             "run_pcm_test_trial", "run_speak_test_trial"})
        d.bind_async(name, [](Call) -> runtime::Task<Result<Json>> { co_return err(kPilotOnly); });
}

void bind_all_commands(Dispatcher& d, const support::EnvFn& env) {
    bind_app_commands(d, env);
    diagnostics::bind_diagnostics_commands(d);
    // Passes the function itself, not its result; a value read now would stay nullopt if binding
    // came before initialization.
    diagnostics::bind_bundle_commands(d, &deployment_api_base_url, {.sender = infra::bundle_upload_sender()});
    infra::bind_account_commands(d);
    infra::tts::bind_tts_commands(d);
    text::bind_text_commands(d);
    audio_platform::bind_audio_platform_commands(d);
    audio_platform::bind_speak_output_commands(d);
    // Checks initialized before calling get, and uses kDefaultMaxRate until the remote
    // configuration is there.
    audio::bind_audio_commands(d, {.capture_max_rate = [] {
                                   return remote_config::initialized() ? remote_config::get().capture.max_rate
                                                                       : audio::capture::kDefaultMaxRate;
                               }});
    bind_state_commands(d);
    recap::bind_recap_commands(d);
    transcript::bind_transcript_commands(d, [env] { return constants::app_data_dir(env); });
    realtime::bind_listen_commands(d, remote_config::pipeline_settings);
    realtime::bind_speak_voice_commands(d, remote_config::pipeline_settings);
    realtime::bind_speak_commands(d, remote_config::pipeline_settings);
}

}  // namespace parlanto::app
