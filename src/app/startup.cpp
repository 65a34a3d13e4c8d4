/*
 * Brings the application up, runs its event loop and returns the exit code. run() goes step by
 * step: it settles the configurations, creates the service clients, registers plugins and shared
 * states, connects the handlers to the runtime, builds the description on a separate thread and
 * hands it to a backend. Later steps rely on earlier ones, so the order matters. A bad service
 * configuration is shown to the person in their own language where a text exists, and ends the
 * start. Failures in tasks and in commands arrive through two hooks that share one recorder.
 */
#include "app/startup.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

#include "support/env.h"  // before app/commands.h, which uses it
#include "app/app_config.h"
#include "app/commands.h"
#include "app/constants.h"
#include "app/deployment_config.h"
#include "commands/dispatcher.h"
#include "diagnostics/panic.h"
#include "app/lifecycle.h"
#include "app/remote_config.h"
#include "platform/shell/backends.h"
#include "platform/shell/plugins.h"
#include "infra/asr/asr_remote.h"
#include "infra/llm_remote.h"
#include "infra/tts.h"
#include "infra/update_fetch.h"
#include "audio/audio_backend.h"
#include "audio/host.h"
#include "audio/playback_manager.h"
#include "audio_platform/macos/host.h"
#include "audio_platform/macos/renderer.h"
#include "realtime/core/realtime_state.h"
#include "transcript/storage.h"
#include "realtime/core/asr_states.h"
#include "infra/llm_states.h"
#include "realtime/speak/speech_experiment.h"
#include "realtime/speak/speak_pipeline.h"
#include "runtime/runtime.h"
#include "support/console.h"
#include "support/dirs.h"
#include "support/memory.h"
#include "support/url.h"

#include <fmt/format.h>

namespace parlanto::app {

namespace shell = platform::shell;

std::optional<int> run_renderer_helper_from_args(const std::vector<std::string>& args) {
    return audio_platform::macos::renderer::run_helper_from_args(args);
}

// Chooses by language alone; the region is cut off and case is ignored. pt_BR.UTF-8 becomes pt,
// and DE becomes de. An empty or unlisted locale falls through to the English text at the end.
StartupErrorText startup_error_text(std::string_view locale) {
    // Without a separator find_first_of returns npos, and std::min turns that into the full
    // length, so a bare "fr" is kept whole.
    std::string lang(locale.substr(0, std::min(locale.find_first_of("_-"), locale.size())));
    std::transform(lang.begin(), lang.end(), lang.begin(), [](unsigned char c) { return std::tolower(c); });
    // zh_CN and zh_TW both arrive here, as the region is already gone.
    if (lang == "zh")
        return {"Parlanto 无法启动",
                "此 Parlanto 版本的配置不正确，无法连接 Parlanto 服务。请重新安装最新版本的 "
                "Parlanto。如果问题仍然存在，请把下面的详细信息提供给客服。"};
    if (lang == "ja")
        return {"Parlanto を起動できません",
                "この Parlanto の構成が正しくないため、Parlanto サービスに接続できません。最新バージョンの Parlanto "
                "を再インストールしてください。問題が解決しない場合は、以下の詳細情報をサポートにお知らせください。"};
    if (lang == "ko")
        return {"Parlanto를 시작할 수 없습니다",
                "이 Parlanto 버전의 구성이 올바르지 않아 Parlanto 서비스에 연결할 수 없습니다. 최신 버전의 Parlanto를 "
                "다시 설치하세요. 문제가 계속되면 아래 세부 정보를 지원팀에 알려 주세요."};
    if (lang == "es")
        return {"No se puede iniciar Parlanto",
                "Esta versión de Parlanto no está configurada correctamente y no puede conectarse al servicio de "
                "Parlanto. Vuelve a instalar la versión más reciente de Parlanto. Si el problema continúa, envía los "
                "detalles siguientes al soporte."};
    if (lang == "de")
        return {"Parlanto kann nicht gestartet werden",
                "Diese Parlanto-Version ist nicht richtig konfiguriert und kann keine Verbindung zum Parlanto-Dienst "
                "herstellen. Bitte installieren Sie die neueste Version von Parlanto erneut. Wenn das Problem "
                "weiterhin besteht, senden Sie die folgenden Details an den Support."};
    if (lang == "fr")
        return {"Impossible de démarrer Parlanto",
                "Cette version de Parlanto n'est pas configurée correctement et ne peut pas se connecter au service "
                "Parlanto. Veuillez réinstaller la dernière version de Parlanto. Si le problème persiste, envoyez les "
                "détails ci-dessous au support."};
    if (lang == "pt")
        return {"Não foi possível iniciar o Parlanto",
                "Esta versão do Parlanto não está configurada corretamente e não consegue se conectar ao serviço "
                "Parlanto. Reinstale a versão mais recente do Parlanto. Se o problema continuar, envie os detalhes "
                "abaixo para o suporte."};
    return {"Parlanto can't start",
            "This version of Parlanto isn't configured correctly and can't connect to the Parlanto service. Please "
            "reinstall the latest version of Parlanto. If the problem continues, send the details below to support."};
}

// Goes through the variables in gettext's order of precedence and returns the first usable entry.
// LANGUAGE may hold a list: fr:en gives fr.
std::string preferred_ui_locale(const support::EnvFn& env) {
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto v = support::non_blank(env, var);
        if (!v) continue;
        std::string first = v->substr(0, v->find(':'));
        // A value that starts with a colon has an empty first entry. The search then moves on to
        // the next variable instead of trying the rest of the list.
        if (!first.empty()) return first;
    }
    return "";
}

// Runs before the shell application exists, so it depends only on the environment. The details are
// appended untranslated below the localized text.
void show_startup_config_error(std::string_view details, const support::EnvFn& env) {
    auto text = startup_error_text(preferred_ui_locale(env));
    std::string message = text.description + "\n\n" + std::string(details);
    const bool headless = support::non_blank(env, "PARLANTO_HEADLESS_SOCKET").has_value();
    const bool display = support::non_blank(env, "DISPLAY") || support::non_blank(env, "WAYLAND_DISPLAY");
    // The dialog is tried only with a display and outside headless mode. If it reports failure,
    // the same title and message go to the console, so the error is not lost.
    if (!headless && display && shell::show_native_error_dialog(text.title, message)) return;
    console::error("{}", text.title);
    console::error("{}", message);
}

namespace {

// Shared by build_description_on_thread and its worker without a lock: the starter fills origins
// before the thread begins and reads the other two fields only after joining it. An empty
// description means the build failed, with the reason in panic.
struct DescriptionJob {
    app_context::DeploymentOrigins origins;
    std::optional<app_context::Description> description;
    std::string panic;
};

// Has the signature pthread_create demands. An exception leaving a thread's start function would
// end the process, so both handlers turn it into text for the starter to report.
void* build_description_thread(void* p) {
    auto* job = static_cast<DescriptionJob*>(p);
    try {
        job->description = app_context::build_description(job->origins);
    } catch (const std::exception& e) {
        job->panic = e.what();
    } catch (...) {
        job->panic = "unknown panic";
    }
    return nullptr;
}

// Every panic is recorded: a task's through the runtime's panic handler, a
// command body's through the dispatcher's exception wall. Before the setup
// step has made the diagnostics store, the hook only prints it.
void record_panic_at(std::optional<std::string> text, std::source_location where) {
    diagnostics::PanicInfo info;
    info.message = std::move(text);
    info.file = where.file_name();
    info.line = where.line();
    info.column = where.column();
    diagnostics::report_panic(info);
}

// The runtime hands over no source position, so the recorded file and line are those of the call
// below and are the same for each task. The task name goes to the console only.
void record_task_panic(std::string_view task, std::string_view what) {
    console::error("[runtime] task {} failed", task);
    record_panic_at(std::string(what), std::source_location::current());
}

// Here the position comes from the dispatcher with the exception. The first argument is ignored,
// so the record is made without it.
void record_command_panic(std::string_view, std::exception_ptr error, std::source_location where) {
    record_panic_at(diagnostics::panic_text(error), where);
}

#ifdef PARLANTO_TEST_SWITCHES
// Test builds only: the suites make panics happen where the application
// would meet them. PARLANTO_TEST_THROW_IN_COMMANDS names commands (comma
// separated) whose bodies throw; PARLANTO_TEST_THROW_IN_TASK names a detached
// task that the setup step starts and that throws.
std::runtime_error test_fault(std::string_view where) {
    return std::runtime_error(fmt::format("test fault in {}", where));
}

// Must run after bind_all_commands, so that the throwing bodies are bound after the regular ones.
void bind_throwing_bodies(Dispatcher& d, const support::EnvFn& env) {
    const auto names = support::non_blank(env, "PARLANTO_TEST_THROW_IN_COMMANDS");
    if (!names) return;
    std::string_view rest = *names;
    while (!rest.empty()) {
        // For "a,b" the first round takes a and leaves b; the second finds no comma, takes b and
        // empties rest, which ends the loop. Blanks are not trimmed: "a, b" looks up b with a
        // leading space.
        const auto comma = rest.find(',');
        const std::string name(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto* entry = commands::find_command(name);
        if (!entry) {
            console::error("[app] PARLANTO_TEST_THROW_IN_COMMANDS: no command {}", name);
            // An unknown name is reported and skipped; the names after it are still bound.
            continue;
        }
        // The command's declared kind decides which binding is used, as sync and async bodies have
        // different signatures.
        if (entry->kind == commands::CommandKind::Sync) {
            d.bind_sync(name,
                        [](commands::Call& c) -> Result<commands::OrderedJson> { throw test_fault(c.command()); });
        } else {
            d.bind_async(name,
                         commands::AsyncBody([](commands::Call c) -> runtime::Task<Result<commands::OrderedJson>> {
                             // The short sleep suspends the coroutine first, so the exception is
                             // thrown on resumption and not during the initial call.
                             co_await runtime::sleep(std::chrono::milliseconds(1));
                             throw test_fault(c.command());
                         }));
        }
    }
}

void start_throwing_task(runtime::Runtime& rt, const support::EnvFn& env) {
    const auto name = support::non_blank(env, "PARLANTO_TEST_THROW_IN_TASK");
    if (!name) return;
    // The name is passed as a parameter, not captured. Parameters are kept in the coroutine frame,
    // while captures would vanish with the temporary lambda before the sleep ends.
    rt.spawn(
        [](std::string task) -> runtime::Task<void> {
            co_await runtime::sleep(std::chrono::milliseconds(1));
            throw test_fault(task);
        }(*name),
        *name);
}
#endif

// Folds two cases into an empty string: an address that cannot be parsed, and one with an opaque
// origin, which serializes as "null". origins_for reads empty as "keep the default".
std::string origin_of(std::string_view url) {
    auto u = support::parse_url(url);
    if (!u) return std::string();
    auto o = u->origin();
    return o == "null" ? std::string() : o;
}

}  // namespace

// Starts from the built-in origins and replaces each one on its own. A usable API address with an
// unusable issuer changes api_origin and leaves identity_origin as it was.
app_context::DeploymentOrigins origins_for(std::string_view api_base_url, std::string_view identity_issuer) {
    auto d = app_context::build_origins();
    if (auto o = origin_of(api_base_url); !o.empty()) d.api_origin = o;
    if (auto o = origin_of(identity_issuer); !o.empty()) d.identity_origin = o;
    return d;
}

// Runs the build on a thread with an 8 MiB stack and waits for it, so to the caller it is an
// ordinary blocking call. An exception in the build comes back as an error text.
Result<app_context::Description> build_description_on_thread(const app_context::DeploymentOrigins& origins) {
    DescriptionJob job{origins, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 8 * 1024 * 1024 is 8388608 bytes. The size has to be set before the thread is created.
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &build_description_thread, &job);
    // The attributes are only read during creation, so they can be released at once, whether or
    // not a thread was started.
    pthread_attr_destroy(&attr);
    // run() compares against this exact text to recognize the case, so both places must change
    // together.
    if (rc != 0) return err("unable to create thread with 8MiB stack");
    pthread_setname_np(thread, "app-context");
    // job lives on this stack frame and the worker writes to it. Without the join the frame could
    // vanish under the worker, and the reads below would race with it.
    pthread_join(thread, nullptr);
    // An exception whose text is empty leaves panic empty too, hence the substitute wording.
    if (!job.description) return err(job.panic.empty() ? std::string("no description") : job.panic);
    return std::move(*job.description);
}

// Supplies the process environment; the other overload accepts any lookup function.
int run(const std::vector<std::string>& args) { return run(args, support::process_env()); }

// Returns 1 for a configuration error or a missing WebKit backend, 101 when the description cannot
// be built, and otherwise the code from the event loop.
int run(const std::vector<std::string>& args, const support::EnvFn& env) {
    // Before any thread of the runtime exists: a few arenas for all of them.
    support::limit_malloc_arenas();

    // 1-2. Data directory and the deployment configuration, resolved once.
    const auto data_dir = constants::app_data_dir(env);
    // A deployment configuration that is already set is kept, and initialize is then not called.
    if (!deployment_config::get_deployment_config()) deployment_config::initialize(data_dir, env);

    // 3-5. Remote client configuration.
    ClientConfig client_config = ClientConfig::load(data_dir);
    lifecycle::SetupInputs setup_inputs{client_config.remote_config_url, data_dir};
    console::out("[app] remote config v{} loaded (vad_rms={:.3f}, hangover={})", client_config.version,
                 client_config.vad.rms_threshold, client_config.vad.hangover_frames);
    // Has to precede anything that reads the stored configuration, because remote_config::get()
    // aborts the process while the slot is empty.
    remote_config::init(client_config);

    // 6-8. Service settings; a configuration error ends the start here.
    auto config = build_app_config(deployment_config::get_deployment_config(), env);
    // Nothing has been registered or started on the runtime yet, so returning here needs no
    // shutdown.
    if (!config) {
        console::error("[app] config error: {}", config.error());
        show_startup_config_error(config.error(), env);
        return 1;
    }

    // 9. The service clients, in this order (the order fixes their client ids).
    const infra::LlmProviderSettings llm_settings{config->remote_llm_server_url, config->remote_llm_timeout_ms,
                                                  config->remote_llm_mode};
    auto speak_llm = infra::create_remote_llm_provider(llm_settings);
    auto listen_llm = infra::create_remote_llm_provider(llm_settings);
    auto tts =
        infra::tts::create_remote_tts_provider({config->remote_tts_server_url, config->remote_tts_timeout_ms,
                                                config->remote_tts_synthesize_timeout_ms, config->remote_tts_mode});
    const infra::asr::AsrProviderSettings asr_settings{config->remote_asr_server_url, config->remote_asr_timeout_ms,
                                                       config->presence_enabled, config->remote_asr_mode};
    auto listen_asr = infra::asr::create_remote_asr_provider(asr_settings, infra::asr::AsrRole::Listen);
    auto speak_asr = infra::asr::create_remote_asr_provider(asr_settings, infra::asr::AsrRole::Speak);

    // 10. The transcripts directory and the removal of expired transcripts;
    // failures are only reported.
    auto transcripts =
        std::make_shared<transcript::TranscriptConfig>(transcript::make_config(constants::app_data_dir(env)));
    if (auto st = transcript::init_storage_dir(*transcripts, data_dir); !st)
        console::error("[app] transcript storage init failed: {}", st.error());
    // Runs even if preparing the directory failed. An error is reported, a positive count is
    // printed and zero stays silent.
    if (auto removed = transcript::cleanup_old_files(*transcripts); !removed)
        console::error("[app] transcript cleanup skipped: {}", removed.error());
    else if (*removed > 0)
        console::out("[app] transcript cleanup: {} expired files removed", *removed);

    // 11. Shell plugins, in their order.
    shell::App app;
    app.set_args(args);
    auto dirs = support::resolve_dirs(env);
    app.add_plugin(shell::make_single_instance_plugin(&lifecycle::on_second_instance, shell::default_runtime_dir()));
    app.add_plugin(shell::make_opener_plugin());
    app.add_plugin(shell::make_dialog_plugin());
    app.add_plugin(shell::make_deep_link_plugin({"parlanto"}));
    app.add_plugin(shell::make_process_plugin());
    // Passes the shell's request on to the fetch code field by field. The list is positional, so
    // its order must match the target type.
    app.add_plugin(shell::make_updater_plugin([](const shell::updater::FetchRequest& r) {
        return infra::update_fetch({r.url, r.timeout, r.max_bytes, r.on_length, r.on_chunk});
    }));
    shell::LogSettings log;
    // If the directories cannot be resolved, log.dir keeps its default and the plugin is still
    // added.
    if (dirs) log.dir = dirs->app_logs();
    log.file_stem = std::string(app_context::kProductName);
    app.add_plugin(shell::make_log_plugin(log));

    // 12. Shared states, in their order.
    auto experiment = std::make_shared<realtime::SpeechExperiment>();
    // The experiment follows the configured LLM timeout, set before the object is shared.
    experiment->timeout_ms = config->remote_llm_timeout_ms;
    app.manage(experiment);
    app.manage(std::make_shared<audio::PlaybackManager>());
    app.manage(std::make_shared<audio::AudioBackendState>());
    std::shared_ptr<audio::AudioHost> audio_host = audio_platform::macos::make_audio_host();
    app.manage(audio_host);
    // The speak output is made by the same host that was registered just above, so the host must
    // be created first.
    app.manage(std::make_shared<audio::SpeakOutputState>(audio::SpeakOutputState{audio_host->make_speak_output()}));
    // Both LLM clients come from one factory and have the same type. The two wrapper structs give
    // each state a distinct type, and the ASR clients below are treated likewise.
    app.manage(std::make_shared<infra::SpeakLLM>(infra::SpeakLLM{std::move(speak_llm)}));
    app.manage(std::make_shared<infra::ListenLLM>(infra::ListenLLM{std::move(listen_llm)}));
    app.manage(std::move(tts));
    app.manage(std::make_shared<realtime::ListenASR>(realtime::ListenASR{std::move(listen_asr)}));
    app.manage(std::make_shared<realtime::SpeakASR>(realtime::SpeakASR{std::move(speak_asr)}));
    auto realtime_state = std::make_shared<realtime::SharedRealtimeState>();
    app.manage(realtime_state);
    // The claims are derived from the realtime state, which therefore has to exist before them.
    app.manage(realtime::input_claims(realtime_state));
    app.manage(std::move(transcripts));

    // 13. Handlers: window events, the setup step and the dispatcher. The
    // runtime outlives every task that holds the application.
    runtime::Runtime rt;
    // Set before the dispatcher exists and before setup can start a task, so early failures are
    // recorded as well.
    rt.set_panic_handler(&record_task_panic);
    auto dispatcher = std::make_shared<Dispatcher>(rt);
    dispatcher->set_panic_reporter(&record_command_panic);
    bind_all_commands(*dispatcher, env);
#ifdef PARLANTO_TEST_SWITCHES
    bind_throwing_bodies(*dispatcher, env);
#endif
    app.set_command_handler(dispatcher);
    app.set_window_event_handler(&lifecycle::on_window_event);
    app.set_run_event_handler(&lifecycle::on_run_event);
    // rt is captured by reference, which holds because the event loop ends before run() returns.
    // The inputs and env are copied into the handler.
    app.set_setup([&rt, setup_inputs, env](shell::App& a) {
        auto st = lifecycle::setup(a, rt, setup_inputs, env);
#ifdef PARLANTO_TEST_SWITCHES
        // The failing test task is started only after a successful setup, when the regular start
        // has gone through.
        if (st) start_throwing_task(rt, env);
#endif
        return st;
    });

    // 14. The application description, on its own 8 MiB thread.
    const auto baseline = deployment_config::embedded(env);
    // The origins come from the embedded configuration, not from the deployment configuration that
    // build_app_config received.
    auto description = build_description_on_thread(origins_for(baseline.apiBaseUrl, baseline.identity.issuer));
    if (!description) {
        // Both branches return 101. They differ in the message only: no thread could be created,
        // or the build itself failed.
        if (description.error() == "unable to create thread with 8MiB stack") {
            console::error("[app] {}", description.error());
            return 101;
        }
        console::error("[app] the generated application context panicked during creation: {}", description.error());
        return 101;
    }

    // 15. The backend, then the loop until exit.
    std::unique_ptr<shell::Backend> backend;
    // Headless mode needs both the socket variable and headless support. With the variable alone
    // the start goes on to the WebKit backend.
    if (auto sock = support::non_blank(env, "PARLANTO_HEADLESS_SOCKET"); sock && shell::headless_available()) {
        backend = shell::make_headless_backend(*sock);
    } else {
        std::string why;
        backend = shell::make_webkit_backend(&why);
        if (!backend) {
            console::error("[app] error while running application: {}", why);
            return 1;
        }
    }
    int code = app.run_with(std::move(*description), std::move(backend));
    // Stops the runtime after the loop has ended but while app, its states and the dispatcher
    // still exist, since tasks may hold them. The exit code is saved first.
    rt.shutdown();
    return code;
}

}  // namespace parlanto::app
