// Stored files that are no files: the real executable on the headless shell,
// started with a FIFO, a symbolic link to /dev/zero or a file far over its
// cap in place of every file that the start or a command reads. Each is
// refused with a text that names it, the start goes on, and every command
// answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deployment_document.h"
#include "headless_app.h"

namespace fs = std::filesystem;
using parlanto::testing::HeadlessClient;
using parlanto::testing::HeadlessHome;
using parlanto::testing::HeadlessProcess;
using OJson = nlohmann::ordered_json;

namespace {

// A file of the application data directory and the cap its reader keeps.
struct StoredFile {
    const char* path;
    std::size_t cap;
};

const StoredFile kStoredFiles[] = {
    {"deployment-config.json", 16384},
    {"client-config.json", 1 << 20},
    {"consent.json", 1 << 20},
    {"transcripts/preferences.json", 1 << 20},
    {"transcripts/session-20250301083000.md", 256u << 20},
    {"diagnostics/install-id", 64 << 10},
    {"diagnostics/telemetry-consent.json", 64 << 10},
    {"diagnostics/active-session.json", 64 << 10},
    {"diagnostics/pending-fatal-signal", 4096},
};

// Appended to (and read as a tail, the last bytes, when compacted): what is no
// file in their place must not stop the start either.
const StoredFile kTailFiles[] = {
    {"diagnostics/events.ndjson", 64u << 20},
    {"diagnostics/telemetry.ndjson", 64u << 20},
};

enum class Kind { Fifo, LinkToZero, OverLarge };

// What the reader says of the file, after its path.
std::string refusal(Kind kind, const StoredFile& f) {
    switch (kind) {
        case Kind::Fifo: return " is not a regular file (a FIFO)";
        case Kind::LinkToZero: return " is not a regular file (a symbolic link)";
        case Kind::OverLarge: return " is larger than " + std::to_string(f.cap) + " bytes";
    }
    return {};
}

void plant(Kind kind, const fs::path& path) {
    fs::create_directories(path.parent_path());
    switch (kind) {
        case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; break;
        case Kind::LinkToZero: fs::create_symlink("/dev/zero", path); break;
        case Kind::OverLarge:
            // Sparse: larger than every cap, without the disk to hold it.
            std::ofstream(path).close();
            fs::resize_file(path, (256u << 20) + 1);
            break;
    }
}

}  // namespace

TEST(StoredFiles, WhatIsNoFileIsRefusedAndTheStartAndEveryCommandAnswer) {
    const std::pair<Kind, const char*> kinds[] = {
        {Kind::Fifo, "FIFO"}, {Kind::LinkToZero, "symbolic link to /dev/zero"}, {Kind::OverLarge, "over-large file"}};
    for (const auto& [kind, name] : kinds) {
        SCOPED_TRACE(name);
        HeadlessHome home;
        for (const auto& f : kStoredFiles) plant(kind, home.app_data() / f.path);
        if (kind != Kind::OverLarge)
            for (const auto& f : kTailFiles) plant(kind, home.app_data() / f.path);
        auto text_of = [&](const StoredFile& f) { return (home.app_data() / f.path).string() + refusal(kind, f); };
        const auto sock = home.root() / "headless.sock";
        auto env = home.env();
        env["PARLANTO_HEADLESS_SOCKET"] = sock.string();
        // No service answers here: the start goes on without one.
        env["PARLANTO_DEV_DEPLOYMENT_BASELINE"] = parlanto::testing::deployment_document("http://127.0.0.1:9").dump();
        HeadlessProcess proc = HeadlessProcess::spawn(PARLANTO_EXE, env);
        HeadlessClient client;
        ASSERT_TRUE(client.connect(sock, proc)) << "no headless socket; stderr:\n" << proc.err_buf;

        // Every command answers, each in bounded time (the client's 30 s);
        // those that read a refused file say so.
        auto call = [&](const char* cmd) {
            OJson reply = client.call("main", cmd, OJson::object(), &proc);
            EXPECT_FALSE(reply.is_null()) << cmd << " did not answer";
            reply.erase("id");
            return reply;
        };
        EXPECT_EQ(call("get_system_locale").contains("ok"), true);
        // (with the catalogue code and detail beside the text)
        EXPECT_EQ(call("check_consent"), OJson({{"err", "读取同意文件失败: " + text_of(kStoredFiles[2])},
                                                {"code", "CONSENT_READ_FAILED"},
                                                {"details", OJson::array({text_of(kStoredFiles[2])})}}));
        EXPECT_EQ(call("get_transcript_retention_days"),
                  OJson({{"err", "读取记录留存设置失败: " + text_of(kStoredFiles[3])},
                         {"code", "RETENTION_READ_FAILED"},
                         {"details", OJson::array({text_of(kStoredFiles[3])})}}));
        // The session file is listed from its name alone.
        EXPECT_EQ(
            call("get_transcript_sessions").dump(),
            R"({"ok":[{"file_name":"session-20250301083000.md","created_at":"2025-03-01T08:30:00+00:00","source_lang":"","target_lang":"","segment_count":0}]})");
        EXPECT_EQ(call("did_previous_session_exit_abnormally"), OJson({{"ok", false}}));
        EXPECT_EQ(call("get_client_telemetry_enabled"), OJson({{"ok", false}}));

        ::kill(proc.pid, SIGTERM);
        EXPECT_EQ(proc.wait(), 0) << proc.err_buf;
        // Each file is named with the reason it was not read.
        const auto refused = proc.err_lines("[files] not read: ");
        auto expect_refused = [&](const StoredFile& f) {
            const std::string line = "[files] not read: " + text_of(f);
            EXPECT_NE(std::find(refused.begin(), refused.end(), line), refused.end()) << line << "\nstderr:\n"
                                                                                      << proc.err_buf;
        };
        for (const auto& f : kStoredFiles) expect_refused(f);
        // What the start reads and refuses, it reports in its own words too.
        EXPECT_NE(
            proc.err_buf.find("[app] transcript cleanup skipped: 读取记录留存设置失败: " + text_of(kStoredFiles[3])),
            std::string::npos)
            << proc.err_buf;
        EXPECT_NE(proc.err_buf.find("[remote_config] 读取本地缓存失败: " + text_of(kStoredFiles[1])), std::string::npos)
            << proc.err_buf;
    }
}
