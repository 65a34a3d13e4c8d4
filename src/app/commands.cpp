#include "app/commands.h"

#include "app/deployment_config.h"
#include "app/platform_locale.h"
#include "realtime/speech_experiment.h"

namespace parlanto::app {

namespace {
constexpr const char* kPilotOnly = "Pilot test only";

Json deployment_json() {
    auto c = deployment_config::get_deployment_config();
    if (!c) return nullptr;
    return Json::parse(c->to_json());
}
}  // namespace

void bind_app_commands(Dispatcher& d, const support::EnvFn& env) {
    d.bind_sync("get_system_locale", [env](Call&) -> Result<Json> { return platform_locale::system_locale(env); });
    d.bind_sync("get_deployment_config", [](Call&) -> Result<Json> { return deployment_json(); });
    d.bind_sync("get_audio_platform_capabilities", [](Call&) -> Result<Json> { return audio_platform_capabilities(); });

    d.register_state<realtime::SpeechExperiment>("SpeechExperiment");
    d.bind_sync("set_speech_experiment", [](Call& c) -> Result<Json> {
        auto exp = c.state<realtime::SpeechExperiment>();
        bool enabled = c.boolean("enabled");
        if (!enabled) {
            exp->enabled.store(false, std::memory_order_release);
            return nullptr;
        }
        if (!exp->available.load(std::memory_order_acquire))
            return err("Speech 实验仅在开发构建的同一 remote Server 上可用");
        exp->enabled.store(true, std::memory_order_release);
        return nullptr;
    });

    // The local timing probes and the pilot test commands are not part of
    // this build: they answer after their arguments have been taken.
    for (const char* name : {"start_local_timing_probe", "get_local_timing_probe", "stop_local_timing_probe"})
        d.bind_sync(name, [](Call&) -> Result<Json> { return err(kPilotOnly); });
    for (const char* name : {"send_speak_pcm_test_input", "start_speak_pcm_test_pipeline", "run_speak_boundary_probe",
                             "run_pcm_test_trial", "run_speak_test_trial"})
        d.bind_async(name, [](Call) -> runtime::Task<Result<Json>> { co_return err(kPilotOnly); });
}

void bind_all_commands(Dispatcher& d, const support::EnvFn& env) { bind_app_commands(d, env); }

}  // namespace parlanto::app
