#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "app/command_table.h"
#include "app/startup.h"
#include "app_context/permissions.h"
#include "standin.h"
#include "standin_llm.h"
#include "support/env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlanto::app::run_renderer_helper_from_args;

TEST(Startup, RendererSwitch) {
    struct Case {
        std::vector<std::string> args;
        // nullopt means the arguments do not form a complete helper call; 1 is the result when
        // they do. The switch has to be an argument of its own, with at least three more after it.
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
    // The argument count is printed to help find the row that failed.
    for (const auto& c : cases) EXPECT_EQ(run_renderer_helper_from_args(c.args), c.expected) << c.args.size();
}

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
    // The table fixes the matching: only the language part counts, with either separator and in
    // any case, so JA_JP finds Japanese. That part must match as a whole, so zho does not find zh,
    // and a language without a text of its own gets English.
    for (const auto& c : cases) EXPECT_EQ(parlanto::app::startup_error_text(c.locale).title, c.title) << c.locale;

    using parlanto::support::env_from;
    // LANGUAGE is a list separated by colons; its first entry wins, even over LANG.
    EXPECT_EQ(parlanto::app::preferred_ui_locale(env_from({{"LANGUAGE", "zh_CN:en"}, {"LANG", "de_DE.UTF-8"}})), "zh_CN");
    EXPECT_EQ(parlanto::app::preferred_ui_locale(env_from({{"LC_MESSAGES", "fr_FR"}, {"LANG", "de_DE"}})), "fr_FR");
    // A blank LANGUAGE counts as not set. The codeset suffix stays in the result, and the text
    // lookup above copes with it.
    EXPECT_EQ(parlanto::app::preferred_ui_locale(env_from({{"LANGUAGE", " "}, {"LANG", "pt_BR.UTF-8"}})), "pt_BR.UTF-8");
    EXPECT_EQ(parlanto::app::preferred_ui_locale(env_from({})), "");
}

TEST(Startup, DescriptionThreadAndOrigins) {
    // An origin is scheme, host and any explicit port: port 8443 stays, while the paths /base and
    // /pool are cut off.
    auto o = parlanto::app::origins_for("http://127.0.0.1:8443/base", "https://cognito-idp.eu-central-1.amazonaws.com/pool");
    EXPECT_EQ(o.api_origin, "http://127.0.0.1:8443");
    EXPECT_EQ(o.identity_origin, "https://cognito-idp.eu-central-1.amazonaws.com");
    auto d = parlanto::app::build_description_on_thread(o);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->windows.size(), 3u);
    // Picks the policy entry by its position, so reordering the list breaks this check even when
    // the policy itself still holds.
    EXPECT_NE(d->csp[6].second.find("http://127.0.0.1:8443"), std::string::npos);
}

namespace {

class TempHome {
public:
    TempHome() {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/parlanto-start-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        for (auto d : {"home", "config", "cache", "data", "run"}) fs::create_directories(root_ / d);
        // The XDG rules want the runtime directory open to its owner alone.
        fs::permissions(root_ / "run", fs::perms::owner_all);
    }
    ~TempHome() {
        std::error_code ec;
        // The form with an error code does not throw when a file cannot be removed, and a
        // destructor must not throw.
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    // This is the child's whole environment, not an addition to the tester's own: Proc::spawn
    // passes on just the map it is given, so personal settings cannot change a result.
    std::map<std::string, std::string> env() const {
        return {{"HOME", (root_ / "home").string()},
                {"XDG_CONFIG_HOME", (root_ / "config").string()},
                {"XDG_CACHE_HOME", (root_ / "cache").string()},
                {"XDG_DATA_HOME", (root_ / "data").string()},
                {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                {"PATH", "/usr/bin:/bin"},
                {"TZ", "UTC"}};
    }

private:
    fs::path root_;
};

// A child process with its standard output and error on pipes. Nothing is cleaned up
// automatically: wait() reaps the child, and it is meant to be called once, as pid and the
// descriptors keep their old numbers afterwards.
struct Proc {
    pid_t pid = -1;
    int out = -1, err = -1;
    std::string out_buf, err_buf;

    static Proc spawn(const std::map<std::string, std::string>& env) {
        int o[2], e[2];
        EXPECT_EQ(::pipe(o), 0);
        EXPECT_EQ(::pipe(e), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // These actions run in the child in the order added: the write ends become descriptors 1
        // and 2, then the read ends are closed.
        posix_spawn_file_actions_adddup2(&fa, o[1], 1);
        posix_spawn_file_actions_adddup2(&fa, e[1], 2);
        posix_spawn_file_actions_addclose(&fa, o[0]);
        posix_spawn_file_actions_addclose(&fa, e[0]);
        std::vector<std::string> envs;
        for (auto& [k, v] : env) envs.push_back(k + "=" + v);
        // Holds pointers into the strings of envs, so envs has to be complete before the first
        // pointer is taken; a later push_back could move the strings.
        std::vector<char*> envp;
        for (auto& s : envs) envp.push_back(s.data());
        // The list has no length of its own; this null pointer ends it.
        envp.push_back(nullptr);
        std::string exe = PARLANTO_EXE;
        char* argv[] = {exe.data(), nullptr};
        Proc p;
        // posix_spawn returns an error number directly, and 0 on success.
        EXPECT_EQ(posix_spawn(&p.pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(o[1]);
        ::close(e[1]);
        // The parent keeps just the read ends. Had it kept its write ends open, the pipes would
        // not reach end of file after the child exits.
        p.out = o[0];
        p.err = e[0];
        return p;
    }

    // Waits up to timeout for output, then takes at most one chunk of 4096 bytes from each pipe.
    // It has to be called again and again while the child runs, because a full pipe would block
    // the child in its next write.
    void pump(std::chrono::milliseconds timeout) {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
        char buf[4096];
        // Tests for any event, not just POLLIN, since poll also reports a hang-up that was not
        // asked for. read then returns 0 and nothing is appended.
        if (fds[0].revents) {
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n > 0) out_buf.append(buf, n);
        }
        if (fds[1].revents) {
            ssize_t n = ::read(err, buf, sizeof buf);
            if (n > 0) err_buf.append(buf, n);
        }
    }

    // Returns the exit status, or 128 plus the signal number if a signal ended the child, as in
    // 143 for SIGTERM (15). A child that outlives the timeout is killed and reaped, and the result
    // is -1.
    int wait(std::chrono::seconds timeout = 30s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // Serves as the loop's pause and also keeps the child from blocking on a full pipe on
            // its way out.
            pump(50ms);
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // The child is gone, but its last output may still sit in the pipes. Twenty more
                // rounds fetch up to 80 KiB from each.
                for (int i = 0; i < 20; ++i) pump(10ms);
                ::close(out);
                ::close(err);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }

    // Returns complete lines only: text after the last newline is left out, so "a", newline, "b"
    // gives just "a".
    std::vector<std::string> lines(const std::string& buf) const {
        std::vector<std::string> v;
        std::size_t start = 0;
        for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n', start)) {
            v.push_back(buf.substr(start, nl - start));
            start = nl + 1;
        }
        return v;
    }
};

std::string deployment_doc(const std::string& base) {
    return R"({"schemaVersion":1,"revision":1,"apiBaseUrl":")" + base + R"(","websiteUrl":")" + base +
           R"(","identity":{"issuer":"https://cognito-idp.eu-central-1.amazonaws.com/eu-central-1_test","clientId":"test-client"}})";
}

// Makes one request on a connection of its own. nullopt means that no connection came about in 600
// tries, which takes at least 15 s with 25 ms between them. If the answer breaks off or does not
// come, the result is whatever text had arrived, possibly none.
std::optional<std::string> headless_call(const fs::path& sock, const std::string& request, Proc& proc) {
    int fd = -1;
    for (int i = 0; i < 600 && fd < 0; ++i) {
        // Empties the child's pipes on every try, so that a talkative start-up cannot block before
        // the socket is open.
        proc.pump(1ms);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The address was zeroed and one byte is held back, so the path always ends in a null
        // byte.
        std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
        // Failure is normal until the child listens. Each try uses a new socket, because the state
        // of one after a failed connect is not specified.
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) fd = s;
        else {
            ::close(s);
            std::this_thread::sleep_for(25ms);
        }
    }
    if (fd < 0) return std::nullopt;
    std::string line = request + "\n";
    (void)::write(fd, line.data(), line.size());
    std::string buf;
    // A stream may deliver the answer in pieces, so reading goes on until a newline. 200 silent
    // polls of 50 ms give up after about 10 s.
    for (int i = 0; i < 200 && buf.find('\n') == std::string::npos; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char tmp[4096];
            ssize_t n = ::read(fd, tmp, sizeof tmp);
            if (n <= 0) break;
            buf.append(tmp, n);
        }
    }
    ::close(fd);
    return buf.substr(0, buf.find('\n'));
}

// One connection to the headless socket kept for many calls; event lines
// that arrive between answers are kept aside.
class HeadlessClient {
public:
    // Retries like headless_call, but keeps the connection. False means that the child did not
    // open its socket in time; call() must not be used then.
    bool connect(const fs::path& sock, Proc& proc) {
        for (int i = 0; i < 600 && fd_ < 0; ++i) {
            proc.pump(1ms);
            int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                fd_ = s;
            } else {
                ::close(s);
                std::this_thread::sleep_for(25ms);
            }
        }
        return fd_ >= 0;
    }
    ~HeadlessClient() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Sends one request and answers the parsed reply with the same id (null
    // when none came within 20 s).
    nlohmann::ordered_json call(std::string_view window, std::string_view cmd, const nlohmann::ordered_json& args) {
        // Ids rise with each call, so a late answer to an earlier request is not taken for this
        // one.
        const std::uint64_t id = next_id_++;
        nlohmann::ordered_json request{{"id", id}, {"window", window}, {"cmd", cmd}, {"args", args}};
        std::string line = request.dump() + "\n";
        // A partial write counts as failure, since the next request would be glued to the broken
        // line.
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Lines already in the buffer come first, as one read can bring several; the socket is
            // read only when no complete line is left.
            auto nl = buf_.find('\n');
            if (nl == std::string::npos) {
                pollfd p{fd_, POLLIN, 0};
                // Polls in short steps so that the deadline is checked even when nothing arrives.
                if (::poll(&p, 1, 50) <= 0) continue;
                char tmp[4096];
                ssize_t n = ::read(fd_, tmp, sizeof tmp);
                if (n <= 0) return nullptr;
                buf_.append(tmp, static_cast<std::size_t>(n));
                continue;
            }
            auto reply = nlohmann::ordered_json::parse(buf_.substr(0, nl));
            buf_.erase(0, nl + 1);
            // Event lines have no id, or not this one, and are put aside so that the search for
            // the answer goes on.
            if (reply.contains("id") && reply["id"] == id) return reply;
            other_lines.push_back(std::move(reply));
        }
        return nullptr;
    }

    std::vector<nlohmann::ordered_json> other_lines;

private:
    int fd_ = -1;
    std::uint64_t next_id_ = 1;
    // Carries an unfinished line from one read to the next, and from one call to the next.
    std::string buf_;
};

// An ordered_json object keeps its keys in the order they were parsed, so this shows the order on
// the wire; the plain json type would sort them.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

// A value of the right shape for a parameter that comes before a state.
nlohmann::ordered_json filler(const parlanto::app::ParamSpec& p) {
    using parlanto::app::ParamType;
    // Without a default label, a compiler that warns about unhandled enumerators points here when
    // a ParamType is added.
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
    // windows is a bit set with one bit per window label. Of the three labels the first whose bit
    // is set is returned, so main is preferred when several are allowed.
    for (const auto& g : ac::app_commands()) {
        if (g.name != command) continue;
        for (auto label : {ac::kMainWindow, ac::kSubtitleWindow, ac::kMeetingRecapWindow})
            if (g.windows & ac::window_bit(label)) return std::string(label);
    }
    return std::nullopt;
}

}  // namespace

TEST(StartupRun, HeadlessStartsInOrderAndEndsOnSignal) {
    // Started before the child, because its address goes into the child's environment.
    auto standin = parlanto::standin::ServiceStandin::start();
    ASSERT_TRUE(standin) << standin.error();
    auto& svc = **standin;
    svc.on("GET", "/.well-known/parlanto-client.json",
           parlanto::standin::Reply::text(200, deployment_doc(svc.base_url()), "application/json"));

    TempHome home;
    auto env = home.env();
    // The socket lives in the temporary home, so runs do not collide and the path stays short
    // enough for a socket address, which has room for about a hundred characters.
    const auto sock = home.root() / "headless.sock";
    env["PARLANTO_HEADLESS_SOCKET"] = sock.string();
    env["PARLANTO_DEV_DEPLOYMENT_BASELINE"] = deployment_doc(svc.base_url());
    // get_system_locale must return this very text, codeset included.
    env["LANG"] = "zh_CN.UTF-8";
    // An expired session file goes at start-up; a file whose name carries no
    // date is never expired.
    const auto transcripts = home.root() / "config" / "com.parlanto.desktop" / "transcripts";
    // Created with ordinary permissions; the last check of this test expects start-up to have
    // narrowed them to the owner.
    fs::create_directories(transcripts);
    for (auto name : {"session-20200101120000.md", "notes.md"}) std::ofstream(transcripts / name) << "# x\n";
    Proc proc = Proc::spawn(env);

    // This first call also waits for start-up, as headless_call keeps trying until the socket is
    // open.
    auto reply = headless_call(sock, R"({"id":1,"window":"main","cmd":"get_system_locale","args":{}})", proc);
    ASSERT_TRUE(reply) << "no headless socket; stderr:\n" << proc.err_buf;
    // Compared as text, so key order and spacing count as well as the values.
    EXPECT_EQ(*reply, R"({"id":1,"ok":"zh_CN.UTF-8"})");
    // The same kind of call from another window: permission is decided per window and command, and
    // the refusal comes back as an answer with the request's id.
    EXPECT_EQ(*headless_call(sock, R"({"id":2,"window":"subtitle","cmd":"check_consent","args":{}})", proc),
              R"({"id":2,"err":"Command check_consent not allowed by ACL"})");

    // The shared states registered at start-up answer their commands.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {R"({"id":3,"window":"main","cmd":"get_playback_state","args":{}})",
         R"({"id":3,"err":"Command get_playback_state not allowed by ACL"})"},
        {R"({"id":4,"window":"main","cmd":"stop_playback","args":{}})", R"({"id":4,"ok":false})"},
        {R"({"id":6,"window":"main","cmd":"set_audio_backend_config","args":{"config":["applicationLoopback","usbMicrophone"]}})",
         R"({"id":6,"ok":null})"},
        {R"({"id":8,"window":"main","cmd":"get_process_virtual_mic_status","args":{}})",
         R"({"id":8,"ok":{"ready":false,"name":"Parlanto Microphone","uid":"com.parlanto.microphone","monitorEnabled":false,"rendererPid":null}})"},
        {R"({"id":9,"window":"main","cmd":"get_transcript_retention_days","args":{}})", R"({"id":9,"ok":30})"},
        {R"({"id":10,"window":"main","cmd":"update_transcript_languages","args":{"languages":{"listenSource":"en","listenTarget":"zh","speakSource":"zh","speakTarget":"en"}}})",
         R"({"id":10,"err":"invalid args `languages` for command `update_transcript_languages`: missing field `headerLang`"})"},
        {R"({"id":11,"window":"main","cmd":"update_transcript_languages","args":{"languages":["en","zh","zh","en","zh"]}})",
         R"({"id":11,"ok":null})"},
    };
    // Runs in the listed order, each request on its own connection. A missing connection becomes
    // an empty string, which equals none of the expected answers.
    for (const auto& [request, want] : calls) EXPECT_EQ(headless_call(sock, request, proc).value_or(""), want);

    // The headless process never maps the windowed interface's toolkit.
    std::ifstream maps("/proc/" + std::to_string(proc.pid) + "/maps");
    // Linux lists every mapped library by path here. It has to be read before the signal below,
    // while the process still exists.
    std::string maps_text((std::istreambuf_iterator<char>(maps)), {});
    EXPECT_EQ(maps_text.find("libgtk-"), std::string::npos);
    EXPECT_EQ(maps_text.find("libwebkit"), std::string::npos);

    ::kill(proc.pid, SIGTERM);
    // 0 and not 143: the process has to catch SIGTERM and leave by its normal way out.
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
    auto lines = proc.lines(proc.out_buf);
    // at moves on only when the next wanted prefix appears, so other lines may stand in between
    // but the order is fixed. If it stops at 3, want[3] is the first line that is missing or out
    // of order.
    std::size_t at = 0;
    for (const auto& line : lines)
        if (at < want.size() && line.starts_with(want[at])) ++at;
    EXPECT_EQ(at, want.size()) << "stdout:\n" << proc.out_buf << "\nstderr:\n" << proc.err_buf;
    // An orderly end also removes the socket file.
    EXPECT_FALSE(fs::exists(sock));
    EXPECT_FALSE(fs::exists(transcripts / "session-20200101120000.md"));
    EXPECT_TRUE(fs::exists(transcripts / "notes.md"));
    // perms::all covers the set-id and sticky bits too, so the mode must be exactly 0700.
    EXPECT_EQ(fs::status(transcripts).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(StartupRun, ConfigurationErrorEndsWithExitOneAndNoWindow) {
    TempHome home;
    auto env = home.env();
    const auto sock = home.root() / "headless.sock";
    env["PARLANTO_HEADLESS_SOCKET"] = sock.string();
    // No service answers here: the built-in baseline is used.
    env["PARLANTO_DEV_DEPLOYMENT_BASELINE"] = deployment_doc("http://127.0.0.1:9");
    // Setting this variable is the configuration error under test. The message has to give its
    // name but not its value.
    env["LISTEN_ASR_API_KEY"] = "sk-local";
    env["LANGUAGE"] = "de_DE";
    Proc proc = Proc::spawn(env);
    EXPECT_EQ(proc.wait(), 1);
    auto err = proc.lines(proc.err_buf);
    std::vector<std::string> config_lines;
    for (auto& l : err)
        if (l.starts_with("[app] config error: ")) config_lines.push_back(l);
    // Exactly one such line: the error must be neither lost nor reported twice.
    ASSERT_EQ(config_lines.size(), 1u) << proc.err_buf;
    EXPECT_NE(config_lines[0].find("LISTEN_ASR_API_KEY"), std::string::npos);
    EXPECT_EQ(config_lines[0].find("sk-local"), std::string::npos) << "the key's value must not be printed";
    // The dialog's title and text, in the user's language, then the details.
    EXPECT_NE(proc.err_buf.find("Parlanto kann nicht gestartet werden\n"), std::string::npos) << proc.err_buf;
    EXPECT_NE(proc.err_buf.find("Diese Parlanto-Version ist nicht richtig konfiguriert"), std::string::npos);
    // With no socket and no line about a loaded configuration, start-up must have stopped at the
    // error.
    EXPECT_FALSE(fs::exists(sock));
    EXPECT_EQ(proc.out_buf.find("[app] config loaded"), std::string::npos);
}

// After the real start-up every state a command takes resolves, the service
// clients reach the stand-in through the socket, and records keep their
// declared key order on the way out.
TEST(StartupRun, EveryCommandStateResolvesAndRecordsKeepTheirKeyOrder) {
    auto standin = parlanto::standin::ServiceStandin::start();
    ASSERT_TRUE(standin) << standin.error();
    auto& svc = **standin;
    svc.on("GET", "/.well-known/parlanto-client.json",
           parlanto::standin::Reply::text(200, deployment_doc(svc.base_url()), "application/json"));
    // Attached before the child starts; set pairs a source text with the translation to return.
    auto llm = parlanto::standin::LlmTranslateService::attach(svc);
    llm->set("Good morning.", "早上好。");

    TempHome home;
    auto env = home.env();
    const auto sock = home.root() / "headless.sock";
    env["PARLANTO_HEADLESS_SOCKET"] = sock.string();
    env["PARLANTO_DEV_DEPLOYMENT_BASELINE"] = deployment_doc(svc.base_url());
    Proc proc = Proc::spawn(env);
    // One connection serves the whole walk through the command table, so answers are matched by
    // id.
    HeadlessClient client;
    ASSERT_TRUE(client.connect(sock, proc)) << "no headless socket; stderr:\n" << proc.err_buf;

    // Every state parameter of the command table, reached from a window that
    // may call the command; the parameters before it get plain values.
    std::size_t walked = 0;
    for (const auto& command : parlanto::app::command_table()) {
        // Searching from the end finds the last state. Once everything before it has a value, the
        // call can get as far as every state of the command.
        auto last_state = std::find_if(command.params.rbegin(), command.params.rend(), [](const auto& p) {
            return p.source == parlanto::app::ParamSource::State;
        });
        if (last_state == command.params.rend()) continue;
        auto window = granted_window(command.name);
        if (!window) continue;  // no page can call it
        nlohmann::ordered_json args = nlohmann::ordered_json::object();
        // Compares element addresses, because p is a forward and last_state a reverse iterator.
        // Only required body parameters are filled in; optional ones may stay out.
        for (auto p = command.params.begin(); &*p != &*last_state; ++p)
            if (p->source == parlanto::app::ParamSource::Body && !p->optional) args[p->key] = filler(*p);
        auto reply = client.call(*window, command.name, args);
        ASSERT_FALSE(reply.is_null()) << command.name << " got no answer; stderr:\n" << proc.err_buf;
        // An error answer is fine here, as the plain values may well be refused later on. Only a
        // state that was not registered counts as a failure.
        EXPECT_EQ(reply.dump().find("state not managed"), std::string::npos) << reply.dump();
        ++walked;
    }
    // Keeps the loop from passing without testing anything, for instance if granted_window found
    // no window for the commands.
    EXPECT_GE(walked, 20u);

    // translate reaches the service; the recap gets past its states to its
    // own argument checks.
    auto translated =
        client.call("main", "translate", {{"text", "Good morning."}, {"targetLang", "zh"}, {"sourceLang", "en"}});
    // value() with a default keeps a refused call from throwing here, so that the whole answer is
    // printed.
    EXPECT_EQ(translated.value("ok", nlohmann::ordered_json()), "早上好。") << translated.dump();
    // bodies() is not reset after the walk, so a size of 1 also shows that the walk sent nothing
    // to this service.
    ASSERT_EQ(llm->bodies().size(), 1u);
    EXPECT_EQ(llm->bodies()[0].value("inputText", ""), "Good morning.");
    EXPECT_EQ(client.call("meeting-recap", "generate_meeting_recap", nlohmann::ordered_json::object())["err"],
              "invalid args `fileNames` for command `generate_meeting_recap`: command generate_meeting_recap missing "
              "required key fileNames");

    // Records in their declared key order.
    using Keys = std::vector<std::string>;
    auto caps = client.call("main", "get_audio_platform_capabilities", nlohmann::ordered_json::object());
    // Comparing the full text fixes names, order and nulls together.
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
    // With an empty list the loop below would check nothing and still pass.
    ASSERT_FALSE(sources["ok"].empty());
    for (const auto& source : sources["ok"])
        EXPECT_EQ(keys_of(source), (Keys{"id", "name", "bundleId", "pid", "available", "runningOutput"}));

    ::kill(proc.pid, SIGTERM);
    // After all those calls, refused ones included, the process must still end in order.
    EXPECT_EQ(proc.wait(), 0) << proc.err_buf;
}
