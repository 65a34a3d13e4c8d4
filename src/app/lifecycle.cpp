#include "app/lifecycle.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <csignal>
#include <memory>
#include <mutex>
#include <vector>

#include "app/remote_config.h"
#include "app_context/description.h"
#include "audio/speak_output.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/session.h"
#include "infra/account_commands.h"
#include "runtime/signal_stream.h"
#include "support/console.h"
#include "support/dirs.h"
#include "support/files.h"
#include "transcript/storage.h"

namespace parlanto::app::lifecycle {

namespace {

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// The first signal asks for the orderly exit; later ones (a second Ctrl-C, a
// logout's SIGHUP then SIGTERM) find it under way and change nothing.
runtime::Task<void> signal_task(shell::App* app, std::shared_ptr<runtime::SignalStream> stream) {
    bool requested = false;
    for (;;) {
        try {
            (void)co_await stream->next();
        } catch (const std::exception&) {
            co_return;  // the runtime is stopping
        }
        if (requested) continue;
        requested = true;
        console::out("[app:lifecycle] exit requested by Unix signal");
        app->exit(0);
    }
}

// The listener's signal registration is kept for the rest of the process:
// releasing it puts the default actions back, and a signal arriving during
// the rest of the exit would then end the process before it is done. The
// stream is never destroyed (after the runtime has gone, its handler only
// writes to a closed notification pipe).
void keep_for_process(std::shared_ptr<runtime::SignalStream> stream) {
    static auto* kept = new std::vector<std::shared_ptr<runtime::SignalStream>>();
    static std::mutex mu;
    std::lock_guard lock(mu);
    kept->push_back(std::move(stream));
}

// The temporary files of the application's own atomic writes that a killed
// run left behind, in the application's own folders only:
// "<name>.tmp-<pid>-<n>" (or an earlier version's "<name>.tmp-<pid>") of a
// process that no longer runs (consent, the cached client configuration,
// saved audio, the installation identity), "deployment-config.tmp" and the
// transcript preferences' ".preferences-<id>.tmp". The diagnostics store
// removes its own.
void remove_leftover_temporaries(const std::filesystem::path& data_dir, const support::EnvFn& env) {
    auto in_data_dir = [](std::string_view name) {
        return name == "deployment-config.tmp" || support::is_leftover_temporary_name(name);
    };
    auto in_transcripts = [](std::string_view name) {
        return name.size() > 17 && name.starts_with(".preferences-") && name.ends_with(".tmp");
    };
    std::size_t removed = 0;
    if (!data_dir.empty()) {
        removed += support::remove_leftover_temporaries(data_dir, in_data_dir);
        removed += support::remove_leftover_temporaries(transcript::make_config(data_dir).dir, in_transcripts);
    }
    if (auto dirs = support::resolve_dirs(env)) {
        removed +=
            support::remove_leftover_temporaries(dirs->app_cache() / "audio", support::is_leftover_temporary_name);
        removed += support::remove_leftover_temporaries(dirs->installation_id_fallback().parent_path(),
                                                        support::is_leftover_temporary_name);
    }
    if (removed > 0) console::out("[app:lifecycle] removed {} temporary files left by an earlier run", removed);
}

}  // namespace

void start_signal_listener(shell::App& app, runtime::Runtime& rt) {
    std::shared_ptr<runtime::SignalStream> stream;
    try {
        stream =
            std::make_shared<runtime::SignalStream>(rt.executor(), std::initializer_list<int>{SIGTERM, SIGINT, SIGHUP});
    } catch (const std::exception& e) {
        console::error("[app:lifecycle] signal registration failed: {}", e.what());
        return;
    }
    keep_for_process(stream);
    rt.spawn(signal_task(&app, std::move(stream)), "signal-listener");
}

Status setup(shell::App& app, runtime::Runtime& rt, const SetupInputs& inputs, const support::EnvFn& env) {
    // Another instance of the application has been turned away by now, so no
    // write of ours is in flight.
    remove_leftover_temporaries(inputs.data_dir, env);
    auto diag = diagnostics::initialize(diagnostics::init_options_from(env, std::string(app_context::kVersion)));
    if (!diag) return err(diag.error());
    app.manage(std::make_shared<diagnostics::DiagnosticsState>(*diag));

    start_signal_listener(app, rt);
    infra::install_refresh_requester(app);

    if (inputs.remote_config_url && !blank(*inputs.remote_config_url)) {
        rt.spawn(remote_config::background_fetch(*inputs.remote_config_url, inputs.data_dir), "remote-config-fetch");
    }
    return {};
}

void on_run_event(shell::App& app, shell::RunEvent event) {
    switch (event) {
        case shell::RunEvent::Exit: {
            console::out("[app:lifecycle] releasing meeting microphone");
            if (auto out = app.try_state<audio::SpeakOutputState>(); out && out->output) out->output->shutdown();
            if (auto diag = app.try_state<diagnostics::DiagnosticsState>()) diagnostics::mark_clean_exit(*diag);
            break;
        }
        case shell::RunEvent::Reopen:
            if (auto st = recover_main_window(app); !st)
                console::error("[app:lifecycle] could not reopen main window: {}", st.error());
            break;
        default: break;
    }
}

void on_window_event(shell::App&, std::string_view, std::string_view) {}

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string&) {
    console::out("[desktop-auth] second app instance received argument_count={}", args.size());
    if (auto st = recover_main_window(app); !st)
        console::error("[app:lifecycle] could not restore main window: {}", st.error());
}

Status recover_main_window(shell::App& app) {
    if (!app.has_window("main")) {
        const auto* row = app.description().window("main");
        if (!row) return err("window not found");
        if (auto st = app.create_window(*row); !st) return st;
    }
    for (const char* op : {"show", "unminimize", "set_focus"}) {
        if (auto r = app.window_op("main", op, nlohmann::json::object()); !r) return err(r.error());
    }
    return {};
}

}  // namespace parlanto::app::lifecycle
