/*
 * Tests for the life of the diagnostics store on disk: what a start reads, writes and cleans up,
 * and what a clean or a killed exit leaves for the next start. Each test plants files in a
 * temporary store, starts it through initialize, then reads the files back. The central thread is
 * the active-session marker: a start writes it, a clean exit removes it, and a start that finds a
 * valid one reports the earlier session as abnormal. Further tests cover stores that cannot be
 * written and the atomic write beneath them.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "diagnostics/commands.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/event_log.h"
#include "temp_store.h"

namespace parlanto::diagnostics {
namespace {

using json = nlohmann::json;
using testing::in_child;
using testing::TempStore;

// The store begins with no folder at all, so this start has to create the directories, the install
// id, the marker and the event log itself.
TEST(DiagnosticsStore, FirstStartWritesMarkerInstallIdAndSessionEvent) {
    TempStore t;
    auto s = t.start();
    EXPECT_FALSE(s.previous_session_abnormal());
    EXPECT_EQ(t.event_types(), std::vector<std::string>{"client_session_started"});

    // The file holds the bare id, as a final line break would make the comparison fail.
    EXPECT_EQ(t.read("install-id"), s->install_id);
    EXPECT_EQ(s->install_id.rfind("install_", 0), 0u);
    // 8 characters for the prefix "install_" and 32 for the random part.
    EXPECT_EQ(s->install_id.size(), 8u + 32u);
    EXPECT_EQ(s->session_id.rfind("session_", 0), 0u);

    std::string marker = t.read("active-session.json");
    // The marker is compared as text, not as parsed JSON, so key order, the two-space indent and
    // the absence of a final line break all count. Doubled braces are how fmt writes a literal
    // brace.
    auto expected = fmt::format(
        "{{\n  \"sessionId\": \"{}\",\n  \"startedAt\": \"{}\",\n  \"appVersion\": \"1.4.2\",\n  \"os\": \"{}\",\n"
        "  \"architecture\": \"{}\",\n  \"pid\": {}\n}}",
        s->session_id, s->started_at, kOs, kArchitecture, ::getpid());
    EXPECT_EQ(marker, expected);
    EXPECT_EQ(s->started_at.size(), 24u);  // 2026-12-17T02:12:59.123Z

    auto ev = t.records("events.ndjson").at(0);
    EXPECT_EQ(ev["sessionId"], s->session_id);
    EXPECT_EQ(ev["feature"], "client_lifecycle");
    // The optional fields are checked for null. Note that operator[] on a non-const json also
    // yields null for an absent key.
    EXPECT_TRUE(ev["code"].is_null());
    EXPECT_TRUE(ev["message"].is_null());
    EXPECT_TRUE(ev["metadata"].is_null());
    // The application data directory is private when we create it.
    struct stat st {};
    ASSERT_EQ(::stat(t.app_data().c_str(), &st), 0);
    // st_mode holds the file type as well, so the mask keeps the permission bits alone. 0700 gives
    // access to the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// White space around a stored id is ignored, and an id of up to 80 characters is kept. An empty
// one, one of 81 characters or one that is not UTF-8 is replaced by a new id, which is written
// back.
TEST(DiagnosticsStore, InstallIdKeptOrReplaced) {
    struct Case {
        std::string content;
        bool kept;
        std::string id;
    };
    std::string eighty(80, 'a');
    for (const auto& c :
         {Case{"  install_abc \n", true, "install_abc"}, Case{eighty, true, eighty}, Case{"", false, ""},
          Case{" \n\t ", false, ""}, Case{std::string(81, 'b'), false, ""}, Case{"install_\xff\xfe", false, ""}}) {
        TempStore t;
        t.write("install-id", c.content);
        auto s = t.start();
        if (c.kept) {
            EXPECT_EQ(s->install_id, c.id);
            // Compared with the raw content, including its padding, so trimming applies to the
            // value in memory and not to the file.
            EXPECT_EQ(t.read("install-id"), c.content) << "kept id must not be rewritten";
        } else {
            EXPECT_EQ(s->install_id.rfind("install_", 0), 0u) << c.content;
            EXPECT_EQ(t.read("install-id"), s->install_id);
        }
    }
}

// Consent is on only for an object whose "enabled" is the boolean true. The string "true", the
// number 1, an array and broken JSON all mean off, and none of them stops the start.
TEST(DiagnosticsStore, ConsentAtStart) {
    struct Case {
        const char* content;
        bool enabled;
    };
    for (auto c : {Case{R"({"enabled": true, "schemaVersion": 1})", true}, Case{R"({"enabled": "true"})", false},
                   Case{R"({"enabled": 1})", false}, Case{"[true]", false}, Case{"{not json", false}}) {
        TempStore t;
        t.write("telemetry-consent.json", c.content);
        auto s = t.start();
        EXPECT_EQ(s.telemetry_enabled(), c.enabled) << c.content;
        // The command has to agree with the state object, as the user interface reads the flag
        // through it.
        EXPECT_EQ(*commands::get_client_telemetry_enabled(s), json(c.enabled));
    }
}

// SIGKILL cannot be caught, so no destructor or exit handler runs in the child and its marker
// stays on disk. The child sends its session id and start time through a pipe, because its memory
// is gone when the parent makes its checks.
TEST(DiagnosticsStore, KilledProcessIsReportedAtNextStart) {
    TempStore t;
    std::string pipe_session;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int status = in_child([&] {
        auto s = initialize(t.options());
        // An ordinary exit here makes WIFSIGNALED false below, so a failed start in the child is
        // not mistaken for the kill.
        if (!s) ::_exit(3);
        std::string id = (*s)->session_id + "|" + (*s)->started_at;
        (void)!::write(fds[1], id.data(), id.size());
        ::kill(::getpid(), SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    ::close(fds[1]);
    // One read is enough: the child has already ended, and its short message fits in the pipe's
    // buffer. The last byte is left out of the read so that the buffer stays terminated.
    char buf[256] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    ASSERT_GT(n, 0);
    std::string got(buf, static_cast<std::size_t>(n));
    // The child joined the two values with "|", which occurs in neither the id prefix nor the
    // timestamp format.
    std::string old_session = got.substr(0, got.find('|'));
    std::string old_started = got.substr(got.find('|') + 1);

    auto s = t.start();
    EXPECT_TRUE(s.previous_session_abnormal());
    EXPECT_EQ(*commands::did_previous_session_exit_abnormally(s), json(true));
    auto recs = t.records("events.ndjson");
    ASSERT_EQ(recs.size(), 3u);  // old start, abnormal exit, new start
    EXPECT_EQ(recs[1]["eventType"], "client_abnormal_exit");
    // The abnormal exit is filed under the session that died, although the new process writes it.
    // The start event after it carries the new id.
    EXPECT_EQ(recs[1]["sessionId"], old_session);
    EXPECT_EQ(recs[1]["severity"], "critical");
    EXPECT_EQ(recs[1]["code"], "PREVIOUS_SESSION_NOT_CLOSED");
    EXPECT_EQ(recs[1]["message"], "The previous app session did not record a clean exit.");
    // The start time comes from the old marker, which is the only record of it that the new
    // process reads as such.
    EXPECT_EQ(recs[1]["metadata"]["previousStartedAt"], old_started);
    EXPECT_TRUE(recs[1]["metadata"]["previousPid"].is_number_unsigned());
    EXPECT_EQ(recs[2]["eventType"], "client_session_started");
    EXPECT_EQ(recs[2]["sessionId"], s->session_id);
    EXPECT_NE(s->session_id, old_session);
}

// The inner block ends the first state before the second start, so the second one sees only what
// is on disk.
TEST(DiagnosticsStore, CleanExitRecordedOnceAndMarkerRemoved) {
    TempStore t;
    {
        auto s = t.start();
        mark_clean_exit(s);
        EXPECT_FALSE(t.exists("active-session.json"));
        auto before = t.read("events.ndjson");
        // Planting a new marker shows that the second call returns early: it neither logs another
        // exit nor deletes a file it did not write.
        t.write("active-session.json", "{}");  // a second call must not remove it
        mark_clean_exit(s);
        EXPECT_EQ(t.read("events.ndjson"), before);
        EXPECT_TRUE(t.exists("active-session.json"));
        ::unlink(t.file("active-session.json").c_str());
    }
    EXPECT_EQ(t.event_types(), (std::vector<std::string>{"client_session_started", "client_clean_exit"}));
    auto s = t.start();
    EXPECT_FALSE(s.previous_session_abnormal());
    EXPECT_EQ(t.event_types().back(), "client_session_started");
}

// A marker that fails to parse or lacks a valid field is treated like no marker, so damage does
// not raise a false report. The cases include an absent pid, a negative one, a repeated key and
// text that stops halfway.
TEST(DiagnosticsStore, InvalidMarkersCountAsAbsent) {
    for (const char* marker :
         {R"({"sessionId":"s","startedAt":"t","appVersion":"v","os":"o","architecture":"a"})",
          R"({"sessionId":"s","startedAt":"t","appVersion":"v","os":"o","architecture":"a","pid":-4})",
          R"({"sessionId":"s","sessionId":"s","startedAt":"t","appVersion":"v","os":"o","architecture":"a","pid":4})",
          "\x00\x01", "{\"sessionId\":\"s\",\"startedAt\":\"t\""}) {
        TempStore t;
        t.write("active-session.json", marker);
        auto s = t.start();
        EXPECT_FALSE(s.previous_session_abnormal()) << marker;
        EXPECT_EQ(t.event_types(), std::vector<std::string>{"client_session_started"});
    }
    // The counterpart: all six fields are valid and there is one extra key, so the marker counts.
    // The pid value is not compared with a running process here.
    TempStore t;
    t.write(
        "active-session.json",
        R"({"sessionId":"session_old","startedAt":"t","appVersion":"v","os":"o","architecture":"a","pid":4,"x":1})");
    EXPECT_TRUE(t.start().previous_session_abnormal()) << "unknown keys are ignored";
}

TEST(DiagnosticsStore, PendingUpdateExitIsDeletedAndTheCommandChangesNothing) {
    TempStore t;
    t.write("pending-update-exit.json", "anything");
    auto s = t.start();
    EXPECT_FALSE(t.exists("pending-update-exit.json"));
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    auto listing = [&] {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(t.dir())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    auto before = listing();
    // Both forms of the argument answer null and leave the same set of files, so the deleted file
    // does not come back.
    EXPECT_EQ(*commands::set_pending_update_exit(s, std::string("2.0.0")), json(nullptr));
    EXPECT_EQ(*commands::set_pending_update_exit(s, std::nullopt), json(nullptr));
    EXPECT_EQ(listing(), before);
}

TEST(DiagnosticsStore, InitializeErrors) {
    TempStore t;
    auto o = t.options();
    // The option carries a result, not just a path, so a failed lookup travels into initialize,
    // which adds its own prefix to the message.
    o.app_data_dir = err("no home");
    EXPECT_EQ(initialize(o).error(), "resolve app data directory: no home");
    // Fresh options, so that the log directory is the only thing that fails.
    o = t.options();
    o.log_dir = err("no data home");
    EXPECT_EQ(initialize(o).error(), "resolve app log directory: no data home");
}

// A store that cannot be written runs degraded instead of ending the start:
// a file where its folder goes, links planted in place of its files (never
// followed), a folder where the marker goes. None of them is a full disk.
TEST(DiagnosticsStore, AStoreThatCannotBeWrittenStillStarts) {
    for (const char* planted : {"diagnostics", "events.ndjson", "telemetry.ndjson", "active-session.json"}) {
        SCOPED_TRACE(planted);
        TempStore t;
        // Only the parent folder is made here, so the first case can put a file at the path of the
        // store folder.
        fs::create_directories(t.app_data());
        const fs::path outside = t.root() / "outside";
        { std::ofstream(outside) << "keep"; }
        if (std::string_view(planted) == "diagnostics") {
            std::ofstream(t.dir()) << "a file where the folder goes";
        } else if (std::string_view(planted) == "active-session.json") {
            // The child entry keeps this folder from being empty, so neither a rename over it nor
            // a plain remove can clear the way.
            fs::create_directories(t.file(planted) / "x");
        } else {
            // Consent has to be on, or the telemetry queue would not be written and its planted
            // link would go untested.
            t.write(kConsentFile, R"({"enabled":true})");
            fs::create_symlink(outside, t.file(planted));
        }
        auto s = initialize(t.options());
        ASSERT_TRUE(s) << s.error();
        // These failures must not be reported as a full disk, since that state has a meaning of
        // its own.
        EXPECT_FALSE(s->out_of_space());
        EXPECT_FALSE(s->inner().install_id.empty());
        DiagnosticEvent ev{"client_test", "info", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        // Appending works only in the marker case, where the folder and both logs are usable. A
        // link in place of the telemetry queue makes the call fail too, although the event log
        // itself is sound.
        EXPECT_EQ(append_event_for_session(*s, ev, s->inner().session_id).has_value(),
                  std::string_view(planted) == "active-session.json");
        // Ending the session also touches the store, so the outside file is read only after this
        // call.
        mark_clean_exit(*s);
        std::ifstream in(outside);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
        // In the first case this path is a regular file, and iterating over it would throw.
        if (fs::is_directory(t.dir())) {
            for (const auto& e : fs::directory_iterator(t.dir()))
                EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
        }
    }
}

// The temporary files a killed run left in the store go at the next start,
// regular files only; the bundle writer's go from the upload folder.
TEST(DiagnosticsStore, LeftoverTemporaryFilesGoAtStart) {
    TempStore t;
    for (auto name : {"active-session.tmp", "telemetry-consent.tmp", "events.tmp", "install-id.tmp"}) t.write(name, "");
    fs::create_directories(t.dir() / kPendingUploadsDir);
    { std::ofstream(t.dir() / kPendingUploadsDir / "diagnostic-report.zip.tmp-0123456789ab"); }
    { std::ofstream(t.dir() / kPendingUploadsDir / "kept.zip"); }
    const fs::path outside = t.root() / "outside";
    { std::ofstream(outside) << "keep"; }
    // The link has the right ending but is not a regular file, so the clean-up has to leave both
    // the link and its target.
    fs::create_symlink(outside, t.file("telemetry.tmp"));
    fs::create_directories(t.file("folder.tmp"));
    // The returned state is dropped, as only the effect on the folder matters here.
    t.start();
    for (auto name : {"active-session.tmp", "telemetry-consent.tmp", "events.tmp", "install-id.tmp"})
        EXPECT_FALSE(t.exists(name)) << name;
    EXPECT_FALSE(fs::exists(t.dir() / kPendingUploadsDir / "diagnostic-report.zip.tmp-0123456789ab"));
    EXPECT_TRUE(fs::exists(t.dir() / kPendingUploadsDir / "kept.zip"));
    // symlink_status looks at the link itself. A plain status call would follow it and describe
    // the target.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(t.file("telemetry.tmp"))));
    EXPECT_TRUE(fs::is_directory(t.file("folder.tmp")));
}

TEST(WriteAtomic, GoesThroughTheTmpSibling) {
    TempStore t;
    fs::create_directories(t.dir());
    // A folder in the temporary file's place makes the write fail, which shows its name.
    fs::create_directories(t.dir() / "telemetry-consent.tmp" / "x");
    auto target = t.file("telemetry-consent.json");
    // The error names the target, not the temporary file, and the target must not appear when the
    // write fails.
    auto s = write_atomic(target, "{}");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().rfind("write " + target.string() + ": ", 0), 0u) << s.error();
    EXPECT_FALSE(fs::exists(target));

    // install-id has no extension: install-id.tmp. A planted symlink there is replaced, not followed.
    auto outside = t.root() / "outside";
    { std::ofstream(outside) << "keep"; }
    fs::create_symlink(outside, t.dir() / "install-id.tmp");
    ASSERT_TRUE(write_atomic(t.file("install-id"), "install_x"));
    EXPECT_EQ(t.read("install-id"), "install_x");
    std::ifstream f(outside);
    std::string kept;
    f >> kept;
    EXPECT_EQ(kept, "keep");

    // Removing a file that is not there succeeds, so callers need no check first. The folder below
    // is not empty, which makes its removal a real failure.
    EXPECT_TRUE(remove_file_if_exists(t.file("nothing-here")));
    auto r = remove_file_if_exists(t.dir() / "telemetry-consent.tmp");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("remove ", 0), 0u);
}

}  // namespace
}  // namespace parlanto::diagnostics
