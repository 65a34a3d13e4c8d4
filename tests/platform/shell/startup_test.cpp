#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "commands/command_table.h"
#include "app/startup.h"
#include "app_context/permissions.h"
#include "diagnostics/panic.h"
#include "headless_app.h"
#include "standin.h"
#include "standin_llm.h"
#include "support/env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlanto::app::run_renderer_helper_from_args;

// An empty result marks argument lists that are not taken as a renderer start, a number those that
// are. Three arguments must follow the switch: with the switch second of five there are three and
// the result is 1, with the switch second of four there are two and the result is empty. The
// switch must match exactly, so "--parlanto-renderer=1" does not count even with three arguments
// behind it.
TEST(Startup, RendererSwitch) {
    struct Case {
        std::vector<std::string> args;
        std::optional<int> expected;
    } cases[] = {
        {{"parlanto"}, std::nullopt},
        {{"parlanto", "--parlanto-renderer"}, std::nullopt},
        {{"parlanto", "--parlanto-renderer", "/c.sock", "/a.sock"}, std::nullopt},  // fewer than three follow
        {{"parlanto", "--parlanto-renderer", "/c.sock", "/a.sock", "tok"}, 1},
        {{"--parlanto-renderer", "/c.sock", "/a.sock", "tok"}, 1},  // also as the first argument
        {{"parlanto", "x", "--parlanto-renderer", "/c.sock", "/a.sock", "tok", "{}"}, 1},
        {{"parlanto", "--parlanto-renderer=1", "a", "b", "c"}, std::nullopt},
    };
    // The argument count in the message narrows a failure down to a row; four and five arguments
    // each occur in two rows.
    for (const auto& c : cases) EXPECT_EQ(run_renderer_helper_from_args(c.args), c.expected) << c.args.size();
}

// The rows fix how a locale picks its text. Only the language part before "-", "_" or "." counts,
// whatever its case, so "JA_JP" gives Japanese. It is compared as a whole, so "zho" does not match
// "zh". A language without a translation, the empty string and "C" get the English title.
TEST(Startup, ErrorDialogLanguage) {
    struct Case {
        const char* locale;
        const char* title;
    } cases[] = {
        {"zh-Hans-CN", "Parlanto 无法启动"},
        {"pt_BR", "Não foi possível iniciar o Parlanto"},
        {"it", "Parlanto can't start"},
        {"it_IT.UTF-8", "Parlanto can't start"},
        {"", "Parlanto can't start"},
        {"JA_JP", "Parlanto を起動できません"},
        {"ko", "Parlanto를 시작할 수 없습니다"},
        {"es-419", "No se puede iniciar Parlanto"},
        {"de_DE.UTF-8", "Parlanto kann nicht gestartet werden"},
        {"fr", "Impossible de démarrer Parlanto"},
        {"zho", "Parlanto can't start"},
        {"C", "Parlanto can't start"},
    };
    for (const auto& c : cases) EXPECT_EQ(parlanto::app::startup_error_text(c.locale).title, c.title) << c.locale;

    using parlanto::support::env_from;
    // LANGUAGE outranks LANG and may hold a colon-separated list, of which the first entry is
    // taken: "zh_CN:en" gives "zh_CN".
    EXPECT_EQ(parlanto::app::preferred_ui_locale(env_from({{"LANGUAGE", "zh_CN:en"}, {"LANG", "de_DE.UTF-8"}})),
              "zh_CN");
    EXPECT_EQ(parlanto::app::preferred_ui_locale(env_from({{"LC_MESSAGES", "fr_FR"}, {"LANG", "de_DE"}})), "fr_FR");
    // A blank LANGUAGE counts as not set, so LANG decides. Its ".UTF-8" suffix is kept, which is
    // why the title lookup above has to cope with names such as "de_DE.UTF-8".
    EXPECT_EQ(parlanto::app::preferred_ui_locale(env_from({{"LANGUAGE", " "}, {"LANG", "pt_BR.UTF-8"}})),
              "pt_BR.UTF-8");
    // With nothing set the locale is empty, and the table above maps that to the English title.
    EXPECT_EQ(parlanto::app::preferred_ui_locale(env_from({})), "");
}

TEST(Startup, DescriptionThreadAndOrigins) {
    auto o =
        parlanto::app::origins_for("http://127.0.0.1:8443/base", "https://cognito-idp.eu-central-1.amazonaws.com/pool");
    // An origin is scheme, host and port only: the path "/base" is dropped and the port 8443
    // stays.
    EXPECT_EQ(o.api_origin, "http://127.0.0.1:8443");
    EXPECT_EQ(o.identity_origin, "https://cognito-idp.eu-central-1.amazonaws.com");
    auto d = parlanto::app::build_description_on_thread(o);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->windows.size(), 3u);
    // The position is fixed: if a csp entry is added or moved ahead of index 6, this index has to
    // follow.
    EXPECT_NE(d->csp[6].second.find("http://127.0.0.1:8443"), std::string::npos);
}

namespace {

using parlanto::testing::HeadlessClient;
using parlanto::testing::HeadlessHome;
using parlanto::testing::HeadlessProcess;

// The base address is pasted into the JSON text as it is, so it must not contain quotes or
// backslashes. It fills both URL fields. Revision 1 is what the start-up line "startup revision 1
// selected" is later matched against.
std::string deployment_doc(const std::string& base) {
    return R"({"schemaVersion":1,"revision":1,"apiBaseUrl":")" + base + R"(","websiteUrl":")" + base +
           R"(","identity":{"issuer":"https://cognito-idp.eu-central-1.amazonaws.com/eu-central-1_test","clientId":"test-client"}})";
}

// Works on ordered_json because that type keeps keys in the order they were read. A plain
// nlohmann::json sorts them, and the key order checks below would then prove nothing.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

// A value of the right shape for a parameter that comes before a state.
nlohmann::ordered_json filler(const parlanto::commands::ParamSpec& p) {
    using parlanto::commands::ParamType;
    // Gives the emptiest value of each JSON kind, such as {} for a Record and [] for a ListU64.
    // The kind matters more than the content: an argument of the wrong kind could be refused
    // before the state behind it is looked up, and the state walk would then pass without testing
    // that state.
    switch (p.type) {
        case ParamType::Text:
        case ParamType::Channel: return "";
        case ParamType::Bool: return false;
        case ParamType::U32:
        case ParamType::U64:
        case ParamType::Size: return 0;
        case ParamType::Map:
        case ParamType::Record: return nlohmann::ordered_json::object();
        case ParamType::ListText:
        case ParamType::ListU64:
        case ParamType::ListRecord: return nlohmann::ordered_json::array();
        case ParamType::Json: return nullptr;
    }
    return nullptr;
}

// A window that may call `command`, or none.
std::optional<std::string> granted_window(std::string_view command) {
    namespace ac = parlanto::app_context;
    // The windows field is a bit mask. Labels are tried in the order main, subtitle, recap, and
    // the first one whose bit is set wins. The result is empty both for a name that is not in the
    // table and for a command that none of these three windows may call.
    for (const auto& g : parlanto::commands::command_table()) {
        if (g.name != command) continue;
        for (auto label : {ac::kMainWindow, ac::kSubtitleWindow, ac::kMeetingRecapWindow})
            if (g.windows & ac::window_bit(label)) return std::string(label);
    }
    return std::nullopt;
}

// A stand-in that serves the deployment document naming itself.
auto start_deployment_standin() {
    auto standin = parlanto::standin::ServiceStandin::start();
    if (standin) {
        auto& svc = **standin;
        svc.on("GET", "/.well-known/parlanto-client.json",
               parlanto::standin::Reply::text(200, deployment_doc(svc.base_url()), "application/json"));
    }
    return standin;
}

// The environment of a headless start in `home`, answering on `sock`, with
// the deployment baseline pointing at `base_url`.
std::map<std::string, std::string> headless_env(const HeadlessHome& home, const fs::path& sock,
                                                const std::string& base_url) {
    auto env = home.env();
    env["PARLANTO_HEADLESS_SOCKET"] = sock.string();
    env["PARLANTO_DEV_DEPLOYMENT_BASELINE"] = deployment_doc(base_url);
    return env;
}

}  // namespace

TEST(StartupRun, HeadlessStartsInOrderAndEndsOnSignal) {
    auto standin = start_deployment_standin();
    ASSERT_TRUE(standin) << standin.error();
    auto& svc = **standin;

    HeadlessHome home;
    const auto sock = home.root() / "headless.sock";
    auto env = headless_env(home, sock, svc.base_url());
    // Gives get_system_locale a known answer, whatever locale the test machine uses.
    env["LANG"] = "zh_CN.UTF-8";
    // An expired session file goes at start-up; a file whose name carries no
    // date is never expired.
    const auto transcripts = home.app_data() / "transcripts";
    // The files have to exist before the spawn, since the cleanup under test runs during start-up.
    fs::create_directories(transcripts);
    for (auto name : {"session-20200101120000.md", "notes.md"}) std::ofstream(transcripts / name) << "# x\n";
    HeadlessProcess proc = HeadlessProcess::spawn(PARLANTO_EXE, env);

    HeadlessClient client;
    ASSERT_TRUE(client.connect(sock, proc)) << "no headless socket; stderr:\n" << proc.err_buf;
    // The answer line as it stands on the socket: id first.
    EXPECT_EQ(client.call("main", "get_system_locale", nlohmann::ordered_json::object(), &proc).dump(),
              R"({"id":1,"ok":"zh_CN.UTF-8"})");

    // The shared states registered at start-up answer their commands.
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> calls = {
        {"subtitle", "check_consent", "{}", R"({"err":"Command check_consent not allowed by ACL"})"},
        {"main", "get_playback_state", "{}", R"({"err":"Command get_playback_state not allowed by ACL"})"},
        {"main", "stop_playback", "{}", R"({"ok":false})"},
        {"main", "set_audio_backend_config", R"({"config":["applicationLoopback","usbMicrophone"]})", R"({"ok":null})"},
        {"main", "get_process_virtual_mic_status", "{}",
         R"({"ok":{"ready":false,"name":"Parlanto Microphone","uid":"com.parlanto.microphone","monitorEnabled":false,"rendererPid":null}})"},
        {"main", "get_transcript_retention_days", "{}", R"({"ok":30})"},
        {"main", "update_transcript_languages",
         R"({"languages":{"listenSource":"en","listenTarget":"zh","speakSource":"zh","speakTarget":"en"}})",
         R"({"err":"invalid args `languages` for command `update_transcript_languages`: missing field `headerLang`"})"},
        {"main", "update_transcript_languages", R"({"languages":["en","zh","zh","en","zh"]})", R"({"ok":null})"},
    };
    // The id changes from call to call, so it is removed before comparing. The rest is compared as
    // text, which makes key order and exact error wording count. The order of the calls matters
    // too: stop_playback runs before set_audio_backend_config, and the expected log lines below
    // rely on that.
    for (const auto& [window, cmd, args, want] : calls) {
        auto reply = client.call(window, cmd, nlohmann::ordered_json::parse(args), &proc);
        reply.erase("id");
        EXPECT_EQ(reply.dump(), want) << cmd;
    }

    // The headless process never maps the windowed interface's toolkit.
    std::ifstream maps("/proc/" + std::to_string(proc.pid) + "/maps");
    // Each mapped library is listed here with its path, so a loaded one would show up by name. The
    // entry under /proc goes away with the process, so it is read before the SIGTERM.
    std::string maps_text((std::istreambuf_iterator<char>(maps)), {});
    EXPECT_EQ(maps_text.find("libgtk-"), std::string::npos);
    EXPECT_EQ(maps_text.find("libwebkit"), std::string::npos);

    ::kill(proc.pid, SIGTERM);
    // Code 0 shows that the signal was turned into an orderly exit; the default action of SIGTERM
    // would have killed the process.
    EXPECT_EQ(proc.wait(), 0) << proc.err_buf;
    std::vector<std::string> want = {
        "[deployment-config] startup revision 1 selected",
        "[app] remote config v4 loaded (vad_rms=",
        "[app] config loaded: remote_llm_mode=",
        "[transcript] cleanup expired: ",
        "[transcript] cleanup done: 1 expired files removed",
        "[app] transcript cleanup: 1 expired files removed",
        "[audio] stop_playback -> false (active=false)",
        "[audio-backend] update listen=ProcessTap->ApplicationLoopback speak=ProcessTapAggregate->UsbMicrophone",
        "[app:lifecycle] exit requested by Unix signal",
        "[app:lifecycle] releasing meeting microphone",
    };
    auto lines = proc.out_lines();
    std::size_t at = 0;
    // Matches the wanted prefixes as an ordered subsequence: other lines may stand between them,
    // but a prefix is only looked for once the one before it was seen. If the third is missing, at
    // stays 2 and nothing after it counts, so a failing value is the index of the first prefix not
    // found. Prefixes are used because some lines end in values that are not fixed here.
    for (const auto& line : lines)
        if (at < want.size() && line.starts_with(want[at])) ++at;
    EXPECT_EQ(at, want.size()) << "stdout:\n" << proc.out_buf << "\nstderr:\n" << proc.err_buf;
    EXPECT_FALSE(fs::exists(sock));
    // The date in the name, 1 January 2020, lies far beyond the 30 days of retention reported
    // above.
    EXPECT_FALSE(fs::exists(transcripts / "session-20200101120000.md"));
    EXPECT_TRUE(fs::exists(transcripts / "notes.md"));
    // Exactly 0700 is expected. The directory was created above with the default mode, which under
    // a usual umask also lets others read it, so the tightening comes from the program. Masking
    // with perms::all leaves set-uid, set-gid and sticky bits out of the comparison.
    EXPECT_EQ(fs::status(transcripts).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(StartupRun, ConfigurationErrorEndsWithExitOneAndNoWindow) {
    HeadlessHome home;
    auto env = home.env();
    const auto sock = home.root() / "headless.sock";
    env["PARLANTO_HEADLESS_SOCKET"] = sock.string();
    // No service answers here: the built-in baseline is used.
    env["PARLANTO_DEV_DEPLOYMENT_BASELINE"] = deployment_doc("http://127.0.0.1:9");
    // This variable is what makes the start fail; the error line must name it.
    env["LISTEN_ASR_API_KEY"] = "sk-local";
    // Selects the German dialog text checked below.
    env["LANGUAGE"] = "de_DE";
    HeadlessProcess proc = HeadlessProcess::spawn(PARLANTO_EXE, env);
    // No signal is sent here: the process has to end by itself.
    EXPECT_EQ(proc.wait(), 1);
    auto config_lines = proc.err_lines("[app] config error: ");
    // Asserted rather than expected, because element 0 is read next.
    ASSERT_EQ(config_lines.size(), 1u) << proc.err_buf;
    EXPECT_NE(config_lines[0].find("LISTEN_ASR_API_KEY"), std::string::npos);
    EXPECT_EQ(config_lines[0].find("sk-local"), std::string::npos) << "the key's value must not be printed";
    // The dialog's title and text, in the user's language, then the details.
    EXPECT_NE(proc.err_buf.find("Parlanto kann nicht gestartet werden\n"), std::string::npos) << proc.err_buf;
    EXPECT_NE(proc.err_buf.find("Diese Parlanto-Version ist nicht richtig konfiguriert"), std::string::npos);
    EXPECT_FALSE(fs::exists(sock));
    // Start-up must stop at the configuration error, before the line that reports a loaded
    // configuration.
    EXPECT_EQ(proc.out_buf.find("[app] config loaded"), std::string::npos);
}

// After the real start-up every state a command takes resolves, the service
// clients reach the stand-in through the socket, and records keep their
// declared key order on the way out.
TEST(StartupRun, EveryCommandStateResolvesAndRecordsKeepTheirKeyOrder) {
    auto standin = start_deployment_standin();
    ASSERT_TRUE(standin) << standin.error();
    auto& svc = **standin;
    auto llm = parlanto::standin::LlmTranslateService::attach(svc);
    llm->set("Good morning.", "早上好。");

    HeadlessHome home;
    const auto sock = home.root() / "headless.sock";
    auto env = headless_env(home, sock, svc.base_url());
    HeadlessProcess proc = HeadlessProcess::spawn(PARLANTO_EXE, env);
    HeadlessClient client;
    ASSERT_TRUE(client.connect(sock, proc)) << "no headless socket; stderr:\n" << proc.err_buf;

    // Every state parameter of the command table, reached from a window that
    // may call the command; the parameters before it get plain values.
    std::size_t walked = 0;
    for (const auto& command : parlanto::commands::command_table()) {
        // Searching from the back finds the last state parameter. One call per command is enough
        // that way, since the error text would show for an earlier state as well.
        auto last_state = std::find_if(command.params.rbegin(), command.params.rend(), [](const auto& p) {
            return p.source == parlanto::commands::ParamSource::State;
        });
        if (last_state == command.params.rend()) continue;
        auto window = granted_window(command.name);
        if (!window) continue;  // no page can call it
        nlohmann::ordered_json args = nlohmann::ordered_json::object();
        // Stops just before the last state. The addresses are compared because one iterator runs
        // forward and the other backward. For parameters body, state, body only the first gets a
        // value; optional ones are left out too.
        for (auto p = command.params.begin(); &*p != &*last_state; ++p)
            if (p->source == parlanto::commands::ParamSource::Body && !p->optional) args[p->key] = filler(*p);
        auto reply = client.call(*window, command.name, args, &proc);
        ASSERT_FALSE(reply.is_null()) << command.name << " got no answer; stderr:\n" << proc.err_buf;
        // Other errors are accepted, because the arguments are only fillers and those after the
        // last state are missing. Only an unresolved state counts as a failure.
        EXPECT_EQ(reply.dump().find("state not managed"), std::string::npos) << reply.dump();
        ++walked;
    }
    // Guards against an empty walk: if no command were found callable, the loop would check
    // nothing and still pass.
    EXPECT_GE(walked, 20u);

    // translate reaches the service; the recap gets past its states to its
    // own argument checks.
    auto translated =
        client.call("main", "translate", {{"text", "Good morning."}, {"targetLang", "zh"}, {"sourceLang", "en"}});
    // An error reply has no "ok" key. The default then yields null, so the comparison fails and
    // prints the reply.
    EXPECT_EQ(translated.value("ok", nlohmann::ordered_json()), "早上好。") << translated.dump();
    // The walk above may have called translate with empty text, and the list is not cleared in
    // between. Exactly one body therefore also shows that the walk sent no translation request.
    ASSERT_EQ(llm->bodies().size(), 1u);
    EXPECT_EQ(llm->bodies()[0].value("inputText", ""), "Good morning.");
    EXPECT_EQ(client.call("meeting-recap", "generate_meeting_recap", nlohmann::ordered_json::object())["err"],
              "invalid args `fileNames` for command `generate_meeting_recap`: command generate_meeting_recap missing "
              "required key fileNames");

    // Records in their declared key order.
    using Keys = std::vector<std::string>;
    auto caps = client.call("main", "get_audio_platform_capabilities", nlohmann::ordered_json::object());
    // Compared as one text, so a moved key, a renamed key or a null field that is left out all
    // fail.
    EXPECT_EQ(caps["ok"].dump(),
              R"({"platform":"macos","listenBackend":"processTap","listenUnsupportedReason":null,)"
              R"("speakBackend":"processTapAggregate","speakUnsupportedReason":null,"requiresExternalDriver":false,)"
              R"("meetingMicDeviceName":"Parlanto Microphone","speakOutputDeviceName":null})");
    auto deployment = client.call("main", "get_deployment_config", nlohmann::ordered_json::object());
    EXPECT_EQ(keys_of(deployment["ok"]), (Keys{"schemaVersion", "revision", "apiBaseUrl", "websiteUrl", "identity"}));
    EXPECT_EQ(keys_of(deployment["ok"]["identity"]), (Keys{"issuer", "clientId"}));
    auto mic = client.call("main", "get_process_virtual_mic_status", nlohmann::ordered_json::object());
    EXPECT_EQ(keys_of(mic["ok"]), (Keys{"ready", "name", "uid", "monitorEnabled", "rendererPid"}));
    auto sources = client.call("main", "list_process_audio_sources", nlohmann::ordered_json::object());
    ASSERT_TRUE(sources["ok"].is_array()) << sources.dump();
    // Without at least one source the loop below would check nothing.
    ASSERT_FALSE(sources["ok"].empty());
    for (const auto& source : sources["ok"])
        EXPECT_EQ(keys_of(source), (Keys{"id", "name", "bundleId", "pid", "available", "runningOutput"}));

    ::kill(proc.pid, SIGTERM);
    EXPECT_EQ(proc.wait(), 0) << proc.err_buf;
}

// An update restart starts the program again with its launch arguments, less
// a deep link the page has already taken: the restarted page does not replay
// a used sign-in callback, and still gets one nobody had taken.
TEST(StartupRun, RestartDoesNotPassADeliveredDeepLinkAgain) {
    auto standin = start_deployment_standin();
    ASSERT_TRUE(standin) << standin.error();
    auto& svc = **standin;
    const std::string link = "parlanto://auth/callback?code=used&state=s1";
    const auto none = nlohmann::ordered_json::object();
    for (bool taken : {true, false}) {
        SCOPED_TRACE(taken ? "taken before the restart" : "not taken before the restart");
        HeadlessHome home;
        const auto sock = home.root() / "headless.sock";
        auto env = headless_env(home, sock, svc.base_url());
        HeadlessProcess proc = HeadlessProcess::spawn(PARLANTO_EXE, env, {link});
        // Counts again on each call over all output captured so far. The restarted program writes
        // to the same output, so a completed restart shows as a second start-up line.
        const auto starts = [&] { return proc.out_lines("[deployment-config] startup revision").size(); };
        {
            HeadlessClient client;
            ASSERT_TRUE(client.connect(sock, proc)) << "no headless socket; stderr:\n" << proc.err_buf;
            if (taken) {
                // Reading the link is what marks it as taken, and it is the only difference
                // between the two rounds.
                EXPECT_EQ(client.call("main", "plugin:deep-link|get_current", none, &proc)["ok"].dump(),
                          "[\"" + link + "\"]");
            }
            EXPECT_EQ(client.call("main", "plugin:process|restart", none, &proc)["ok"], nullptr);
            client.collect(30s, &proc);  // until the old process closes the connection
        }
        // Waits 600 rounds of 50 ms, about 30 seconds at most. Each pump reads more output;
        // without it starts() could never rise.
        for (int i = 0; i < 600 && starts() < 2; ++i) proc.pump(50ms);
        // Exactly two: one start and one restart. A program that kept restarting could be caught
        // here as well.
        ASSERT_EQ(starts(), 2u) << proc.out_buf << proc.err_buf;
        HeadlessClient again;
        ASSERT_TRUE(again.connect(sock, proc)) << "no headless socket after the restart; stderr:\n" << proc.err_buf;
        // Null means the restarted program was launched without the link. In the other round the
        // link must have survived the restart.
        EXPECT_EQ(again.call("main", "plugin:deep-link|get_current", none, &proc)["ok"].dump(),
                  taken ? "null" : "[\"" + link + "\"]");
        ::kill(proc.pid, SIGTERM);
        // The restarted program is still reached through the original proc.pid, so a restart that
        // moved to another process would break this shutdown.
        EXPECT_EQ(proc.wait(), 0) << proc.err_buf;
    }
}

namespace {

// The "client_panic" records of the events file.
std::vector<nlohmann::json> client_panics(const fs::path& app_data) {
    std::vector<nlohmann::json> out;
    // Before the first event is written the file may not exist. The stream then fails to open, the
    // loop does not run and the result is empty, which is what the polling caller needs.
    std::ifstream in(app_data / "diagnostics" / "events.ndjson");
    for (std::string line; std::getline(in, line);) {
        // The last argument turns parse exceptions off: a bad line gives a discarded value, which
        // is not an object and is skipped. This matters because the file is read while the program
        // may be halfway through writing a line.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("eventType", "") == "client_panic") out.push_back(std::move(j));
    }
    return out;
}

}  // namespace

// A command body that throws, synchronous or asynchronous, answers its error
// text and leaves one "client_panic"; so does a detached task that throws.
// The test build's switches make them throw.
TEST(StartupRun, PanicsOfCommandBodiesAndDetachedTasksAreRecordedOnce) {
    auto standin = start_deployment_standin();
    ASSERT_TRUE(standin) << standin.error();
    auto& svc = **standin;
    HeadlessHome home;
    const auto sock = home.root() / "headless.sock";
    auto env = headless_env(home, sock, svc.base_url());
    env["PARLANTO_TEST_THROW_IN_COMMANDS"] = "get_system_locale,get_pipeline_status";
    env["PARLANTO_TEST_THROW_IN_TASK"] = "test-task";
    HeadlessProcess proc = HeadlessProcess::spawn(PARLANTO_EXE, env);
    HeadlessClient client;
    ASSERT_TRUE(client.connect(sock, proc)) << "no headless socket; stderr:\n" << proc.err_buf;
    // Drops the id so that the expected texts do not depend on how many calls came before. A
    // command given without arguments gets an empty object.
    auto call = [&](const char* cmd, const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
        auto r = client.call("main", cmd, args, &proc);
        r.erase("id");
        return r.dump();
    };

    // The task panics during the setup step, before telemetry is on: the
    // events file only.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (client_panics(home.app_data()).empty() && std::chrono::steady_clock::now() < deadline) proc.pump(20ms);
    // Telemetry is switched on after the task's panic and before the two command panics. That
    // order is why the queue is later expected to hold two records while the events file holds
    // three.
    EXPECT_EQ(call("set_client_telemetry_enabled", {{"enabled", true}}), R"({"ok":null})");
    EXPECT_EQ(call("get_system_locale"), R"({"err":"get_system_locale failed: test fault in get_system_locale"})");
    EXPECT_EQ(call("get_pipeline_status"),
              R"({"err":"get_pipeline_status failed: test fault in get_pipeline_status"})");
    // A command that does not throw still answers.
    EXPECT_EQ(call("get_client_telemetry_enabled"), R"({"ok":true})");

    // Read without polling: both command panics must be on disk by the time their error replies
    // have arrived.
    const auto panics = client_panics(home.app_data());
    ASSERT_EQ(panics.size(), 3u) << proc.err_buf;
    // Listed in the order the panics happen, since the records are compared by position. The file
    // is expected as a bare name without directories.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"test fault in test-task", "startup.cpp"},
        {"test fault in get_system_locale", "dispatcher.cpp"},
        {"test fault in get_pipeline_status", "dispatcher.cpp"},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(panics[i]["severity"], "critical");
        EXPECT_EQ(panics[i]["feature"], "native_runtime");
        EXPECT_EQ(panics[i]["code"], "NATIVE_PANIC");
        // The expected text goes through the program's own summarising function, so the test does
        // not fix the format of the summary.
        EXPECT_EQ(panics[i]["message"], parlanto::diagnostics::summarize_panic_message(want[i].first)) << i;
        EXPECT_EQ(panics[i]["metadata"]["file"], want[i].second) << i;
    }
    // The two command panics reached the telemetry queue as well.
    auto batch = nlohmann::json::parse(call("read_client_telemetry_batch", {{"limit", 50}}));
    std::size_t queued = 0;
    // The comparison is evaluated first and adds 0 or 1, so other event types in the batch are not
    // counted.
    for (const auto& e : batch["ok"]) queued += e.value("eventType", "") == "client_panic";
    EXPECT_EQ(queued, 2u) << batch.dump();
    // Each panic is printed once, summarised by the hook.
    const auto printed = std::chrono::steady_clock::now() + 10s;
    // The panic lines come through stderr, not the socket, so they can arrive later than the
    // replies. The loop ends at three lines or after 10 seconds, and the exact count is checked
    // afterwards.
    while (proc.err_lines("[panic] panicked at ").size() < 3 && std::chrono::steady_clock::now() < printed)
        proc.pump(20ms);
    EXPECT_EQ(proc.err_lines("[panic] panicked at ").size(), 3u) << proc.err_buf;
    EXPECT_EQ(proc.err_lines("[runtime] task test-task failed").size(), 1u) << proc.err_buf;

    ::kill(proc.pid, SIGTERM);
    EXPECT_EQ(proc.wait(), 0) << proc.err_buf;
}

// Signals arriving while the exit is under way change nothing: the exit is
// held in the release of the meeting microphone (its helper is stopped and
// must be forced), two more SIGTERMs come in quick succession, and still the
// process ends with code 0 and the next start finds a clean exit.
TEST(StartupRun, SignalsDuringTheExitLeaveItClean) {
    auto standin = start_deployment_standin();
    ASSERT_TRUE(standin) << standin.error();
    auto& svc = **standin;
    HeadlessHome home;
    const fs::path world = home.root() / "world";
    // The home, this directory and the environment are shared by both runs of the program, so the
    // second start sees what the first one left behind.
    fs::create_directories(world);
    const auto sock = home.root() / "headless.sock";
    auto env = headless_env(home, sock, svc.base_url());
    env["PARLANTO_SIMHAL_WORLD"] = world.string();

    int helper = -1;
    {
        // Lives in its own block so that the first process and its connection are gone before the
        // next start uses the same socket path.
        HeadlessProcess proc = HeadlessProcess::spawn(PARLANTO_EXE, env);
        HeadlessClient client;
        ASSERT_TRUE(client.connect(sock, proc)) << "no headless socket; stderr:\n" << proc.err_buf;
        // Brings the helper process into being; its pid comes back as rendererPid.
        auto ready = client.call("main", "ensure_process_virtual_mic", {{"monitorEnabled", false}}, &proc);
        ASSERT_TRUE(ready.contains("ok")) << ready.dump() << proc.err_buf;
        helper = ready["ok"]["rendererPid"].get<int>();
        ASSERT_GT(helper, 0);
        // SIGSTOP cannot be caught or ignored. A stopped helper cannot react to a request to end,
        // so the exit has to wait for it and finally force it, which keeps the exit open long
        // enough for more signals to arrive.
        ASSERT_EQ(::kill(helper, SIGSTOP), 0);

        ASSERT_EQ(::kill(proc.pid, SIGTERM), 0);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The further signals must land during the release, so this line has to be seen first. The
        // short 5 ms steps leave most of the time before the helper is forced.
        while (proc.out_lines("[virtual-mic] dropping session").empty() && std::chrono::steady_clock::now() < deadline)
            proc.pump(5ms);
        ASSERT_FALSE(proc.out_lines("[virtual-mic] dropping session").empty()) << proc.out_buf;
        EXPECT_EQ(::kill(proc.pid, SIGTERM), 0);
        // Equal pending signals are not queued by the system, so the two may reach the process as
        // one. The expected result is the same either way.
        EXPECT_EQ(::kill(proc.pid, SIGTERM), 0);
        // A logout's hang-up as well.
        EXPECT_EQ(::kill(proc.pid, SIGHUP), 0);
        EXPECT_EQ(proc.wait(), 0) << proc.err_buf;
        // One line only: the later signals must not start a second exit.
        EXPECT_EQ(proc.out_lines("[app:lifecycle] exit requested by Unix signal").size(), 1u) << proc.out_buf;
        // The stopped helper was forced; otherwise it is let go here.
        const bool forced =
            proc.err_lines("[virtual-mic:shutdown] forcing renderer pid=" + std::to_string(helper)).size() == 1;
        EXPECT_TRUE(forced) << proc.err_buf;
        // A helper that was not forced would stay stopped after the test, so it is continued. This
        // is not done after a forced end, because the pid could by then belong to another process.
        if (!forced) (void)::kill(helper, SIGCONT);
    }

    HeadlessProcess next = HeadlessProcess::spawn(PARLANTO_EXE, env);
    HeadlessClient client;
    ASSERT_TRUE(client.connect(sock, next)) << "no headless socket; stderr:\n" << next.err_buf;
    auto abnormal =
        client.call("main", "did_previous_session_exit_abnormally", nlohmann::ordered_json::object(), &next);
    abnormal.erase("id");
    // False means the next start found the mark of a clean exit, despite the signals that came in
    // during it.
    EXPECT_EQ(abnormal.dump(), R"({"ok":false})");
    ::kill(next.pid, SIGTERM);
    EXPECT_EQ(next.wait(), 0) << next.err_buf;
}
