/*
 * Follows a session file through its life: creation, appended segments, a language change and the
 * closing footer, then checks the label tables used to write and read it. Fixed times and zones
 * make names and contents repeatable, so whole files can be compared with stored fixtures. Other
 * tests disturb the file between calls, by removing it, replacing it with a symlink or filling the
 * disk, and check the error text, the segment count and what remains on disk. A session object
 * keeps its path and count between calls, so each step relies on create_session having succeeded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "small_disk.h"
#include "support/console.h"
#include "transcript/labels.h"
#include "transcript/library.h"
#include "transcript/session.h"
#include "transcript/storage.h"
#include "transcript/temp_env.h"

namespace parlanto::transcript {
namespace {

using namespace std::chrono;
using test::read_text;
using ttest::ScopedTz;
using ttest::TempDir;

// 2025-03-01 08:30:00 UTC.
const system_clock::time_point kStart = sys_days{2025y / 3 / 1} + 8h + 30min;

// Set UPDATE_TRANSCRIPT_GOLDENS=1 to rewrite the fixtures after a deliberate
// format change (and read the diff).
void expect_golden(const fs::path& written, const std::string& fixture) {
    const std::string got = read_text(written);
    const fs::path golden = ttest::fixture_path(fixture);
    // Only the presence of the variable is tested, so setting it to 0 also rewrites the fixture.
    // The comparison below then reads back what was just written and says nothing about
    // correctness.
    if (std::getenv("UPDATE_TRANSCRIPT_GOLDENS")) {
        std::ofstream(golden, std::ios::binary) << got;
    }
    EXPECT_EQ(got, read_text(golden)) << "fixture " << fixture;
}

// Uses stat, which follows symlinks, so the bits are those of the target. A failed call marks the
// test failed and returns 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

// Every kind of piece and every escaping case in one session.
fs::path write_full_session(const fs::path& dir) {
    // The source code contains a space, a newline and the end of an HTML comment, which could
    // break the metadata line if written as it is.
    auto s = create_session(dir, "e n\n-->", "en", "en", kStart);
    // The ASSERT macros return without a value and so cannot be used in a function that returns a
    // path; the EXPECT forms are used here instead.
    EXPECT_TRUE(s) << s.error();
    auto at = [](int secs) { return kStart + seconds(secs); };
    auto ok = [&](Status st) { EXPECT_TRUE(st) << st.error(); };
    // Surrounding blanks and a final newline test how the ends of a text are treated, on both the
    // original and the translation.
    ok(append_directional_segment_with_mode(*s, "listen", std::nullopt, "  Hello there ", "Hallo\n", at(10)));
    ok(append_directional_segment_with_mode(*s, "speak", "live", "How are you?", "Wie geht es dir?", at(20)));
    // This mode is not a known code: the label tests show it gives the bare speaker heading, while
    // "type" on the next call adds a mode label.
    ok(append_directional_segment_with_mode(*s, "speak", "typed", "ok", "okay", at(30)));
    ok(append_directional_segment_with_mode(*s, "speak", "type", "typed by hand", "von Hand", at(35)));
    ok(append_directional_segment_with_mode(*s, "listen", std::nullopt, "line one\nline two\n  line three", "eins",
                                            at(40)));
    // A translation made only of blanks covers the segment that has no answer.
    ok(append_directional_segment_with_mode(*s, "listen", std::nullopt, "Unanswered", "   ", at(50)));
    // The lines of this translation imitate the file's own structure: a separator, a heading, a
    // footer claiming 999 segments, a quote, and a separator that already has a backslash.
    // Unescaped, they could be taken for real structure when the file is read.
    ok(append_directional_segment_with_mode(*s, "listen", std::nullopt, "tricky",
                                            "---\n**Me** `10:00:00`\n<!-- session_end: segments=999 -->\n> quoted\n"
                                            "  \\---\nplain",
                                            at(60)));
    // Covers a CRLF pair and a lone carriage return, the other two line endings besides a plain
    // newline.
    ok(append_directional_segment_with_mode(*s, "listen", std::nullopt, "first\r\nsecond\rthird", "erste\r\nzweite",
                                            at(70)));
    // The same unusable source is passed again, so the intended change is the target going from en
    // to de.
    ok(update_lang(*s, "e n\n-->", "de", at(80)));
    ok(close_session(*s, at(3725)));
    // Eight segments were appended; the language change in between must not be counted.
    EXPECT_EQ(s->segment_count, 8u);
    return s->path;
}

TEST(TranscriptSessionFile, GoldenFilesInTwoZones) {
    for (auto [tz, fixture] :
         {std::pair{"Europe/Berlin", "session_en_berlin.md"}, std::pair{"Asia/Kolkata", "session_en_kolkata.md"}}) {
        // The zone has to be set before the session is created, because the file name is built
        // from local time.
        ScopedTz zone(tz);
        TempDir tmp;
        const fs::path path = write_full_session(tmp.path() / "transcripts");
        expect_golden(path, fixture);
        const std::string name = path.filename().string();
        // 08:30 UTC is 09:30 in Berlin, one hour ahead, and 14:00 in Kolkata, five and a half
        // hours ahead.
        EXPECT_EQ(name, std::string(tz) == "Europe/Berlin" ? "session-20250301093000.md" : "session-20250301140000.md");
    }
}

TEST(TranscriptSessionFile, GoldenHeaderLanguages) {
    ScopedTz zone("Europe/Berlin");
    // German has its own header texts. Korean has speaker and mode labels but takes its header
    // from English, so its file mixes the two.
    for (auto [lang, fixture] : {std::pair{"de", "session_de.md"}, std::pair{"ko", "session_ko.md"}}) {
        TempDir tmp;
        auto s = create_session(tmp.path(), "ja", "de", lang, kStart);
        ASSERT_TRUE(s) << s.error();
        ASSERT_TRUE(
            append_directional_segment_with_mode(*s, "listen", std::nullopt, "こんにちは", "Hallo", kStart + 5s));
        ASSERT_TRUE(append_directional_segment_with_mode(*s, "speak", "confirm", "Danke", "ありがとう", kStart + 9s));
        // The original carries the "unconfirmed" marker in the header language and has no
        // translation, as for speech that was never finalized.
        ASSERT_TRUE(append_directional_segment_with_mode(*s, "listen", std::nullopt,
                                                         unconfirmed_original(lang, "noch offen"), "", kStart + 12s));
        // Both languages change at once here, whereas the full session changes only the target.
        ASSERT_TRUE(update_lang(*s, "ko", "en", kStart + 15s));
        ASSERT_TRUE(close_session(*s, kStart + 59s));
        expect_golden(s->path, fixture);
    }
}

TEST(TranscriptSessionFile, EscapedLinesReadBackAsText) {
    for (std::string line : {"---", "  ---  ", "**Me** `10:00:00`", "<!-- x -->", "> quoted", " >x", "\\---", "\\\\> y",
                             "plain", "\\plain", "", "*one star*"}) {
        SCOPED_TRACE(line);
        TempDir tmp;
        auto s = create_session(tmp.path(), "en", "de", "en", kStart);
        ASSERT_TRUE(s);
        // The line under test sits between x and y, so trimming at the ends of the text cannot
        // alter it and the leading and trailing blanks of the cases survive.
        ASSERT_TRUE(append_directional_segment_with_mode(*s, "listen", std::nullopt, "o", "x\n" + line + "\ny"));
        const std::string file = read_text(s->path);
        // The searched text is six bytes long, so adding 6 lands on the first byte of the line as
        // written; the next newline ends it.
        const std::size_t at = file.find("> o\nx\n") + 6;
        const std::string written = file.substr(at, file.find('\n', at) - at);
        // The writer's escape and the reader's unescape must cancel out, including for lines that
        // already begin with one or two backslashes.
        EXPECT_EQ(unescape_text_line(written), line);
        // An empty or blank line has no first non-space character; using its size as the start
        // gives an empty view, where npos would make substr throw.
        const std::string_view rest = std::string_view(written).substr(
            written.find_first_not_of(' ') == std::string::npos ? written.size() : written.find_first_not_of(' '));
        // Indentation is ignored here because an indented marker could still be read as structure.
        // What follows it must not look like a quote, a heading, a comment or a separator.
        EXPECT_FALSE(rest.starts_with(">") || rest.starts_with("**") || rest.starts_with("<!--") || rest == "---");
    }
}

TEST(TranscriptSessionFile, CollisionNamesAndModes) {
    ScopedTz zone("UTC");
    TempDir tmp;
    const fs::path dir = tmp.path() / "transcripts";
    fs::create_directories(dir);
    // Starts with a directory others can read, to show that create_session tightens an existing
    // one to 0700 and does not only set the mode on new ones.
    fs::permissions(dir, fs::perms(0755));
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        auto s = create_session(dir, "en", "de", "en", kStart);
        ASSERT_TRUE(s) << s.error();
        names.push_back(s->path.filename().string());
        EXPECT_EQ(mode_of(s->path), 0600u);
    }
    // Three sessions within the same second keep the plain name for the first and add -1 and -2
    // for the next two, so no earlier file is overwritten.
    EXPECT_EQ(names, (std::vector<std::string>{"session-20250301083000.md", "session-20250301083000-1.md",
                                               "session-20250301083000-2.md"}));
    EXPECT_EQ(mode_of(dir), 0700u);

    TempDir fresh;
    // Neither a nor transcripts exists, so missing parents have to be created too.
    ASSERT_TRUE(create_session(fresh.path() / "a" / "transcripts", "en", "de", "en", kStart));
    EXPECT_EQ(mode_of(fresh.path() / "a" / "transcripts"), 0700u);
}

TEST(TranscriptSessionFile, LostFileFailsEveryWriteWithItsOwnText) {
    TempDir tmp;
    auto s = create_session(tmp.path(), "en", "de", "en", kStart);
    ASSERT_TRUE(s);
    ASSERT_TRUE(append_directional_segment_with_mode(*s, "listen", std::nullopt, "a", "b"));
    fs::remove(s->path);

    auto st = append_directional_segment_with_mode(*s, "listen", std::nullopt, "c", "d");
    ASSERT_FALSE(st);
    // Appending must not create a missing file, since that would leave segments without a header.
    // Each operation has its own message prefix, which tells the caller which step failed.
    EXPECT_EQ(st.error(), "打开字幕文件追加失败: No such file or directory");
    // The count goes up only after a successful write, so it stays at the one segment that reached
    // the file.
    EXPECT_EQ(s->segment_count, 1u);
    // Unchanged languages write nothing, so they cannot fail either.
    EXPECT_TRUE(update_lang(*s, "en", "de"));
    st = update_lang(*s, "en", "fr");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "打开字幕文件追加语言变更失败: No such file or directory");
    EXPECT_EQ(s->target_lang, "fr");  // recorded before the write
    st = close_session(*s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "打开字幕文件写入尾部失败: No such file or directory");
    EXPECT_FALSE(fs::exists(s->path));  // nothing re-created
}

TEST(TranscriptSessionFile, PlantedSymlinkIsNotFollowed) {
    TempDir tmp;
    auto s = create_session(tmp.path() / "t", "en", "de", "en", kStart);
    ASSERT_TRUE(s);
    const fs::path victim = tmp.path() / "victim.txt";
    std::ofstream(victim) << "keep\n";
    // Swaps the session's file for a link to another file while the session still holds the old
    // path; following the link would add transcript text to the victim.
    fs::remove(s->path);
    fs::create_symlink(victim, s->path);
    auto st = append_directional_segment_with_mode(*s, "listen", std::nullopt, "a", "b");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with("打开字幕文件追加失败: ")) << st.error();
    EXPECT_EQ(read_text(victim), "keep\n");
    EXPECT_EQ(s->segment_count, 0u);

    // A symlink already standing where the next name would go is a collision,
    // never a file written through.
    ScopedTz zone("UTC");
    const fs::path dir = tmp.path() / "u";
    fs::create_directories(dir);
    // This is exactly the name that kStart gives in UTC, which is why the zone is set just above.
    fs::create_symlink(victim, dir / "session-20250301083000.md");
    auto next = create_session(dir, "en", "de", "en", kStart);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->path.filename(), "session-20250301083000-1.md");
    EXPECT_EQ(read_text(victim), "keep\n");
}

// A disk that fills during an append: the part of the block that fitted is
// taken back, so the file holds whole blocks only and a later segment
// follows the last whole one; the listing counts what the file holds.
TEST(TranscriptSessionFile, AFullDiskLeavesOnlyWholeBlocks) {
    if (auto why = parlanto::testing::small_disk_unavailable()) GTEST_SKIP() << *why;
    ScopedTz zone("UTC");
    TempDir tmp;
    const fs::path disk = tmp.path() / "disk", out = tmp.path() / "out";
    fs::create_directories(disk);
    fs::create_directories(out);
    // The child needs the same zone as this test, or its file name and times would differ from the
    // expected session built below.
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
    // Sanitizer settings are passed on only if present, so the child runs under the same options
    // as the tests.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) env[name] = v;
    // The disk holds 64 * 1024 = 65536 bytes, and the child is given it together with the out
    // directory, from which the finished session is read below.
    const auto run = parlanto::testing::run_on_small_disk(disk, 64 * 1024, {FULL_DISK_WRITER, disk, out}, env);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

    // Returns the rest of each output line that starts with the prefix: "small ok" gives "ok" for
    // "small ". Because the match is at the start, "large " does not pick up the "size large "
    // lines.
    auto lines = [&](std::string_view prefix) {
        std::vector<std::string> found;
        std::istringstream in(run.out);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
        return found;
    };
    // The large segment failed, with the person's text, and left the file at
    // its size before; the next segment and the footer went in.
    EXPECT_EQ(lines("large "), std::vector<std::string>{"err: 写入字幕文件失败: No space left on device"}) << run.out;
    // Requiring exactly one line here keeps the next comparison meaningful, since two empty lists
    // would also be equal.
    ASSERT_EQ(lines("size created ").size(), 1u) << run.out;
    EXPECT_EQ(lines("size large "), lines("size created ")) << run.out;
    EXPECT_EQ(lines("small "), std::vector<std::string>{"ok"}) << run.out;
    EXPECT_EQ(lines("close "), std::vector<std::string>{"ok"}) << run.out;
    EXPECT_EQ(lines("segments "), std::vector<std::string>{"1"}) << run.out;

    // Byte for byte the session as if the large segment had never been tried.
    auto expected = create_session(tmp.path() / "expected", "en", "zh", "en", kStart);
    ASSERT_TRUE(expected);
    // The texts and the offsets of 20 and 30 seconds have to match those used by the child
    // program, or the byte comparison fails.
    ASSERT_TRUE(append_directional_segment_with_mode(*expected, "speak", "live", "short", "kurz", kStart + 20s));
    ASSERT_TRUE(close_session(*expected, kStart + 30s));
    const std::string written = read_text(out / expected->path.filename());
    const std::string want = read_text(expected->path);
    // Comparing inside EXPECT_TRUE keeps a failure short: it prints both sizes and at most the
    // first 600 bytes, not two whole files.
    EXPECT_TRUE(written == want) << "written (" << written.size() << " bytes, " << want.size() << " expected):\n"
                                 << written.substr(0, 600);

    TranscriptConfig config;
    config.dir = out;
    auto listed = list_sessions(config);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].segment_count, 1u);
}

TEST(TranscriptSessionFile, DirectoryThatCannotBeCreated) {
    TempDir tmp;
    // A regular file stands where a parent directory is needed, so creation fails whatever the
    // user's permissions are.
    std::ofstream(tmp.path() / "file") << "x";
    auto s = create_session(tmp.path() / "file" / "transcripts", "en", "de", "en", kStart);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with("创建目录失败 ")) << s.error();
}

TEST(TranscriptSessionFile, ConsoleLinesAndDurations) {
    ScopedTz zone("UTC");
    TempDir tmp;
    console::Capture cap;
    // The target contains a space and is therefore recorded as unknown, while the source en is
    // kept.
    auto s = create_session(tmp.path(), "en", "x y", "zh", kStart);
    ASSERT_TRUE(s);
    ASSERT_TRUE(close_session(*s, kStart + 60s));
    const std::string path = s->path.string();
    EXPECT_TRUE(cap.contains("[transcript] session created: " + path + " (source=en, target=unknown, lang=zh)"));
    EXPECT_TRUE(cap.contains("[transcript] session closed: " + path + " (0 segments, 1m0s)"));
    // The visible summary follows the header language, but the session_end comment keeps its fixed
    // English keys, which the summary reader looks for in files of every language.
    EXPECT_TRUE(
        read_text(s->path).ends_with("\n---\n\n*段落数: 0 \u00b7 时长: 1m0s*\n\n<!-- session_end: segments=0 "
                                     "duration=1m0s -->\n"));

    // Negative durations become 0s, and minutes are not carried into hours: 3725 seconds is 62 *
    // 60 + 5, so 62m5s.
    for (auto [secs, text] : {std::pair{-5, "0s"}, {0, "0s"}, {59, "59s"}, {60, "1m0s"}, {3725, "62m5s"}})
        EXPECT_EQ(format_duration(secs), text);
    // A clock set back before the creation.
    TempDir tmp2;
    auto back = create_session(tmp2.path(), "en", "de", "en", kStart);
    // Closing ten seconds before the creation time would give -10 seconds; the footer must show
    // 0s.
    ASSERT_TRUE(close_session(*back, kStart - 10s));
    EXPECT_NE(read_text(back->path).find("duration=0s -->"), std::string::npos);
}

TEST(TranscriptSessionFile, LanguageCodesAreCleaned) {
    struct Case {
        const char* code;
        const char* source;
        const char* target;
    };
    // These two lie on either side of the length limit: 35 characters are kept and 36 are
    // replaced. The strings must outlive the table, which holds only pointers into them.
    const std::string long35(35, 'a'), long36(36, 'a');
    // An empty code stays empty and does not take the fallback. Letters, hyphen and underscore
    // pass, while a space, a ">" or a non-ASCII letter replaces the whole code, not just the bad
    // character.
    const Case cases[] = {
        {"", "", ""},
        {"en", "en", "en"},
        {"zh-Hans", "zh-Hans", "zh-Hans"},
        {"pt_BR", "pt_BR", "pt_BR"},
        {"e n", "auto", "unknown"},
        {"a-->", "auto", "unknown"},
        {"é", "auto", "unknown"},
        {long35.c_str(), long35.c_str(), long35.c_str()},
        {long36.c_str(), "auto", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_language_code(c.code, "auto"), c.source) << c.code;
        EXPECT_EQ(clean_language_code(c.code, "unknown"), c.target) << c.code;
    }
}

TEST(TranscriptLabels, EdgeCases) {
    struct Case {
        std::string got;
        std::string want;
    };
    // Lookups differ in strictness. Header language, direction and mode must match exactly: "ZH"
    // gets the English texts and "Speak" counts as the other person. Display names are trimmed and
    // ignore case, so "  PT-br " gives Portugiesisch. Codes without an entry, such as en-GB or
    // yue, come back unchanged, and a blank code gets the text for "not specified".
    const Case cases[] = {
        {std::string(header_labels("ZH").title), "Parlanto Meeting Transcript/Subtitles"},
        {std::string(header_labels("zh-Hans").title), "Parlanto Meeting Transcript/Subtitles"},
        {std::string(header_labels("").privacy_notice),
         "Stored locally only. Not synced to cloud. See Settings for disclaimer."},
        {std::string(header_labels("de").title), "Parlanto Meeting-Skript/Untertitel"},
        {std::string(header_labels("ja").language_changed), "言語切替"},
        {std::string(header_labels("ko").segments), "Segments"},
        {segment_heading("fr", "speak", "safe"), "Moi \u00b7 Vérification sécurisée"},
        {segment_heading("fr", "speak", "confirm"), "Moi \u00b7 Confirmer avant l\u2019envoi"},
        {segment_heading("fr", "listen", "live"), "Interlocuteur"},
        {segment_heading("zh-Hans", "speak", "live"), "Me \u00b7 Live send"},
        {segment_heading("en", "Speak", "live"), "Other person"},
        {segment_heading("en", "", std::nullopt), "Other person"},
        {segment_heading("es", "speak", "typed"), "Yo"},
        {segment_heading("pt", "speak", std::nullopt), "Eu"},
        {segment_heading("ko", "speak", "type"), "나 \u00b7 입력"},
        {unconfirmed_original("ko", "hello"), "[미확정] hello"},
        {unconfirmed_original("", " x "), "[Unconfirmed]  x "},
        {unconfirmed_original("zh-Hans", "x"), "[尚未确认] x"},
        {unconfirmed_original("ZH", "x"), "[Unconfirmed] x"},
        {display_language_label("  PT-br ", "de"), "Portugiesisch"},
        {display_language_label("EN", "ja"), "英語"},
        {display_language_label("en-GB", "en"), "en-GB"},
        {display_language_label("Mul", "ko"), "여러 언어"},
        {display_language_label("auto", "ko"), "Auto-detect"},
        {display_language_label("", "ja"), "未指定"},
        {display_language_label("   ", "ja"), "未指定"},
        {display_language_label("zho", "zh"), "中文"},
        {display_language_label("zh-TW", "de"), "Chinesisch"},
        {display_language_label("yue", "zh"), "yue"},
        {display_language_label("z", "en"), "z"},
        {display_language_label("AUTO", "de"), "Automatisch erkennen"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    // The title is plain ASCII, so bytes equal characters: 8 + 1 + 14 + 1 + 10 = 34.
    EXPECT_EQ(header_labels("de").title.size(), 34u);
}

TEST(TranscriptLabels, ReaderLookups) {
    // One pair of labels for each of eight languages. The lookup is given no language, so a file
    // can be read whatever language its headings were written in.
    for (const char* label : {"Other person", "Me", "对方说", "我说", "相手", "自分", "상대방", "나", "Otra persona",
                              "Yo", "Andere Person", "Ich", "Interlocuteur", "Moi", "Outra pessoa", "Eu"})
        EXPECT_TRUE(is_direction_label(label)) << label;
    // The match is exact, including case, and takes the speaker part alone: a heading with a mode
    // has to be split at the dot before it is looked up.
    for (const char* label : {"me", "Other", "Me · Live send", "", "Typed"}) EXPECT_FALSE(is_direction_label(label));
    EXPECT_TRUE(is_speak_label("나"));
    EXPECT_FALSE(is_speak_label("상대방"));
    // The reverse of the mode part of segment_heading: a label in one of the languages leads back
    // to the code that was passed when writing.
    EXPECT_EQ(mode_code_for_label("Confirmar antes de enviar"), "confirm");
    EXPECT_EQ(mode_code_for_label("入力"), "type");
    EXPECT_EQ(mode_code_for_label("Sicherheitsprüfung"), "safe");
    EXPECT_EQ(mode_code_for_label("Live send"), "live");
    // The French label is written with U+2019, and the lookup does not treat the two apostrophes
    // as equal, so this gives no mode.
    EXPECT_EQ(mode_code_for_label("Confirmer avant l'envoi"), std::nullopt);  // ASCII apostrophe
}

}  // namespace
}  // namespace parlanto::transcript
