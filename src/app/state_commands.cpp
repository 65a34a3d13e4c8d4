// Commands answered from the shared states start-up registers: the audio
// backend choice, the speak output and the caption languages of the realtime
// state.
#include "app/state_commands.h"

#include "app/dispatcher.h"
#include "audio/audio_backend.h"
#include "audio_platform/macos/renderer_playback.h"
#include "audio/speak_output.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/event_log.h"
#include "realtime/realtime_state.h"
#include "realtime/records.h"
#include "support/console.h"

namespace parlanto::app {

namespace {

using audio::SpeakOutputState;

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
    // Switching the monitor waits while a start-up holds the session.
    d.bind_sync_blocking("set_local_monitor_enabled", [](Call& c) -> Result<Json> {
        if (auto st = c.state<SpeakOutputState>()->output->set_monitor_enabled(c.boolean("enabled")); !st)
            return err(st.error());
        return nullptr;
    });
    d.bind_sync("set_speak_monitor_target", [](Call& c) -> Result<Json> {
        c.state<SpeakOutputState>()->output->set_monitor_target(c.opt_text("source"));
        return nullptr;
    });
    d.bind_async("ensure_process_virtual_mic", [](Call c) -> runtime::Task<Result<OrderedJson>> {
        const bool monitor = c.boolean("monitorEnabled");
        const auto output = c.opt_text("monitorOutputDevice");
        console::out("[virtual-mic:command] ensure requested monitor={} output={}", monitor,
                     audio_platform::macos::renderer::debug_name(output));
        shell::App* app = &c.app();
        // Starting the output blocks for seconds.
        Result<audio::SpeakOutputStatus> r = err("");
        // Named before the co_await: GCC 12 can destroy temporaries inside
        // a co_await twice.
        auto job = [app, monitor, output]() -> Result<audio::SpeakOutputStatus> {
            auto out = app->try_state<SpeakOutputState>();
            if (auto st = out->output->ensure(*app, monitor, output); !st) return err(st.error());
            auto status = out->output->status();
            console::out("[virtual-mic:command] ensure complete ready={} renderer_pid={} uid={}", status.ready,
                         status.renderer_pid ? fmt::format("Some({})", *status.renderer_pid) : std::string("None"),
                         status.uid);
            return status;
        };
        try {
            auto task = runtime::run_blocking(std::move(job));
            r = co_await std::move(task);
        } catch (const std::exception& e) {
            co_return err(fmt::format("Parlanto Microphone 初始化任务失败: {}", e.what()));
        }
        if (!r) {
            if (auto diag = app->try_state<diagnostics::DiagnosticsState>()) {
                diagnostics::DiagnosticEvent ev;
                ev.event_type = "virtual_mic_failure";
                ev.severity = "error";
                ev.feature = "virtual_microphone";
                ev.code = "VIRTUAL_MIC_START_FAILED";
                ev.message = r.error();
                (void)diagnostics::append_event_for_session(*diag, ev, (*diag)->session_id);
            }
            co_return err(r.error());
        }
        co_return r->to_json();
    });
    // Accepts its argument and has nothing to prepare on this platform.
    d.bind_async("prepare_listen_target",
                 [](Call) -> runtime::Task<Result<OrderedJson>> { co_return OrderedJson(nullptr); });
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

}  // namespace

void bind_state_commands(Dispatcher& d) {
    bind_audio_backend_commands(d);
    bind_speak_output_commands(d);
    bind_realtime_state_commands(d);
}

}  // namespace parlanto::app
