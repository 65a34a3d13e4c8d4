// Reading stored transcripts back for a recap: the fixture directory against
// its expected bundle, headings, header counts, and the errors that end a
// parse.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "recap/generate.h"
#include "recap/transcript_parse.h"
#include "recap_fixture.h"
#include "support/console.h"
#include "support/time_format.h"
#include "text/unicode.h"
#include "transcript/session.h"

namespace parlanto::recap {
namespace {

using namespace testing;
using OJson = nlohmann::ordered_json;

// Each test gets a new object, so `capture_` starts afresh for each. Echo is a setting outside the
// object, which is why TearDown turns it back on for whatever runs next.
class TranscriptParse : public ::testing::Test {
protected:
    void SetUp() override { console::set_echo(false); }
    void TearDown() override { console::set_echo(true); }
    console::Capture capture_;
};

TEST_F(TranscriptParse, FixtureDirectoryGivesTheExpectedBundle) {
    transcript::TranscriptConfig config{fixtures_dir() / "transcripts", 30};
    // The undated file and the later session are named first; the earlier
    // session twice.
    const std::vector<std::string> names = {"undated.md", "session-20250301100000.md", "session-20250301093000.md",
                                            "session-20250301093000.md"};
    // A name given twice is parsed twice, so four names give four sessions. The log line checked
    // at the end keeps the given order, while the bundle is sorted by time.
    auto bundle = parse_transcript_sessions(config, names);
    ASSERT_TRUE(bundle) << bundle.error();
    const OJson got = to_json(*bundle);
    const OJson want = OJson::parse(read_text(fixtures_dir() / "expected_bundle.json"));
    // Indented dumps put each value on its own line, so a mismatch shows as a readable difference
    // and key order counts.
    EXPECT_EQ(got.dump(2), want.dump(2));
    if (got != want) {
        // The bundle as read, for comparing by eye.
        const char* bin = std::getenv("PARLANTO_BINARY_DIR");
        std::ofstream(fs::path(bin ? bin : ".") / "recap_actual_bundle.json") << got.dump(2) << "\n";
    }
    EXPECT_EQ(capture_.with_prefix("[meeting_recap]"),
              std::vector<std::string>{"[meeting_recap] parsed sessions=4 segments=17 files=undated.md,"
                                       "session-20250301100000.md,session-20250301093000.md,"
                                       "session-20250301093000.md"});
}

TEST_F(TranscriptParse, Headings) {
    // An empty label means that the line is no heading at all, while an empty time means a heading
    // without one. A missing, blank or unclosed time leaves the heading valid; a blank or unclosed
    // label does not. Outer spaces are trimmed and text after the first time is ignored. A leading
    // backslash marks text that merely looks like a heading.
    struct Case {
        std::string_view line;
        std::optional<std::string> label, time;
    } cases[] = {
        {"**Me · Typed** `10:00:00`", "Me · Typed", "10:00:00"},
        {"  **나 · 입력**  ", "나 · 입력", std::nullopt},
        {"**Other person**", "Other person", std::nullopt},
        {"** Other person ** ` 10:01:02 ` `x`", "Other person", "10:01:02"},
        {"**Me** `   `", "Me", std::nullopt},
        {"**Me** `10:00:00", "Me", std::nullopt},
        {"**** `10:00:00`", std::nullopt, std::nullopt},
        {"**   ** `10:00:00`", std::nullopt, std::nullopt},
        {"**Me", std::nullopt, std::nullopt},
        {"*Segments: 3 · Duration: 4s*", std::nullopt, std::nullopt},
        {"\\**Me** `10:00:00`", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto h = parse_segment_heading(c.line);
        // Checked first so that both sides are known to hold a value, or neither does, before they
        // are dereferenced.
        ASSERT_EQ(h.has_value(), c.label.has_value()) << c.line;
        if (!h) continue;
        EXPECT_EQ(h->label, *c.label) << c.line;
        EXPECT_EQ(h->time, c.time) << c.line;
    }
}

TEST_F(TranscriptParse, HeaderOnlyFilesAndDeclaredCounts) {
    // The head has no segment, so the count in each case can come from the session-end comment
    // alone. `source` is given twice on purpose of the check on repeated tokens below.
    const std::string head =
        "# T\n<!-- metadata: created=2025-01-01T00:00:00Z source=en target=zh source=de -->\n<!-- privacy: x -->\n\n"
        "---\n";
    // The count has to fit 32 bits without a sign below zero: 4294967296 is one past the largest
    // value and gives 0, as do -1 and text. A leading plus is accepted, and of two counts in one
    // comment the later wins.
    struct Case {
        std::string tail;
        std::uint32_t count;
    } cases[] = {
        {"", 0},
        {"\n---\n\n*x*\n\n<!-- session_end: segments=7 duration=1s -->\n", 7},
        {"\n<!-- session_end: segments=+5 duration=1s -->", 5},
        {"\n<!-- session_end: segments=abc -->\n", 0},
        {"\n<!-- session_end: segments=4294967296 -->\n", 0},
        {"\n<!-- session_end: segments=-1 -->\n", 0},
        {"\n<!-- session_end: segments=3 segments=9 -->\n", 9},
    };
    for (const auto& c : cases) {
        auto s = parse_transcript_text("s.md", head + c.tail);
        EXPECT_TRUE(s.segments.empty());
        EXPECT_EQ(s.segment_count, c.count) << c.tail;
        EXPECT_EQ(s.created_at, "2025-01-01T00:00:00Z");
        EXPECT_EQ(s.source_lang, "de");  // a later token replaces an earlier one
        EXPECT_EQ(s.target_lang, "zh");
    }
}

// The text is parsed directly, without a file, so lines can stand in orders of the test's
// choosing.
TEST_F(TranscriptParse, SegmentScanStopsAndSkips) {
    // A segment ends at "---", at a session-end comment and at a heading; a
    // comment line between blocks is skipped; the backslash the writer put
    // before a structure-like text line is taken off again, and a line that
    // needs none keeps its own.
    const std::string text =
        "**Me** `10:00:00`\n\n> a\n\\---\n\\**Me** `10:00:01`\n\\<!-- session_end: segments=999 -->\n"
        "\\> quoted\n\\not escaped\n<!-- Language changed: en→de @ 10:00:02 -->\nb\n---\nstray\n"
        "**Other person** `10:00:03`\n> c\n<!-- session_end: segments=1 -->\n";
    auto s = parse_transcript_text("s.md", text);
    ASSERT_EQ(s.segments.size(), 2u);
    // The quoted line is the original; the unquoted lines after it form the translation.
    EXPECT_EQ(s.segments[0].original, "a");
    // Each escaped line loses one backslash and stays in the segment, so the escaped 999 comment
    // neither ends it nor sets a count. `\not escaped` would not pass for structure without its
    // backslash and keeps it. The language comment vanishes and "b" still joins. After the bare
    // "---" no segment is open, so "stray" is dropped.
    EXPECT_EQ(s.segments[0].translated,
              "---\n**Me** `10:00:01`\n<!-- session_end: segments=999 -->\n> quoted\n\\not escaped\nb");
    EXPECT_EQ(s.segments[1].original, "c");
    // A heading with an original but no translation still makes a segment.
    EXPECT_EQ(s.segments[1].translated, "");
    EXPECT_EQ(s.segments[1].index, 2u);
    // The larger of the declared and the read count wins; the header test shows the other side,
    // with 7 declared and none read.
    EXPECT_EQ(s.segment_count, 2u);  // declared 1, read 2
}

TEST_F(TranscriptParse, ErrorsEndTheWholeCall) {
    TempTranscripts t;
    t.copy_fixture("undated.md");
    // The length is given by hand: 6 bytes of heading, 2 line feeds, "> caf" and the byte C3 make
    // 14. C3 opens a two-byte UTF-8 character whose second byte is absent, so the file ends inside
    // a character.
    t.write("bad.md", std::string("**Me**\n\n> caf\xC3", 14));
    t.write("dir.md", "");
    ::unlink((t.config().dir / "dir.md").c_str());
    ::mkdir((t.config().dir / "dir.md").c_str(), 0700);
    // Nothing opens the writing end, so a plain blocking open for reading would hang the test. The
    // file type must therefore be checked without waiting on the pipe.
    ASSERT_EQ(::mkfifo((t.config().dir / "fifo.md").c_str(), 0600), 0);
    const std::string dir = t.config().dir.string();
    // Two cases put a good file before the bad name, and the call still yields an error rather
    // than a partial bundle. Name checks give their own messages; read failures add the full path
    // and the cause. The extension check is case-sensitive, so x.MD is refused.
    struct Case {
        std::vector<std::string> names;
        std::string error;
    } cases[] = {
        {{"undated.md", "../x.md"}, "字幕文件名无效"},
        {{"a/b.md"}, "字幕文件名无效"},
        {{"x.MD"}, "只允许操作 Markdown 字幕文件"},
        {{"undated.md", "missing.md"}, "读取字幕文件失败 " + dir + "/missing.md: No such file or directory"},
        {{"bad.md"}, "读取字幕文件失败 " + dir + "/bad.md: invalid UTF-8"},
        {{"dir.md"}, "读取字幕文件失败 " + dir + "/dir.md: not a regular file (a directory)"},
        // Refused at once, never waited on.
        {{"fifo.md"}, "读取字幕文件失败 " + dir + "/fifo.md: not a regular file (a FIFO)"},
    };
    for (const auto& c : cases) {
        auto b = parse_transcript_sessions(t.config(), c.names);
        ASSERT_FALSE(b) << c.error;
        EXPECT_EQ(b.error(), c.error);
    }
    // The summary line belongs to successful parses, so the good file at the front of a failed
    // list leaves no trace in the log.
    EXPECT_TRUE(capture_.with_prefix("[meeting_recap]").empty());
}

TEST_F(TranscriptParse, EmptyListGivesAnEmptyBundle) {
    TempTranscripts t;
    // An empty list is a success here, with its own log line. Refusing it is left to recap
    // generation.
    auto b = parse_transcript_sessions(t.config(), {});
    ASSERT_TRUE(b);
    EXPECT_EQ(to_json(*b).dump(), R"({"sessions":[],"segments":[],"segment_count":0})");
    EXPECT_EQ(capture_.with_prefix("[meeting_recap]"),
              std::vector<std::string>{"[meeting_recap] parsed sessions=0 segments=0 files="});
}

TEST_F(TranscriptParse, SortKeepsGivenOrderForEqualAndUnreadableTimes) {
    TempTranscripts t;
    // Leaves out the session-end comment, so the files differ in their creation time and text
    // alone.
    auto file = [](std::string created, std::string text) {
        return "# T\n<!-- metadata: created=" + created + " source=en target=zh -->\n\n**Me** `10:00:00`\n\n> " + text +
               "\n";
    };
    t.write("a.md", file("not-a-time", "a"));
    t.write("b.md", file("2025-03-01T10:00:00+01:00", "b"));
    t.write("c.md", file("2025-03-01T09:00:00Z", "c"));  // the same instant as b
    t.write("d.md", file("2025-03-01T08:59:59.999+00:00", "d"));
    t.write("e.md", "**Me**\n> e\n");
    // In UTC, d is 08:59:59.999 and b and c are both 09:00:00, so d comes first and b stays ahead
    // of c as given. a has an unreadable time and e has no metadata; both go last, again in the
    // given order.
    auto bundle = parse_transcript_sessions(t.config(), {"a.md", "e.md", "b.md", "c.md", "d.md"});
    ASSERT_TRUE(bundle) << bundle.error();
    std::string order;
    // Joins each text to its id, so the string shows the order and also that ids are handed out
    // after sorting.
    for (const auto& s : bundle->segments) order += s.original + std::to_string(s.id);
    EXPECT_EQ(order, "d1b2c3a4e5");
}

// A text up to white space: CR line ends as "\n", every line trimmed and
// blank lines gone.
std::string comparable(std::string_view text) {
    std::string unix_text;
    // A CR before a line feed is dropped, since the line feed follows anyway; a lone CR becomes
    // one. Thus "line\r\nnext" keeps one break and "a\rb" gains one.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r')
            unix_text.push_back(text[i]);
        else if (i + 1 >= text.size() || text[i + 1] != '\n')
            unix_text.push_back('\n');
    }
    std::string out;
    std::size_t start = 0;
    // With `<=` the piece after the last line feed is visited too, and an empty text passes once.
    // `start` then moves past the end and the loop stops.
    while (start <= unix_text.size()) {
        std::size_t nl = unix_text.find('\n', start);
        if (nl == std::string::npos) nl = unix_text.size();
        std::string line = unix_text.substr(start, nl - start);
        line = std::string(text::trim(line));
        if (!line.empty()) out += (out.empty() ? "" : "\n") + line;
        start = nl + 1;
    }
    return out;
}

TEST_F(TranscriptParse, SessionWriterOutputReadsBack) {
    using namespace std::chrono;
    // Lines a reader could take for structure, among ordinary and CJK ones.
    const std::vector<std::string> pieces = {"hello",
                                             "会议纪要：周五发布",
                                             "잠시만요",
                                             "---",
                                             "**Me**",
                                             "**Other person** `10:00:00`",
                                             "<!-- x -->",
                                             "> q",
                                             "  > quoted",
                                             "",
                                             "   ",
                                             "\\---",
                                             "<!-- session_end: segments=1 -->",
                                             "line\r\nnext",
                                             "a\rb",
                                             "end \t"};
    const std::vector<std::string> langs = {"en", "zh", "ja", "ko", "es", "de", "fr", "pt"};
    const std::vector<std::optional<std::string_view>> modes = {std::nullopt, "live", "confirm", "safe", "type"};
    // The fixed seed brings a failing round back on the next run, where the round number in the
    // trace finds it.
    std::mt19937 rng(20250301);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // Draws from none to four pieces, so a text can be empty or consist of blank lines alone. Line
    // ends are mixed, with CRLF about one time in three.
    auto random_text = [&] {
        std::string t;
        for (std::size_t i = 0, n = pick(5); i < n; ++i)
            t += (i ? (pick(3) ? "\n" : "\r\n") : "") + pieces[pick(pieces.size())];
        return t;
    };

    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Rounds share the same start time, so a fresh directory keeps their session files apart.
        TempTranscripts t;
        const auto start = sys_days{2025y / 3 / 1} + 9h + 30min;
        // The last language is drawn at random, and the direction must be read back correctly for
        // each one drawn.
        auto session = transcript::create_session(t.config().dir, "en", "zh", langs[pick(langs.size())], start);
        ASSERT_TRUE(session);
        struct Written {
            std::string direction, time, original, translated;
            std::optional<std::string> mode;
        };
        std::vector<Written> written;
        for (int i = 0, n = static_cast<int>(pick(12)); i < n; ++i) {
            // Language changes land between segments and must neither split nor add one.
            if (pick(5) == 0) {
                ASSERT_TRUE(transcript::update_lang(*session, langs[pick(8)], langs[pick(8)], start));
            }
            const bool speak = pick(2);
            const auto mode = modes[pick(modes.size())];
            // Steps of 37 seconds give each segment of a round its own time, so a lost or swapped
            // block shows up as a wrong time.
            const auto at = start + seconds(37 * i);
            // Braces evaluate their values from left to right, so the original is drawn before the
            // translation. A mode is expected back for "speak" alone, although the writer is
            // handed one for "listen" as well.
            Written w{speak ? "speak" : "listen", support::format_local(at, "%H:%M:%S"), random_text(), random_text(),
                      speak && mode ? std::optional<std::string>(*mode) : std::nullopt};
            ASSERT_TRUE(transcript::append_directional_segment_with_mode(*session, w.direction, mode, w.original,
                                                                         w.translated, at));
            // A block with no text at all is not a segment.
            if (!comparable(w.original).empty() || !comparable(w.translated).empty()) written.push_back(w);
        }
        // About half the rounds leave the session unclosed, so reading must not depend on the
        // closing lines.
        if (pick(2)) {
            ASSERT_TRUE(transcript::close_session(*session, start + hours(1)));
        }

        const std::string name = session->path.filename().string();
        auto bundle = parse_transcript_sessions(t.config(), {name});
        ASSERT_TRUE(bundle) << bundle.error();
        // The counts must agree before the loop indexes the bundle by the written list. The file
        // is printed because the temporary directory is not at hand afterwards.
        ASSERT_EQ(bundle->segments.size(), written.size()) << read_text(session->path);
        for (std::size_t i = 0; i < written.size(); ++i) {
            const auto& got = bundle->segments[i];
            SCOPED_TRACE("segment " + std::to_string(i + 1));
            EXPECT_EQ(got.id, i + 1);
            EXPECT_EQ(got.direction, written[i].direction);
            EXPECT_EQ(got.mode, written[i].mode);
            EXPECT_EQ(got.time, written[i].time);
            // Both sides are reduced in the same way, because line ends, blank lines and outer
            // spaces need not survive the round trip. The other fields must match exactly.
            EXPECT_EQ(comparable(got.original), comparable(written[i].original));
            EXPECT_EQ(comparable(got.translated), comparable(written[i].translated));
        }
    }
}

TEST_F(TranscriptParse, StructureLikeTranslationLinesReachThePromptAsWritten) {
    using namespace std::chrono;
    const std::string said = "---\n**Me**\n# x\n> y\n\\---";
    TempTranscripts t;
    const auto at = sys_days{2025y / 3 / 1} + 9h;
    auto session = transcript::create_session(t.config().dir, "en", "zh", "en", at);
    ASSERT_TRUE(session);
    ASSERT_TRUE(transcript::append_directional_segment_with_mode(*session, "listen", std::nullopt, "> q", said, at));
    // Proves that the writer did escape the line, so the equal text below comes from the reader
    // taking the backslash off.
    ASSERT_NE(read_text(session->path).find("\\**Me**"), std::string::npos);  // escaped on disk
    auto bundle = parse_transcript_sessions(t.config(), {session->path.filename().string()});
    ASSERT_TRUE(bundle) << bundle.error();
    ASSERT_EQ(bundle->segments.size(), 1u);
    EXPECT_EQ(bundle->segments[0].original, "> q");
    EXPECT_EQ(bundle->segments[0].translated, said);
    const auto prompt = build_recap_user_prompt(*bundle).text;
    // The prompt puts the five lines on one, joined by single spaces. The backslash before the
    // last dashes was in the spoken text and stays, while the one added for `**Me**` on disk must
    // be gone.
    EXPECT_NE(prompt.find("TRANSLATED: --- **Me** # x > y \\---\n"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("\\**"), std::string::npos) << prompt;
}

}  // namespace
}  // namespace parlanto::recap
