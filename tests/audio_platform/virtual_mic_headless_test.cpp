// The virtual microphone commands end to end: the application on its
// headless shell, a real-time shared SimHAL world, the real renderer helper,
// and simhal-ctl looking at the devices from outside.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../audio/wav_fixture.h"
#include "headless_app.h"
#include "standin.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

std::string deployment_doc(const std::string& base) {
    return R"({"schemaVersion":1,"revision":1,"apiBaseUrl":")" + base + R"(","websiteUrl":")" + base +
           R"(","identity":{"issuer":"https://cognito-idp.eu-central-1.amazonaws.com/eu-central-1_test","clientId":"test-client"}})";
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. A missing path gives
// 0, which equals neither 0700 nor 0600, so the mode checks below also prove that the path exists.
// The 07777 mask keeps the setuid, setgid and sticky bits, so a stray one of those fails the
// comparison too.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The command goes through the shell, so callers quote their paths. Standard output is returned;
// the exit status is dropped, and standard error is not captured unless the command redirects it.
// A popen that fails looks like a command that printed nothing.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

// Reads the whole event file afresh on each call, so it can be polled while the application is
// still writing. Parsing runs with exceptions off: a half-written last line becomes a discarded
// value, fails is_object and is skipped until a later call finds it complete. A file that does not
// exist yet gives an empty list.
std::vector<json> events_with_code(const fs::path& app_data, const std::string& code) {
    std::vector<json> out;
    std::ifstream in(app_data / "diagnostics" / "events.ndjson");
    std::string line;
    while (std::getline(in, line)) {
        auto j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("code") && j["code"] == code) out.push_back(j);
    }
    return out;
}

// Joins the bytes of the regular files below a directory, at any depth, so one search covers them
// all. With the error code passed in, a directory that cannot be opened gives an empty string
// instead of an exception.
std::string read_all(const fs::path& dir) {
    std::string all;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
    return all;
}

bool has_line(const parlanto::testing::HeadlessProcess& app, const std::string& prefix) {
    return !app.out_lines(prefix).empty();
}

// The steps depend on their order. The failed start comes before the first good one, which must
// still be generation 1; the reuse step needs that helper's process id, and the kill that follows
// makes room for generation 2. The token is read early and searched for after exit, when the
// output is complete.
TEST(VirtualMicHeadless, EnsureStatusMonitorLossAndRestart) {
    auto s = parlanto::standin::ServiceStandin::start();
    ASSERT_TRUE(s) << s.error();
    auto& svc = **s;
    // Registered before the application is spawned, so the reply is in place whenever the request
    // comes.
    svc.on("GET", "/.well-known/parlanto-client.json",
           parlanto::standin::Reply::text(200, deployment_doc(svc.base_url()), "application/json"));

    parlanto::testing::HeadlessHome home;
    const fs::path world = home.root() / "world";
    fs::create_directories(world);
    auto env = home.env();
    const auto sock = home.root() / "headless.sock";
    env["PARLANTO_HEADLESS_SOCKET"] = sock.string();
    env["PARLANTO_DEV_DEPLOYMENT_BASELINE"] = deployment_doc(svc.base_url());
    env["PARLANTO_SIMHAL_WORLD"] = world.string();
    auto app = parlanto::testing::HeadlessProcess::spawn(PARLANTO_EXE, env);
    parlanto::testing::HeadlessClient client;
    ASSERT_TRUE(client.connect(sock, app)) << "no headless socket; stderr:\n" << app.err_buf;
    // Sends one command and strips the request id, so that answers can be compared as whole
    // strings whatever their number in the sequence. The ordered JSON type keeps the keys as they
    // arrived, which makes those comparisons check key order too. A missing answer records a
    // failure and yields an empty object, so the test goes on.
    auto call = [&](const char* cmd, const OJson& args) {
        auto r = client.call("main", cmd, args, &app);
        if (!r.is_object()) {
            ADD_FAILURE() << cmd << ": no answer; stderr:\n" << app.err_buf;
            return OJson::object();
        }
        r.erase("id");
        return r;
    };

    EXPECT_EQ(
        call("get_process_virtual_mic_status", OJson::object()).dump(),
        R"({"ok":{"ready":false,"name":"Parlanto Microphone","uid":"com.parlanto.microphone","monitorEnabled":false,"rendererPid":null}})");
    EXPECT_EQ(call("prepare_listen_target", {{"source", "us.zoom.xos"}}).dump(), R"({"ok":null})");
    EXPECT_EQ(call("set_local_monitor_enabled", {{"enabled", true}}).dump(), R"({"ok":null})");
    // A string where a boolean is expected must come back as an error, not be read as true.
    auto bad = call("set_local_monitor_enabled", {{"enabled", "yes"}});
    EXPECT_TRUE(bad.contains("err")) << bad.dump();

    // A start that fails: its text, and one diagnostics event.
    const fs::path base = home.root() / "run" / "parlanto-audio";
    // Giving a directory to another user needs root privileges, so the test stops here without
    // them. The directory must also exist by now, although no start has been asked for yet.
    ASSERT_EQ(::chown(base.c_str(), 4242, 4242), 0);
    auto failed = call("ensure_process_virtual_mic", {{"monitorEnabled", false}});
    EXPECT_EQ(
        failed.dump(),
        json({{"err", "prepare sockets and ownership lock: " + base.string() + " belongs to another user"}}).dump());
    auto start_failed = events_with_code(home.app_data(), "VIRTUAL_MIC_START_FAILED");
    ASSERT_EQ(start_failed.size(), 1u);
    EXPECT_EQ(start_failed[0]["eventType"], "virtual_mic_failure");
    EXPECT_EQ(start_failed[0]["severity"], "error");
    EXPECT_EQ(start_failed[0]["feature"], "virtual_microphone");
    // Ownership goes back before the next start, which would otherwise be refused for the same
    // reason.
    ASSERT_EQ(::chown(base.c_str(), ::geteuid(), ::getegid()), 0);

    // The two blanks stand for no preferred device: they must reach the helper as the argument
    // "null", checked below as args[5].
    auto ready = call("ensure_process_virtual_mic", {{"monitorEnabled", false}, {"monitorOutputDevice", "  "}});
    ASSERT_TRUE(ready.contains("ok")) << ready.dump() << app.err_buf;
    EXPECT_EQ(ready["ok"]["ready"], true);
    const int pid = ready["ok"]["rendererPid"].get<int>();
    EXPECT_GT(pid, 0);
    // The helper's token, from its command line, to look for in the logs.
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    // Arguments in /proc are separated by NUL bytes, hence the delimiter. The count of six is
    // asserted before indexes up to 5 are used.
    for (std::string a; std::getline(cmdline, a, '\0');) args.push_back(a);
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[1], "--parlanto-renderer");
    EXPECT_EQ(args[5], "null");
    const std::string token = args[4];
    EXPECT_EQ(token.size(), 64u);

    // A separate process opens the same world by its path, so the listing shows what other
    // programs would see and not the application's own view.
    const auto listing = run("'" + std::string(PARLANTO_BINARY_DIR) + "/tools/simhal-ctl/simhal-ctl' --world '" +
                             world.string() + "' list");
    bool mic_input = false;
    std::istringstream lines(listing);
    for (std::string l; std::getline(lines, l);)
        if (l.find("name=\"Parlanto Microphone\"") != std::string::npos && l.find(" in=0 ") == std::string::npos)
            mic_input = true;
    EXPECT_TRUE(mic_input) << listing;

    // The directory is named after the application's process id, not the helper's, so it keeps its
    // name when the helper is replaced.
    const fs::path session = base / ("session-" + std::to_string(app.pid));
    EXPECT_EQ(mode_of(base), 0700u);
    EXPECT_EQ(mode_of(session), 0700u);
    EXPECT_EQ(mode_of(session / "control.sock"), 0600u);
    EXPECT_EQ(mode_of(session / "audio.sock"), 0600u);
    EXPECT_TRUE(fs::is_regular_file(base / "virtual-mic.lock"));

    // Reuse, and the monitor switched on the live session.
    auto again = call("ensure_process_virtual_mic", {{"monitorEnabled", false}});
    // The same process id proves that the second request started no new helper.
    EXPECT_EQ(again["ok"]["rendererPid"], pid);
    app.pump(100ms);
    EXPECT_TRUE(has_line(app, "[virtual-mic:start] reusing generation=1 renderer_pid=" + std::to_string(pid)));
    EXPECT_EQ(call("set_local_monitor_enabled", {{"enabled", true}}).dump(), R"({"ok":null})");
    EXPECT_EQ(call("get_process_virtual_mic_status", OJson::object())["ok"]["monitorEnabled"], true);

    // The helper is lost: one critical event, then a new generation.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    std::vector<json> lost;
    // Polls for up to 200 rounds of 20 ms, about 4 seconds, and leaves at the first event found.
    for (int i = 0; i < 200 && lost.empty(); ++i) {
        app.pump(20ms);
        lost = events_with_code(home.app_data(), "RENDERER_IPC_DISCONNECTED");
    }
    ASSERT_EQ(lost.size(), 1u);
    // Generation 1 here also shows that the earlier failed start used up no number.
    EXPECT_EQ(lost[0]["metadata"], json({{"rendererGeneration", 1}}));
    EXPECT_EQ(call("get_process_virtual_mic_status", OJson::object())["ok"]["ready"], false);
    auto second = call("ensure_process_virtual_mic", {{"monitorEnabled", true}});
    ASSERT_TRUE(second.contains("ok")) << second.dump();
    EXPECT_NE(second["ok"]["rendererPid"], pid);
    app.pump(100ms);
    EXPECT_TRUE(has_line(app, "[virtual-mic:start] session ready generation=2 renderer_pid=" +
                                  std::to_string(second["ok"]["rendererPid"].get<int>())));

    ::kill(app.pid, SIGTERM);
    // The checks below need the process gone: the cleanup is part of its exit, and its console
    // output is complete only then.
    app.wait(30s);
    // Released at exit: no helper, no session directory.
    EXPECT_FALSE(fs::exists(session));
    // Signal 0 delivers nothing and just tests whether the process exists; -1 means the second
    // helper is gone.
    EXPECT_EQ(::kill(second["ok"]["rendererPid"].get<int>(), 0), -1);
    // The token reached no console line and no log file.
    EXPECT_EQ(app.out_buf.find(token), std::string::npos);
    EXPECT_EQ(app.err_buf.find(token), std::string::npos);
    EXPECT_EQ(read_all(home.root() / "data").find(token), std::string::npos);
    EXPECT_EQ(read_all(home.app_data()).find(token), std::string::npos);
}

// Playback controls from a window while a start of the helper holds the
// virtual microphone's session (held here for as long as the test needs by
// the test build's hold file): they wait off the window's loop, which answers
// other commands meanwhile, and answer as before once the start is done.
TEST(VirtualMicHeadless, PlaybackControlsWaitOffTheLoopWhileAStartHoldsTheSession) {
    parlanto::testing::HeadlessHome home;
    const fs::path world = home.root() / "world", hold = home.root() / "hold";
    fs::create_directories(world);
    // The hold file must exist before the application starts, so that the first start is certain
    // to meet it.
    std::ofstream(hold).put('\n');
    auto env = home.env();
    const auto sock = home.root() / "headless.sock";
    env["PARLANTO_HEADLESS_SOCKET"] = sock.string();
    env["PARLANTO_SIMHAL_WORLD"] = world.string();
    env["PARLANTO_VIRTUAL_MIC_START_HOLD"] = hold.string();
    auto app = parlanto::testing::HeadlessProcess::spawn(PARLANTO_EXE, env);
    parlanto::testing::HeadlessClient client;
    ASSERT_TRUE(client.connect(sock, app)) << "no headless socket; stderr:\n" << app.err_buf;
    // Waits for a console line for about 30 seconds at most, 3000 rounds of 10 ms. The last look
    // after the loop decides, so a line that arrives in the final round still counts.
    auto wait_line = [&](const std::string& prefix) {
        for (int i = 0; i < 3000 && !has_line(app, prefix); ++i) client.collect(10ms, &app);
        return has_line(app, prefix);
    };
    // Gives a reply as text without its id. If the send failed and there is no id, the result is
    // "null", which fails the comparison without reading an empty optional.
    auto answer = [&](std::optional<std::uint64_t> id) {
        auto r = id ? client.reply(*id, &app, 60s) : OJson();
        if (r.is_object()) r.erase("id");
        return r.dump();
    };

    // Sent without waiting for the reply, which cannot come until the hold file is removed. The
    // wait for the "held" line then makes sure the start has the session before the playback is
    // sent.
    const auto ensure = client.send("main", "ensure_process_virtual_mic", {{"monitorEnabled", false}});
    ASSERT_TRUE(wait_line("[virtual-mic:start] held while ")) << app.out_buf << app.err_buf;
    // A playback whose start waits for the session: it is the current one.
    const auto wav = parlanto::audio::test::float_wav_b64(24000, 1, std::vector<float>(2400, 0.2f));
    // The sound is 2400 samples at 24000 Hz, a tenth of a second.
    const auto play = client.send("main", "play_wav_dual",
                                  {{"wavBase64", wav}, {"virtualDevice", nullptr}, {"playToSpeaker", false}});
    // The stop must find a playback to act on, so it is sent after this one has reported its
    // beginning.
    ASSERT_TRUE(wait_line("[virtual-mic:play] begin playback=")) << app.out_buf << app.err_buf;
    const auto stop = client.send("main", "stop_playback", OJson::object());
    const auto monitor = client.send("main", "stop_local_monitor_playback", OJson::object());

    // The window's loop goes on answering while both wait for the session.
    auto locale = client.call("main", "get_system_locale", OJson::object(), &app, 20s);
    ASSERT_TRUE(locale.is_object() && locale.contains("ok")) << "the loop is held; stderr:\n" << app.err_buf;
    auto status = client.call("main", "get_process_virtual_mic_status", OJson::object(), &app, 20s);
    EXPECT_EQ(status["ok"]["ready"], false) << status.dump();
    for (auto id : {ensure, play, stop, monitor}) {
        ASSERT_TRUE(id);
        // A wait of zero takes just what has already arrived. The two round trips above gave a
        // premature answer time to show up.
        EXPECT_TRUE(client.reply(*id, &app, 0ms).is_null()) << "answered during the start: " << *id;
    }
    // Had the hold ended by itself, the answers above would prove nothing; the absence of this
    // line shows the start was still held.
    EXPECT_FALSE(has_line(app, "[virtual-mic:start] hold released"));

    // Removing the file lets the start finish, and with it the requests queued behind it.
    fs::remove(hold);
    auto ready = client.reply(*ensure, &app, 60s);
    ASSERT_TRUE(ready.contains("ok")) << ready.dump() << app.err_buf;
    EXPECT_EQ(ready["ok"]["ready"], true);
    EXPECT_EQ(answer(stop), R"({"ok":true})");
    EXPECT_EQ(answer(monitor), R"({"ok":false})");
    auto played = client.reply(*play, &app, 60s);
    EXPECT_TRUE(played.contains("ok")) << played.dump();

    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(app.wait(30s), 0) << app.err_buf;
}

// A plain launch: no SimHAL world named and no development baseline. The
// application, its helper and simhal-ctl meet in the user's own world under
// the runtime directory.
TEST(VirtualMicHeadless, PlainLaunchSharesTheUsersWorld) {
    parlanto::testing::HeadlessHome home;
    auto env = home.env();
    const auto sock = home.root() / "headless.sock";
    env["PARLANTO_HEADLESS_SOCKET"] = sock.string();
    auto app = parlanto::testing::HeadlessProcess::spawn(PARLANTO_EXE, env);
    parlanto::testing::HeadlessClient client;
    ASSERT_TRUE(client.connect(sock, app)) << "no headless socket; stderr:\n" << app.err_buf;

    auto ready = client.call("main", "ensure_process_virtual_mic", {{"monitorEnabled", false}}, &app);
    ASSERT_TRUE(ready.is_object() && ready.contains("ok")) << ready.dump() << app.err_buf;
    EXPECT_EQ(ready["ok"]["ready"], true);
    auto status = client.call("main", "get_process_virtual_mic_status", OJson::object(), &app);
    EXPECT_EQ(status["ok"]["ready"], true) << status.dump();

    const fs::path world = home.root() / "run" / "parlanto-audio" / "simhal-world";
    EXPECT_EQ(mode_of(world), 0700u);
    EXPECT_TRUE(fs::is_regular_file(world / "config.json"));
    const std::string ctl = "'" + std::string(PARLANTO_BINARY_DIR) + "/tools/simhal-ctl/simhal-ctl'";
    // Clearing the environment leaves the tool with the runtime directory alone, so a world named
    // in the test's own environment cannot decide which one it opens.
    const std::string plain_env = "env -i XDG_RUNTIME_DIR='" + (home.root() / "run").string() + "' ";
    // Taken while the application still runs, since the device goes away with its helper.
    const auto listing = run(plain_env + ctl + " list");
    EXPECT_NE(listing.find("name=\"Parlanto Microphone\""), std::string::npos) << listing;
    // The application must not have reported that it failed to open the shared world.
    EXPECT_EQ(app.err_buf.find("[simhal] shared world unavailable"), std::string::npos) << app.err_buf;

    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(app.wait(30s), 0) << app.err_buf;

    // A world directory planted as a link is not followed.
    parlanto::testing::HeadlessHome other;
    const fs::path elsewhere = other.root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(other.root() / "run" / "parlanto-audio");
    // The parent directory is made private, so the refusal can come from the link itself and not
    // from loose permissions above it.
    fs::permissions(other.root() / "run" / "parlanto-audio", fs::perms::owner_all);
    fs::create_directory_symlink(elsewhere, other.root() / "run" / "parlanto-audio" / "simhal-world");
    // The message may go to standard error, and run drops the exit status, so the command merges
    // the first into its output and prints the second as text.
    const auto refused =
        run("env -i XDG_RUNTIME_DIR='" + (other.root() / "run").string() + "' " + ctl + " list 2>&1; echo exit=$?");
    EXPECT_NE(refused.find("is not a directory"), std::string::npos) << refused;
    EXPECT_NE(refused.find("exit=1"), std::string::npos) << refused;
    // An empty target shows that nothing was created through the link before the refusal.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
