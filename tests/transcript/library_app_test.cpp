// The transcript library and export commands end to end: the application on
// the headless shell with a temporary HOME, called over its socket as the
// Transcripts page and the subtitle window call them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "headless_app.h"
#include "transcript/desktop_fakes.h"
#include "transcript/session.h"

namespace parlanto::transcript {
namespace {

using namespace std::chrono;
using OJson = nlohmann::ordered_json;
using test::read_text;

constexpr std::int64_t kT0 = 1740817800000;  // 2025-03-01 08:30:00 UTC

// Adds standard error to the captured text, so a missing tool's message appears in the failed
// comparison. The exit code is dropped.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The application with its own HOME; `extra` is added to its environment.
class App {
public:
    // The socket path is set before `extra` is merged, so a test's own entries win over the
    // defaults. A failed connection is only remembered; each test asserts connected() before its
    // first call.
    explicit App(std::map<std::string, std::string> extra = {}) {
        auto env = home_.env();
        env["PARLANTO_HEADLESS_SOCKET"] = (home_.root() / "headless.sock").string();
        for (auto& [k, v] : extra) env[k] = v;
        proc = parlanto::testing::HeadlessProcess::spawn(PARLANTO_EXE, env);
        connected_ = client.connect(home_.root() / "headless.sock", proc);
    }
    bool connected() const { return connected_; }
    const fs::path& root() const { return home_.root(); }
    fs::path app_data() const { return home_.app_data(); }
    fs::path transcripts() const { return home_.app_data() / "transcripts"; }

    // The reply's "ok" value, or the error text prefixed with "err: ".
    OJson call(std::string_view window, std::string_view cmd, const OJson& args = OJson::object()) {
        // A missing reply becomes a string, because a command that returns nothing answers with an
        // "ok" of null; left as null, a dead application would look like a success.
        OJson reply = client.call(window, cmd, args, &proc);
        if (reply.is_null()) return "no reply";
        if (reply.contains("err")) return "err: " + reply["err"].get<std::string>();
        return reply["ok"];
    }
    // The whole answer line.
    OJson reply(std::string_view window, std::string_view cmd, const OJson& args = OJson::object()) {
        // Gives the reply with its code, details and reasons, which call() reduces to the error
        // text alone.
        return client.call(window, cmd, args, &proc);
    }
    // Events arrive between replies, and the client keeps them in other_lines. This only filters
    // what has been read so far and does not wait for more.
    std::vector<OJson> events(std::string_view name) const {
        std::vector<OJson> out;
        for (const auto& line : client.other_lines)
            if (line.contains("event") && line["event"] == name) out.push_back(line);
        return out;
    }

    // Members are destroyed in reverse order, so the client goes first, then the process, and the
    // temporary HOME last, after its user is gone.
    parlanto::testing::HeadlessHome home_;
    parlanto::testing::HeadlessProcess proc;
    parlanto::testing::HeadlessClient client;

private:
    bool connected_ = false;
};

// lstat looks at the entry itself and not at a link's target. A missing file gives 0, which
// matches no mode expected here.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(TranscriptLibraryApp, ConsentListingDeletingAndAutoSave) {
    App app;
    ASSERT_TRUE(app.connected()) << app.proc.err_buf;

    // Consent.
    EXPECT_EQ(app.call("main", "check_consent"), false);
    EXPECT_EQ(app.call("main", "give_consent"), nullptr);
    const fs::path consent = app.app_data() / "consent.json";
    EXPECT_EQ(mode_of(consent), 0600u);
    {
        // Pretty-printed, keys in order, the local time (UTC here) with its offset.
        const std::string text = read_text(consent);
        const std::string head = "{\n  \"consent_given\": true,\n  \"consent_at\": \"";
        const std::string tail = "+00:00\",\n  \"version\": 1\n}";
        EXPECT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text;
        // The 19 characters are the time from year to seconds, as in 2025-03-01T08:30:00, so this
        // length also rules out fractions of a second and a newline at the end.
        EXPECT_EQ(text.size(), head.size() + 19 + tail.size()) << text;
    }
    EXPECT_EQ(app.call("main", "check_consent"), true);
    // Valid JSON without the time and version is reported as an error; it is not taken as consent,
    // nor as a plain false.
    std::ofstream(consent) << R"({"consent_given": true})";
    EXPECT_TRUE(app.call("main", "check_consent").get<std::string>().starts_with("err: 解析同意文件失败: "));
    // The window's grant decides, not the state of the file: the subtitle window gets the refusal
    // although the file is still broken.
    EXPECT_EQ(app.call("subtitle", "check_consent"), "err: Command check_consent not allowed by ACL");

    // Listing: a session still being written (German labels), a long file
    // whose headings were edited away, notes, and a file that is not UTF-8.
    const fs::path dir = app.transcripts();
    EXPECT_EQ(app.call("main", "get_transcript_sessions"), OJson::array());
    // The session has German labels and is left open, so its count of 3 can depend neither on
    // English headings nor on an end line.
    auto live = create_session(dir, "en", "zh", "de", sys_days{2025y / 3 / 1} + 8h + 30min);
    ASSERT_TRUE(live);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(append_directional_segment_with_mode(*live, i == 1 ? "speak" : "listen", "live", "o", "t"));
    // The end line claims 7 segments but the list reports 0, so the claim is not used as the
    // count. The creation time comes from the metadata line with its own offset, +01:00.
    std::ofstream(dir / "session-20250201100000.md")
        << "# T\n<!-- metadata: created=2025-02-01T10:00:00+01:00 source=ja target=en -->\n"
        << std::string(2100, 'x') << "\n<!-- session_end: segments=7 duration=1s -->\n";
    // Of the two bold lines only one counts as a segment. The file has no metadata and no date in
    // its name, so its creation time stays empty.
    std::ofstream(dir / "notes.md") << "just notes\n  **Other person** no time\n**Nobody** `10:00:00`\n";
    // Invalid UTF-8 must not hide the file or fail the listing; its date is then taken from the
    // digits in the name.
    std::ofstream(dir / "session-20240101120000.md") << "# T\n\xff\xfe broken\n";
    const OJson listed = app.call("main", "get_transcript_sessions");
    // Comparing the dumped text also fixes the order of the keys. Entries run from newest to
    // oldest, and the one without a date comes last.
    EXPECT_EQ(
        listed.dump(),
        R"([{"file_name":"session-20250301083000.md","created_at":"2025-03-01T08:30:00+00:00","source_lang":"en","target_lang":"zh","segment_count":3},)"
        R"({"file_name":"session-20250201100000.md","created_at":"2025-02-01T10:00:00+01:00","source_lang":"ja","target_lang":"en","segment_count":0},)"
        R"({"file_name":"session-20240101120000.md","created_at":"2024-01-01T12:00:00+00:00","source_lang":"","target_lang":"","segment_count":0},)"
        R"({"file_name":"notes.md","created_at":"","source_lang":"","target_lang":"","segment_count":1}])");
    // The recap window reads the list too; the subtitle window may not.
    EXPECT_EQ(app.call("meeting-recap", "get_transcript_sessions"), listed);
    EXPECT_EQ(app.call("subtitle", "get_transcript_sessions"),
              "err: Command get_transcript_sessions not allowed by ACL");

    // Retention.
    EXPECT_EQ(app.call("main", "get_transcript_retention_days"), 30);
    // Only certain numbers of days are accepted: 45 is refused, while 0 is a valid choice and is
    // stored as such.
    EXPECT_EQ(app.call("main", "set_transcript_retention_days", {{"days", 45}}), "err: 不支持的记录留存天数");
    EXPECT_EQ(app.call("main", "set_transcript_retention_days", {{"days", 0}}), nullptr);
    EXPECT_EQ(app.call("main", "get_transcript_retention_days"), 0);

    // Deleting one file.
    const std::string nul_name("preferences.json\0.md", 20);
    for (auto [name, error] : {std::pair<std::string, std::string>{"../consent.json", "err: 字幕文件名无效"},
                               {"x.md", "err: 文件不存在: x.md"},
                               {nul_name, "err: 字幕文件名无效"},
                               {"preferences.json", "err: 只允许操作 Markdown 字幕文件"}})
        EXPECT_EQ(app.call("main", "delete_transcript_file", {{"fileName", name}}), error) << name;
    // The first refused name would have reached this file through "..", and the two after the
    // missing one would have reached preferences.json.
    EXPECT_TRUE(fs::exists(consent));
    EXPECT_TRUE(fs::exists(dir / "preferences.json"));
    EXPECT_EQ(app.call("main", "delete_transcript_file", {{"fileName", "notes.md"}}), nullptr);
    EXPECT_FALSE(fs::exists(dir / "notes.md"));

    // Clearing five entries, one of them a directory.
    std::ofstream(dir / "other.md") << "x";
    fs::create_directory(dir / "d.md");
    // A failure on one entry does not stop the rest: the three sessions and other.md go, the
    // directory stays and is the error reported. The log line further down counts the 4 files
    // removed.
    EXPECT_EQ(app.call("main", "clear_all_transcripts"),
              "err: 删除文件失败 " + (dir / "d.md").string() + ": Is a directory");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"d.md", "preferences.json"}));
    // The application's output is collected only while it is pumped, so this gives the log line
    // time to arrive before it is looked up.
    app.proc.pump(200ms);
    EXPECT_EQ(app.proc.out_lines("[transcript] cleared all:"),
              std::vector<std::string>{"[transcript] cleared all: 4 files"});

    // Auto-save with no listen pipeline: the switch and the event only.
    EXPECT_EQ(app.call("main", "get_auto_save_status").dump(),
              R"({"enabled":false,"is_saving":false,"session_file":null,"segment_count":0})");
    EXPECT_EQ(app.call("main", "set_auto_save", {{"enabled", true}}), nullptr);
    EXPECT_EQ(app.call("main", "get_auto_save_status").dump(),
              R"({"enabled":true,"is_saving":false,"session_file":null,"segment_count":0})");
    const auto changed = app.events("auto-save-changed");
    ASSERT_FALSE(changed.empty());
    // Only the first event is compared, and it must belong to the switch to true, since the switch
    // back to false comes later.
    EXPECT_EQ(changed.front()["payload"].dump(), R"({"enabled":true})");
    EXPECT_EQ(app.call("main", "set_auto_save", {{"enabled", false}}), nullptr);
    EXPECT_EQ(app.call("main", "get_auto_save_status")["enabled"], false);
}

TEST(TranscriptLibraryApp, OpeningAndRevealing) {
    ttest::TempDir tmp;
    ttest::OpenerScript opener(tmp.path());
    ttest::FakeFileManager fm(tmp.path());
    {
        // No file manager on the session bus: revealing opens the folder.
        App app({{"PARLANTO_OPENER", opener.script().string()},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string()}});
        ASSERT_TRUE(app.connected()) << app.proc.err_buf;
        const fs::path dir = app.transcripts();
        EXPECT_EQ(app.call("main", "open_transcript_dir"), nullptr);
        std::ofstream(dir / "s.md") << "x";
        EXPECT_EQ(app.call("main", "open_transcript_file", {{"fileName", "s.md"}}), nullptr);
        EXPECT_EQ(app.call("main", "open_transcript_file", {{"fileName", "s.md"}, {"revealInFolder", true}}), nullptr);
        // A missing file is refused before the opener runs, which is why only three lines are
        // awaited after four calls.
        EXPECT_EQ(app.call("main", "open_transcript_file", {{"fileName", "t.md"}}), "err: 文件不存在: t.md");
        // The commands answer without waiting for the opener, so the test waits until the script
        // has recorded its three runs.
        std::string lines = opener.wait_lines(3);
        std::vector<std::string> opened;
        for (std::size_t at = 0, nl; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1)
            opened.push_back(lines.substr(at, nl - at));
        // The openers run as separate processes and may record themselves in any order. After
        // sorting, the folder appears twice: once for opening it and once because revealing fell
        // back to it.
        std::sort(opened.begin(), opened.end());
        EXPECT_EQ(opened, (std::vector<std::string>{dir.string(), dir.string(), (dir / "s.md").string()}));
    }
    // The fallback half has already run at this point; only the half that needs a private bus is
    // skipped.
    if (!fm.ready()) GTEST_SKIP() << "no private dbus-daemon";
    App app({{"PARLANTO_OPENER", opener.script().string()}, {"DBUS_SESSION_BUS_ADDRESS", fm.address()}});
    ASSERT_TRUE(app.connected()) << app.proc.err_buf;
    std::ofstream(app.transcripts() / "s.md") << "x";
    EXPECT_EQ(app.call("main", "open_transcript_file", {{"fileName", "s.md"}, {"revealInFolder", true}}), nullptr);
    // With a file manager on the bus, revealing passes the file itself, as a URI, where the
    // fallback could only open its folder.
    EXPECT_EQ(fm.calls(), std::vector<std::string>{"file://" + (app.transcripts() / "s.md").string()});
}

TEST(TranscriptLibraryApp, ExportsInEveryFormatFromBothWindows) {
    App app;
    ASSERT_TRUE(app.connected()) << app.proc.err_buf;
    // The object form and the array form of a segment, 2.5 s apart.
    const OJson segments = OJson::parse(R"([
        {"original": "Good morning", "translated": "早上好", "direction": "listen", "timestamp": )" +
                                        std::to_string(kT0) + R"(},
        ["a<b & c --> d", "\"q\"", "speak", "live", )" +
                                        std::to_string(kT0 + 2500) + R"(]])");
    // Keys are spelled as the pages send them. The options key is left out, so the defaults apply,
    // and the last test case adds it to provoke an error.
    auto args = [&](const fs::path& path, const std::string& format) {
        return OJson{{"path", path.string()}, {"format", format},   {"headerLang", "en"},
                     {"sourceLang", "en"},    {"targetLang", "zh"}, {"meetingSource", "subtitle_window"},
                     {"segments", segments}};
    };
    // The first cue ends at the second one's start, 2.5 seconds in, and the last lasts 4 seconds,
    // up to 6.5. The markup characters are escaped, while the quotation marks stay as they are.
    const std::string cues =
        "00:00:00.000 --> 00:00:02.500\nOther person\nGood morning\n早上好\n\n"
        "00:00:02.500 --> 00:00:06.500\nMe · Live send\na&lt;b &amp; c --&gt; d\n\"q\"\n\n";
    for (std::string window : {"main", "subtitle"}) {
        SCOPED_TRACE(window);
        const fs::path out = app.root() / window;
        fs::create_directories(out);
        for (std::string format : {"txt", "md", "json", "srt", "vtt", "docx", "pdf"}) {
            SCOPED_TRACE(format);
            const fs::path file = out / ("export." + format);
            ASSERT_EQ(app.call(window, "export_transcript", args(file, format)), nullptr);
            const std::string bytes = read_text(file);
            if (format == "txt" || format == "md") {
                EXPECT_NE(bytes.find("Good morning"), std::string::npos);
                EXPECT_NE(bytes.find("a<b & c --> d"), std::string::npos);
            } else if (format == "json") {
                auto doc = nlohmann::json::parse(bytes);
                EXPECT_EQ(doc["segments"].size(), 2u);
                EXPECT_EQ(doc["segments"][1]["original"], "a<b & c --> d");
                // JSON keeps the absolute time in milliseconds, whereas the subtitle formats below
                // count from the first segment.
                EXPECT_EQ(doc["segments"][1]["timestamp"], kT0 + 2500);
            } else if (format == "srt") {
                EXPECT_NE(bytes.find("2\n00:00:02,500 --> 00:00:06,500\nMe · Live send\na<b & c --> d\n"),
                          std::string::npos)
                    << bytes;
            } else if (format == "vtt") {
                EXPECT_TRUE(
                    bytes.starts_with("WEBVTT\n\nNOTE source_lang=en source_language=English target_lang=zh "
                                      "target_language=Chinese meeting_source=Parlanto subtitle window "))
                    << bytes;
                // The cues must be the very end of the file, directly after the blank line that
                // closes the NOTE block.
                EXPECT_TRUE(bytes.ends_with("\n\n" + cues)) << bytes;
            } else if (format == "docx") {
                EXPECT_NE(run("unzip -t '" + file.string() + "'").find("No errors detected"), std::string::npos);
                EXPECT_EQ(run("python3 -c 'import sys,zipfile; print(\" "
                              "\".join(zipfile.ZipFile(sys.argv[1]).namelist()))' '" +
                              file.string() + "'"),
                          "[Content_Types].xml _rels/.rels docProps/core.xml docProps/app.xml word/document.xml\n");
            } else {
                EXPECT_TRUE(bytes.starts_with("%PDF-"));
                const std::string info = run("pdfinfo '" + file.string() + "'");
                // The leading newline and the exact padding tie the match to the whole Pages line,
                // so 10 or 11 pages would not pass as 1.
                EXPECT_NE(info.find("\nPages:           1\n"), std::string::npos) << info;
            }
        }
    }

    // Refusals: a path that is not the format's, a NUL in it, an unknown
    // option, and a window without the grant. Nothing is written.
    auto bad = args(app.root() / "x.vtt", "srt");
    EXPECT_EQ(app.call("main", "export_transcript", bad), "err: 导出路径必须是 .srt 文件");
    // A text of the catalogue goes out with its code and details beside it;
    // the shell's own refusals carry none.
    OJson line = app.reply("main", "export_transcript", bad);
    EXPECT_EQ(line["err"], "导出路径必须是 .srt 文件") << line.dump();
    EXPECT_EQ(line["code"], "EXPORT_EXTENSION_MISMATCH") << line.dump();
    EXPECT_EQ(line["details"], OJson::array({"srt"})) << line.dump();
    // The window's missing grant is found before the arguments are looked at: the same bad path
    // now gives a refusal without a code.
    line = app.reply("meeting-recap", "export_transcript", bad);
    EXPECT_FALSE(line.contains("code")) << line.dump();
    // Length 6 keeps the NUL and the ".vtt" after it in the name. Cut at the NUL, the path would
    // create "x", which is checked at the end.
    bad = args(app.root() / std::string("x\0.vtt", 6), "vtt");
    EXPECT_EQ(app.call("main", "export_transcript", bad), "err: 导出路径必须是 .vtt 文件");
    bad = args(app.root() / "y.vtt", "vtt");
    // A null option fails while the arguments are read, before any export begins, so the message
    // names the argument and the command instead of the file.
    bad["options"] = {{"content", nullptr}};
    EXPECT_TRUE(app.call("main", "export_transcript", bad)
                    .get<std::string>()
                    .starts_with("err: invalid args `options` for command `export_transcript`"));
    EXPECT_EQ(app.call("meeting-recap", "export_transcript", args(app.root() / "z.vtt", "vtt")),
              "err: Command export_transcript not allowed by ACL");
    EXPECT_FALSE(fs::exists(app.root() / "x"));
    EXPECT_FALSE(fs::exists(app.root() / "y.vtt"));
    EXPECT_FALSE(fs::exists(app.root() / "z.vtt"));
}

// An export that fails answers its catalogue code with each detail whole, in
// the row's order, however the path is written: a folder named "Notes: Q3"
// holds the row's own separator. The system's reason goes as its own detail
// with its errno's name.
TEST(TranscriptLibraryApp, AFailedExportAnswersItsDetailsWhole) {
    App app;
    ASSERT_TRUE(app.connected()) << app.proc.err_buf;
    auto args = [&](const fs::path& path) {
        return OJson{{"path", path.string()}, {"format", "md"},     {"headerLang", "en"},
                     {"sourceLang", "en"},    {"targetLang", "zh"}, {"segments", OJson::array()}};
    };
    const fs::path notes = app.root() / "Notes: Q3";
    struct Case {
        fs::path path;
        std::string reason;
        std::string name;
    };
    // Creates the folder with the colon and, inside it, a directory where a file is expected. The
    // "missing" folder is left out on purpose, so that the other case has no parent to write into.
    fs::create_directories(notes / "taken.md");
    for (const Case& c : {Case{notes / "missing" / "export.md", "No such file or directory", "ENOENT"},
                          Case{notes / "taken.md", "Is a directory", "EISDIR"}}) {
        SCOPED_TRACE(c.path.string());
        OJson line = app.reply("main", "export_transcript", args(c.path));
        EXPECT_EQ(line["err"], "导出文件失败 " + c.path.string() + ": " + c.reason) << line.dump();
        EXPECT_EQ(line["code"], "EXPORT_FAILED") << line.dump();
        EXPECT_EQ(line["details"], OJson::array({c.path.string(), c.reason})) << line.dump();
        // The reasons run parallel to the details: an empty string for the path, then the errno
        // name for the system's text. A caller can thus tell errors apart without reading the
        // message.
        EXPECT_EQ(line["reasons"], OJson::array({"", c.name})) << line.dump();
    }
    // A named pipe in the way is no system's reason: a text of its own.
    const fs::path pipe = notes / "pipe.md";
    // Opening a pipe for writing normally blocks until a reader appears, and none does here, so
    // the target's type has to be settled before any such open. The error therefore has no errno
    // and no reasons.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    OJson line = app.reply("main", "export_transcript", args(pipe));
    EXPECT_EQ(line["err"], "导出文件失败 " + pipe.string() + ": 目标不是普通文件") << line.dump();
    EXPECT_EQ(line["code"], "EXPORT_TARGET_NOT_A_FILE") << line.dump();
    EXPECT_EQ(line["details"], OJson::array({pipe.string()})) << line.dump();
    EXPECT_FALSE(line.contains("reasons")) << line.dump();
}

}  // namespace
}  // namespace parlanto::transcript
