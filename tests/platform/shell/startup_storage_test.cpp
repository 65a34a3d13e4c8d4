// The real executable, headless, against stored data it cannot write or that
// a killed run left behind: a data folder on a full disk, links planted in
// place of the diagnostic files, and the temporary files of writes cut short.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/deployment_document.h"
#include "support/headless_app.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlanto::testing::HeadlessClient;
using parlanto::testing::HeadlessHome;
using parlanto::testing::HeadlessProcess;
using OJson = nlohmann::ordered_json;

namespace {

std::map<std::string, std::string> headless_env(const HeadlessHome& home) {
    auto env = home.env();
    env["PARLANTO_HEADLESS_SOCKET"] = (home.root() / "headless.sock").string();
    // No service answers here: the built-in baseline is used.
    env["PARLANTO_DEV_DEPLOYMENT_BASELINE"] = parlanto::testing::deployment_document("http://127.0.0.1:9").dump();
    return env;
}

// The answer without its id, as text.
std::string answer(HeadlessClient& client, HeadlessProcess& proc, const char* cmd,
                   const OJson& args = OJson::object()) {
    auto r = client.call("main", cmd, args, &proc);
    if (r.is_null()) return "no answer";
    r.erase("id");
    return r.dump();
}

// A transcript named for the current time, so no retention removes it.
std::string current_session_name() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "session-%Y%m%d%H%M%S.md", &tm);
    return buf;
}

void write(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// The temporary files of the application's own writes: "<name>.tmp-<pid>-<n>",
// "<stem>.tmp" of the diagnostics store and of the deployment cache,
// ".preferences-<id>.tmp" and the bundle writer's "<name>.tmp-<hex>".
bool looks_like_own_temporary(const fs::path& p) {
    const std::string name = p.filename().string();
    return name.ends_with(".tmp") || name.find(".tmp-") != std::string::npos;
}

// The regular files under `root` that look like temporary files.
std::set<std::string> temporaries_under(const fs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && looks_like_own_temporary(it->path()))
            out.insert(it->path().lexically_relative(root).string());
    return out;
}

// A process id that no longer runs.
pid_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

bool user_namespaces_work() {
    return std::system("unshare -Urm sh -c 'mount -t tmpfs -o size=64k tmpfs /mnt' >/dev/null 2>&1") == 0;
}

}  // namespace

// The data folder on a tmpfs filled to the last block before the start: the
// application starts all the same, lists the transcripts already there,
// answers is_disk_full true (the main window's notice), and a write that
// fails for want of space leaves no temporary file behind.
TEST(StartupStorage, FullDiskStillStartsListsTranscriptsAndTellsThePerson) {
    if (!user_namespaces_work())
        GTEST_SKIP() << "user and mount namespaces are unavailable here (unshare -Urm fails): no tmpfs of our own";
    HeadlessHome home;
    auto env = headless_env(home);
    env["LANG"] = "de_DE.UTF-8";
    const fs::path config = home.root() / "config";
    const fs::path seed = home.root() / "seed";
    const std::string session = current_session_name();
    write(seed / "com.parlanto.desktop" / "transcripts" / session,
          "# T\n<!-- metadata: created=2026-01-01T10:00:00+00:00 source=en target=de -->\n\n"
          "**Other person** `10:00:01`\nhello\n\n<!-- session_end: segments=1 duration=1s -->\n");
    write(seed / "com.parlanto.desktop" / "transcripts" / "notes.md", "just notes\n");
    // A tmpfs of its own over XDG_CONFIG_HOME, seeded, then filled; the
    // application is exec'd in place, so its pid is the one spawned and its
    // view of the tmpfs is reachable through /proc/<pid>/root.
    const std::string script =
        "mount -t tmpfs -o size=256k tmpfs \"$1\" && cp -a \"$2/.\" \"$1/\" && "
        "{ dd if=/dev/zero of=\"$1/filler\" bs=4096 2>/dev/null; true; } && exec \"$3\"";
    HeadlessProcess proc = HeadlessProcess::spawn(
        "/usr/bin/unshare", env, {"-Urm", "sh", "-c", script, "sh", config.string(), seed.string(), PARLANTO_EXE});
    HeadlessClient client;
    ASSERT_TRUE(client.connect(home.root() / "headless.sock", proc)) << "no headless socket; stderr:\n" << proc.err_buf;

    EXPECT_EQ(answer(client, proc, "is_disk_full"), R"({"ok":true})") << proc.err_buf;
    auto listed = client.call("main", "get_transcript_sessions", OJson::object(), &proc);
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    std::set<std::string> names;
    for (const auto& s : listed["ok"]) names.insert(s["file_name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{session, "notes.md"})) << listed.dump();
    EXPECT_EQ(answer(client, proc, "did_previous_session_exit_abnormally"), R"({"ok":false})");

    // Writes fail with the system's text and leave nothing behind.
    for (auto [cmd, args] :
         std::vector<std::pair<const char*, OJson>>{{"set_client_telemetry_enabled", {{"enabled", true}}},
                                                    {"give_consent", OJson::object()},
                                                    {"set_transcript_retention_days", {{"days", 0}}}}) {
        const std::string a = answer(client, proc, cmd, args);
        EXPECT_NE(a.find("No space left on device"), std::string::npos) << cmd << ": " << a;
    }
    const fs::path seen = fs::path("/proc") / std::to_string(proc.pid) / "root" / config.relative_path();
    ASSERT_TRUE(fs::exists(seen / "filler")) << "the tmpfs is not reachable at " << seen;
    EXPECT_EQ(temporaries_under(seen), std::set<std::string>{});
    EXPECT_TRUE(fs::exists(seen / "com.parlanto.desktop" / "transcripts" / session));
    EXPECT_EQ(proc.err_lines("[diagnostics] running without a complete diagnostic record: ").empty(), false)
        << proc.err_buf;

    ::kill(proc.pid, SIGTERM);
    EXPECT_EQ(proc.wait(), 0) << proc.err_buf;
}

// A link planted in place of the events file or the telemetry queue is
// refused, never followed, and no longer ends the start.
TEST(StartupStorage, LinksInPlaceOfTheEventFilesDoNotEndTheStart) {
    for (const char* planted : {"events.ndjson", "telemetry.ndjson"}) {
        SCOPED_TRACE(planted);
        HeadlessHome home;
        const fs::path diagnostics = home.app_data() / "diagnostics";
        const fs::path outside = home.root() / "outside.txt";
        write(outside, "keep\n");
        fs::create_directories(diagnostics);
        fs::create_symlink(outside, diagnostics / planted);
        write(diagnostics / "telemetry-consent.json", R"({"enabled":true})");

        HeadlessProcess proc = HeadlessProcess::spawn(PARLANTO_EXE, headless_env(home));
        HeadlessClient client;
        ASSERT_TRUE(client.connect(home.root() / "headless.sock", proc)) << "no headless socket; stderr:\n"
                                                                         << proc.err_buf;
        EXPECT_EQ(answer(client, proc, "is_disk_full"), R"({"ok":false})") << proc.err_buf;
        EXPECT_EQ(answer(client, proc, "get_client_telemetry_enabled"), R"({"ok":true})");
        const std::string recorded =
            answer(client, proc, "record_client_diagnostic_event",
                   {{"event", {{"eventType", "runtime_error"}, {"severity", "error"}, {"message", "x"}}}});
        EXPECT_NE(recorded.find("Too many levels of symbolic links"), std::string::npos) << recorded;
        EXPECT_EQ(answer(client, proc, "get_transcript_sessions"), R"({"ok":[]})");

        ::kill(proc.pid, SIGTERM);
        EXPECT_EQ(proc.wait(), 0) << proc.err_buf;
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(diagnostics / planted)));
        std::ifstream in(outside);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep\n");
    }
}

// Runs killed in the middle of their writes, and the leftovers of every kind
// of atomic write a killed run can leave: the next start removes each of the
// application's own temporary files, in its own folders only, and leaves
// alone what is not its own (another name, a live process's file, a link).
TEST(StartupStorage, KilledDuringWritesLeavesNoTemporaryAfterTheNextStart) {
    HeadlessHome home;
    const auto env = headless_env(home);
    const fs::path data = home.app_data();

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        HeadlessProcess proc = HeadlessProcess::spawn(PARLANTO_EXE, env);
        HeadlessClient client;
        ASSERT_TRUE(client.connect(home.root() / "headless.sock", proc)) << "no headless socket; stderr:\n"
                                                                         << proc.err_buf;
        ASSERT_EQ(answer(client, proc, "get_client_telemetry_enabled").rfind(R"({"ok":)", 0), 0u);
        // Writes of every stored file in flight, then the kill.
        std::optional<std::uint64_t> last;
        for (int i = 0; i < 60; ++i) {
            client.send("main", "set_client_telemetry_enabled", {{"enabled", i % 2 == 0}});
            client.send("main", "give_consent", OJson::object());
            client.send("main", "set_transcript_retention_days", {{"days", i % 2 == 0 ? 0 : 30}});
            last = client.send("main", "record_client_diagnostic_event",
                               {{"event", {{"eventType", "runtime_error"}, {"severity", "error"}}}});
        }
        // Some of them have run: kill the process while the rest are.
        client.reply(*last - 120, &proc, 30s);
        ASSERT_EQ(::kill(proc.pid, SIGKILL), 0);
        EXPECT_EQ(proc.wait(), 128 + SIGKILL);
    }

    // What a killed run leaves, of each kind, as such a run names it.
    const std::string gone = std::to_string(dead_pid());
    const std::vector<fs::path> leftovers = {
        data / ("consent.json.tmp-" + gone),
        data / ("client-config.json.tmp-" + gone + "-3"),
        data / "deployment-config.tmp",
        data / "transcripts" / ".preferences-0b7c5f0e-6c3a-4c8e-9a51-3f3d2c1b0a99.tmp",
        data / "diagnostics" / "telemetry-consent.tmp",
        data / "diagnostics" / "active-session.tmp",
        data / "diagnostics" / "events.tmp",
        data / "diagnostics" / "pending-uploads" / "diagnostic-report.zip.tmp-0123456789ab",
        home.root() / "cache" / "com.parlanto.desktop" / "audio" / ("phrase.wav.tmp-" + gone + "-12"),
        home.root() / "data" / "Parlanto" / ("installation-id.tmp-" + gone),
    };
    for (const auto& p : leftovers) write(p, "");
    // Not the application's own, or not left by a dead process.
    const fs::path outside = home.root() / "outside.json";
    write(outside, "keep");
    const std::vector<fs::path> kept = {
        data / "transcripts" / "meeting.tmp", data / "notes.tmp-draft",
        data / ("consent.json.tmp-" + std::to_string(::getpid()) + "-0"),  // a live process's write
        home.root() / "config" / ("other.json.tmp-" + gone),               // beside, not in, the data folder
    };
    for (const auto& p : kept) write(p, "mine");
    const fs::path link = data / ("linked.json.tmp-" + gone);
    fs::create_symlink(outside, link);

    HeadlessProcess proc = HeadlessProcess::spawn(PARLANTO_EXE, env);
    HeadlessClient client;
    ASSERT_TRUE(client.connect(home.root() / "headless.sock", proc)) << "no headless socket; stderr:\n" << proc.err_buf;
    EXPECT_EQ(answer(client, proc, "did_previous_session_exit_abnormally"), R"({"ok":true})");

    for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
    std::set<std::string> expected_left;
    for (const auto& p : kept) {
        EXPECT_TRUE(fs::exists(p)) << p;
        if (p.string().starts_with(data.string())) expected_left.insert(p.lexically_relative(data).string());
    }
    EXPECT_EQ(temporaries_under(data), expected_left);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");

    ::kill(proc.pid, SIGTERM);
    EXPECT_EQ(proc.wait(), 0) << proc.err_buf;
}
