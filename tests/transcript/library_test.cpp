/*
 * Exercises what happens to transcript files around and after a recording, using real files in
 * temporary directories: listing and summarizing, consent, deletion, opening on the desktop and
 * the auto-save switch. A test plants files, either through create_session or as raw text, calls
 * the library, and compares the returned value or error text with what is on disk. Where local
 * times or a particular bus matter, a scoped object sets them up before the call that depends on
 * them. The auto-save test puts a session into the shared state by hand, because no listen
 * pipeline runs here.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "realtime/core/realtime_state.h"
#include "realtime/listen/auto_save.h"
#include "support/console.h"
#include "transcript/library.h"
#include "transcript/session.h"
#include "transcript/desktop_fakes.h"
#include "transcript/temp_env.h"

namespace parlanto::transcript {
namespace {

using namespace std::chrono;
using test::read_text;
using ttest::FakeFileManager;
using ttest::OpenerScript;
using ttest::ScopedBusAddress;
using ttest::ScopedTz;
using ttest::TempDir;

// sys_days counts in UTC, so this is 08:30 UTC; under Europe/Berlin, one hour ahead on this date,
// the same instant is expected as 09:30:00+01:00.
const system_clock::time_point kStart = sys_days{2025y / 3 / 1} + 8h + 30min;

// Uses lstat, so a symlink would report its own bits and not those of its target. The mask drops
// the file type. If lstat fails, the test is marked failed and the zeroed struct yields 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(TranscriptLibrary, ListsAFixtureDirectory) {
    ScopedTz zone("Europe/Berlin");
    TempDir tmp;
    TranscriptConfig config{tmp.path() / "transcripts", 30};
    // The transcripts directory does not exist yet; that must count as an empty list and not as an
    // error.
    auto empty = list_sessions(config);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // A session still being recorded: three headings, no footer.
    auto live = create_session(config.dir, "en", "zh", "de", kStart);
    ASSERT_TRUE(live);
    // Only the middle segment is spoken and carries a mode. With no footer to read, the expected
    // count of 3 has to come from the headings.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(append_directional_segment_with_mode(
            *live, i == 1 ? "speak" : "listen", i == 1 ? std::optional<std::string_view>("live") : std::nullopt, "o",
            "**Me** `10:00:00`"));
    // An older, long file whose headings were edited away; its footer lies
    // past the first 2000 bytes.
    std::string long_file =
        "# Parlanto Meeting Transcript/Subtitles\n<!-- metadata: created=2025-02-01T10:00:00+01:00 source=ja target=en "
        "-->\n";
    // The 2100 filler bytes alone exceed the 2000 that are read, so neither the footer's 7 nor a
    // heading is seen and the expected count is 0.
    long_file += std::string(2100, 'x') + "\n<!-- session_end: segments=7 duration=1s -->\n";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before list_sessions reads it.
    std::ofstream(config.dir / "session-20250201100000.md") << long_file;
    // A short closed file whose count comes from its footer.
    std::ofstream(config.dir / "session-20250101100000.md")
        << "# T\n<!-- metadata: created=2025-01-01T10:00:00Z source=de target=fr -->\n\n"
           "<!-- session_end: segments=+4 duration=1s -->\n";
    // There is no metadata and no time in the name, so the creation time stays empty, yet the
    // speaker line without a time still counts as one heading.
    std::ofstream(config.dir / "notes.md") << "just notes\n**Other person** but no time\n";
    // Bytes that are not valid UTF-8 must not drop the file from the list. Its creation time is
    // taken from the digits in its name, read as local time: 12:00:00+01:00.
    std::ofstream(config.dir / "session-20240101120000.md") << "# T\n\xff\xfe broken\n";
    // This has the wrong extension, and the folder made next has the right one but is not a
    // regular file; neither may appear in the rows.
    std::ofstream(config.dir / "preferences.json") << "{\"retention_days\": 30}";
    fs::create_directory(config.dir / "folder.md");

    auto list = list_sessions(config);
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> rows;
    for (const auto& m : *list)
        rows.push_back(
            fmt::format("{}|{}|{}|{}|{}", m.file_name, m.created_at, m.source_lang, m.target_lang, m.segment_count));
    // The newest session comes first, and notes.md, which has no creation time, comes last.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        live->path.filename().string() + "|2025-03-01T09:30:00+01:00|en|zh|3",
                        "session-20250201100000.md|2025-02-01T10:00:00+01:00|ja|en|0",
                        "session-20250101100000.md|2025-01-01T10:00:00Z|de|fr|4",
                        "session-20240101120000.md|2024-01-01T12:00:00+01:00|||0",
                        "notes.md||||1",
                    }));
    // Comparing the dumped text fixes the key order as well, and shows that segment_count is
    // written as a number.
    EXPECT_EQ(
        list->front().to_json().dump(),
        R"({"file_name":")" + live->path.filename().string() +
            R"(","created_at":"2025-03-01T09:30:00+01:00","source_lang":"en","target_lang":"zh","segment_count":3})");
}

TEST(TranscriptLibrary, SummaryReaderEdges) {
    // The head is cut back to a character boundary; a heading may carry a
    // mode or no time; a token repeated later wins.
    std::string text = "<!-- metadata: created=a source=b source=c target=d -->  -->\n";
    // Two of these lines count: the indented heading with a mode and the Chinese one. Someone is
    // not a known speaker label, the next line never closes its asterisks, and the last is quoted
    // text.
    text += "  **Me · Typed**\n**我说**`x`\n**Someone** `1`\n**Me\n> **Me** `1`\n";
    auto m = summarize_session("x.md", text);
    EXPECT_EQ(m.created_at, "a");
    EXPECT_EQ(m.source_lang, "c");
    EXPECT_EQ(m.target_lang, "d");
    EXPECT_EQ(m.segment_count, 2u);
    // The three-byte character occupies bytes 1999 to 2001, so a cut at 2000 would split it. The
    // metadata after it lies beyond the head and must stay unread.
    std::string cut(1999, 'a');
    cut += "字<!-- metadata: created=x -->";
    EXPECT_EQ(summarize_session("y.md", cut).created_at, "");
    // The number does not fit in 32 bits; the expected result is 0, not a wrapped or clamped
    // count.
    EXPECT_EQ(summarize_session("z.md", "<!-- session_end: segments=99999999999 -->\n").segment_count, 0u);
}

TEST(TranscriptLibrary, Consent) {
    ScopedTz zone("UTC");
    TempDir tmp;
    const fs::path app = tmp.path() / "com.parlanto.desktop";
    EXPECT_EQ(check_consent(app), false);
    ASSERT_TRUE(give_consent(app, kStart));
    // The whole file is compared, so indentation, key order, the +00:00 form of UTC and the
    // absence of a final newline are all fixed.
    EXPECT_EQ(read_text(app / "consent.json"),
              "{\n  \"consent_given\": true,\n  \"consent_at\": \"2025-03-01T08:30:00+00:00\",\n  \"version\": 1\n}");
    EXPECT_EQ(mode_of(app / "consent.json"), 0600u);
    EXPECT_EQ(mode_of(app), 0700u);
    EXPECT_EQ(check_consent(app), true);
    // Consent is stated but its time and version are missing. Such a file must give a parse error
    // and must not pass as consent.
    std::ofstream(app / "consent.json") << "{\"consent_given\": true}";
    auto bad = check_consent(app);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("解析同意文件失败: ")) << bad.error();
}

TEST(TranscriptLibrary, DeleteAndClear) {
    TempDir tmp;
    TranscriptConfig config{tmp.path() / "app" / "transcripts", 30};
    fs::create_directories(config.dir);
    std::ofstream(tmp.path() / "app" / "consent.json") << "{}";
    std::ofstream(config.dir / "preferences.json") << "{}";
    // Joined to config.dir, this name would reach the consent file one level up, so it has to be
    // refused by its form, before any question of whether the file exists.
    EXPECT_EQ(delete_session(config, "../consent.json").error(), "字幕文件名无效");
    EXPECT_EQ(delete_session(config, "x.md").error(), "文件不存在: x.md");
    // The explicit length keeps the embedded NUL in the string. C file calls stop at a NUL and
    // would see just preferences.json, which must survive.
    EXPECT_FALSE(delete_session(config, std::string("preferences.json\0.md", 21)));
    EXPECT_TRUE(fs::exists(config.dir / "preferences.json"));
    EXPECT_TRUE(fs::exists(tmp.path() / "app" / "consent.json"));
    std::ofstream(config.dir / "a.md") << "a";
    console::Capture cap;
    ASSERT_TRUE(delete_session(config, "a.md"));
    EXPECT_TRUE(cap.contains("[transcript] deleted: " + (config.dir / "a.md").string()));

    for (auto name : {"1.md", "2.md", "3.md", "4.md"}) std::ofstream(config.dir / name) << "x";
    // A directory with a matching name cannot be unlinked like a file, which gives clear_all one
    // certain failure among four good files.
    fs::create_directory(config.dir / "d.md");
    auto cleared = clear_all(config);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), "删除文件失败 " + (config.dir / "d.md").string() + ": Is a directory");
    // Directory order is unspecified, so a count of 4 beside the error requires clearing to go on
    // past the entry that failed.
    EXPECT_TRUE(cap.contains("[transcript] cleared all: 4 files"));
    EXPECT_TRUE(fs::exists(config.dir / "preferences.json"));
    fs::remove(config.dir / "d.md");
    // The fallback of 99 keeps an error from looking like a count of 0. The preferences file is
    // still there and is not counted.
    EXPECT_EQ(clear_all(config).value_or(99), 0u);
    TranscriptConfig none{tmp.path() / "nothing", 30};
    EXPECT_EQ(clear_all(none).value_or(99), 0u);
}

// ---- Opening and revealing ----

TEST(TranscriptLibrary, OpenAndReveal) {
    TempDir tmp;
    TranscriptConfig config{tmp.path() / "transcripts", 30};
    OpenerScript opener(tmp.path());
    ASSERT_TRUE(open_transcript_dir(config));  // created first
    EXPECT_EQ(mode_of(config.dir), 0700u);
    std::ofstream(config.dir / "s.md") << "x";
    EXPECT_EQ(open_transcript_file(config, "t.md", false).error(), "文件不存在: t.md");
    EXPECT_EQ(open_transcript_file(config, "a/t.md", true).error(), "字幕文件名无效");
    ASSERT_TRUE(open_transcript_file(config, "s.md", false));
    {
        // No file manager on the bus: the folder opens instead.
        ScopedBusAddress none("unix:path=" + (tmp.path() / "no-bus").string());
        ASSERT_TRUE(open_transcript_file(config, "s.md", true));
    }
    // The openings run detached, so their lines may come in any order.
    std::string lines = opener.wait_lines(3);
    std::vector<std::string> opened;
    for (std::size_t at = 0, nl; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1)
        opened.push_back(lines.substr(at, nl - at));
    // Sorting removes the dependence on arrival order; the folder path is a prefix of the file
    // path, so both folder lines come first.
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened,
              (std::vector<std::string>{config.dir.string(), config.dir.string(), (config.dir / "s.md").string()}));

    FakeFileManager fm(tmp.path());
    // The skip leaves the test at this point, so the checks above still run on machines without a
    // bus daemon.
    if (!fm.ready()) GTEST_SKIP() << "no private dbus-daemon";
    ScopedBusAddress bus(fm.address());
    ASSERT_TRUE(open_transcript_file(config, "s.md", true));
    EXPECT_EQ(fm.calls(), std::vector<std::string>{"file://" + (config.dir / "s.md").string()});
    EXPECT_EQ(opener.wait_lines(3).size(), read_text(tmp.path() / "opened.log").size());  // nothing more opened
}

// ---- Auto-save ----

TEST(TranscriptLibrary, AutoSaveSwitch) {
    TempDir tmp;
    TranscriptConfig config{tmp.path() / "transcripts", 30};
    realtime::SharedRealtimeState shared;
    std::vector<bool> events;
    auto emit = [&](bool e) { events.push_back(e); };
    console::Capture cap;

    ASSERT_TRUE(set_auto_save(shared, &config, true, emit));
    EXPECT_EQ(events, std::vector<bool>{true});
    EXPECT_TRUE(cap.contains("[realtime:cmd] auto_save set to: true"));
    // No listen pipeline: no file yet.
    EXPECT_EQ(get_auto_save_status(shared).to_json().dump(),
              R"({"enabled":true,"is_saving":false,"session_file":null,"segment_count":0})");
    // Switching auto-save on does not create the directory; that is left to the first session.
    EXPECT_FALSE(fs::exists(config.dir));

    // A session opened by the first segment, whose file is then deleted.
    auto session = create_session(config.dir, "en", "de", "en");
    ASSERT_TRUE(session);
    ASSERT_TRUE(append_directional_segment_with_mode(*session, "listen", std::nullopt, "a", "b"));
    const std::string name = session->path.filename().string();
    // Stands in for the pipeline's own session. The move may empty the local path, which is why
    // the file name was copied out beforehand.
    shared.transcript->saved.transcript_session = std::move(*session);
    EXPECT_EQ(get_auto_save_status(shared).to_json().dump(),
              R"({"enabled":true,"is_saving":true,"session_file":")" + name + R"(","segment_count":1})");
    fs::remove(config.dir / name);

    // The footer cannot be written because the file is gone. The caller gets that error, but the
    // switch must still end up off, the event must be sent and the session dropped, so that no
    // half-enabled state remains.
    auto st = set_auto_save(shared, &config, false, emit);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "打开字幕文件写入尾部失败: No such file or directory");
    EXPECT_EQ(events, (std::vector<bool>{true, false}));
    EXPECT_FALSE(shared.transcript->saved.auto_save);
    EXPECT_FALSE(shared.transcript->saved.transcript_session);
    EXPECT_TRUE(
        cap.contains("[realtime:cmd] transcript session close on disable failed: 打开字幕文件写入尾部失败: No such "
                     "file or directory"));

    // Switching off with a good session writes its footer.
    ASSERT_TRUE(set_auto_save(shared, &config, true, emit));
    session = create_session(config.dir, "en", "de", "en");
    // Copied this time, not moved, because session->path is needed below to read the footer.
    shared.transcript->saved.transcript_session = *session;
    ASSERT_TRUE(set_auto_save(shared, &config, false, emit));
    EXPECT_NE(read_text(session->path).find("<!-- session_end: segments=0 "), std::string::npos);
}

}  // namespace
}  // namespace parlanto::transcript
