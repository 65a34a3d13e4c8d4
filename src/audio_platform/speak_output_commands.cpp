// The speak output commands: the virtual microphone ("Parlanto Microphone")
// and its local monitor, answered from the SpeakOutputState start-up
// registers.
#include <fmt/format.h>

#include "audio_platform/commands.h"
#include "audio_platform/macos/renderer_playback.h"
#include "audio/speak_output.h"
#include "commands/dispatcher.h"
#include "commands/person_texts.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/event_log.h"
#include "runtime/runtime.h"
#include "support/console.h"

namespace parlanto::audio_platform {

using commands::Call;
using commands::Json;
using commands::OrderedJson;
namespace shell = platform::shell;
using audio::SpeakOutputState;
using audio::SpeakOutputStatus;

// Binds the bodies to their rows in the command table. A bind aborts the program unless the name
// has a row of the same kind, so a rename or a change from sync to async must be made in both
// places. The text given to register_state is what the table's "state: SpeakOutputState"
// parameters are looked up by.
void bind_speak_output_commands(commands::Dispatcher& d) {
    d.register_state<SpeakOutputState>("SpeakOutputState");
    d.bind_sync("get_process_virtual_mic_status",
                [](Call& c) -> Result<OrderedJson> { return c.state<SpeakOutputState>()->output->status().to_json(); });
    // Switching the monitor waits while a start-up holds the session.
    d.bind_sync_blocking("set_local_monitor_enabled", [](Call& c) -> Result<Json> {
        if (auto st = c.state<SpeakOutputState>()->output->set_monitor_enabled(c.boolean("enabled")); !st)
            return err(st.error());
        return nullptr;
    });
    d.bind_sync("set_speak_monitor_target", [](Call& c) -> Result<Json> {
        // opt_text gives nullopt when source is absent or null, so a missing choice reaches the
        // output as such and not as an empty text.
        c.state<SpeakOutputState>()->output->set_monitor_target(c.opt_text("source"));
        return nullptr;
    });
    d.bind_async("ensure_process_virtual_mic", [](Call c) -> runtime::Task<Result<OrderedJson>> {
        const bool monitor = c.boolean("monitorEnabled");
        const auto output = c.opt_text("monitorOutputDevice");
        console::out("[virtual-mic:command] ensure requested monitor={} output={}", monitor,
                     macos::renderer::debug_name(output));
        // The job below runs away from this coroutine, so it captures this pointer and copies of
        // the two arguments and holds no reference to c.
        shell::App* app = &c.app();
        // Starting the output blocks for seconds.
        Result<SpeakOutputStatus> r = err("");
        // Named before the co_await: GCC 12 can destroy temporaries inside
        // a co_await twice.
        auto job = [app, monitor, output]() -> Result<SpeakOutputStatus> {
            auto out = app->try_state<SpeakOutputState>();
            // Errors travel back from here as values. The status is read after ensure has
            // succeeded, so the answer describes the started output.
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
            // A standard exception is answered here with its own code and leaves before the
            // diagnostic event below, which covers errors the job returned. Other exceptions pass
            // on to the dispatcher's catch.
            co_return err(commands::person_error("VIRTUAL_MIC_SETUP_FAILED", e.what()));
        }
        if (!r) {
            // Recording is optional: without a registered DiagnosticsState the caller still gets
            // the error.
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

}  // namespace parlanto::audio_platform
