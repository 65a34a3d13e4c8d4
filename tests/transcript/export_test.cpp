/*
 * Checks transcript exports from in-memory segments to bytes on disk. Text formats go through
 * render(), which selects segments, builds a header with a fixed clock and calls one writer, so
 * results can be compared as whole strings or with golden files. DOCX and PDF output is measured
 * directly and then read back with command-line tools, and those tests skip when the tools are
 * absent. The header date is written in local time, so tests that compare it pin the zone with
 * ScopedTz. The umask is process-wide too, and the file-mode test sets and restores it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include "support/lines.h"
#include "transcript/export.h"
#include "transcript/export_docx.h"
#include "transcript/export_pdf.h"
#include "transcript/temp_env.h"

// Fontconfig, pango and cairo keep process-wide caches that the leak checker
// reports at exit; they are theirs, not ours.
extern "C" const char* __lsan_default_suppressions() {
    // Each line is one suppression: the text after "leak:" is matched as a substring against the
    // function, source file and module names in a leak's stack, so one fragment covers the
    // versioned library names as well.
    return "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n";
}

namespace parlanto::transcript {
namespace {

using namespace std::chrono;
using nlohmann::json;
using test::read_text;
using ttest::ScopedTz;
using ttest::TempDir;

// 2025-03-01 08:30:00 UTC.
const system_clock::time_point kNow = sys_days{2025y / 3 / 1} + 8h + 30min;
// Segment times are integers in milliseconds, so this must stay equal to kNow: 1740817800 seconds
// times 1000. Tests place cues by adding offsets, so kT0 + 1500 is a second and a half after the
// export clock's instant.
constexpr std::int64_t kT0 = 1740817800000;  // kNow in milliseconds

// The parameter order differs from the record's: here the timestamp comes before the mode, because
// more tests set a time than a mode, while SegmentPair is filled with mode first and timestamp
// last. A change to the record's field order has to be followed in the braces below.
SegmentPair seg(std::string original, std::string translated, std::optional<std::string> direction = std::nullopt,
                std::optional<std::int64_t> ts = std::nullopt, std::optional<std::string> mode = std::nullopt) {
    return SegmentPair{std::move(original), std::move(translated), std::move(direction), std::move(mode), ts};
}

// The path here only matches the format's extension; render() never writes to it. Tests that do
// write replace it with one inside their temporary directory.
ExportRequest request(std::string format, std::string header_lang = "en") {
    ExportRequest r;
    r.format = format;
    r.path = "/tmp/x." + format;
    r.header_lang = std::move(header_lang);
    r.source_lang = "en";
    r.target_lang = "zh";
    return r;
}

// Follows the steps of a real export without the file: selection first, then the header, then the
// writer. A format not named below falls through to WebVTT, so a mistyped name shows up as VTT
// output, not as an error.
std::string render(const std::vector<SegmentPair>& segments, const std::string& format,
                   const TranscriptExportOptions& options = {}, std::string header_lang = "en",
                   std::optional<std::string> meeting_source = std::nullopt) {
    auto req = request(format, std::move(header_lang));
    req.meeting_source = std::move(meeting_source);
    const auto selected = select_segments(segments, format, options);
    const auto header = make_export_header(req, kNow);
    if (format == "txt") return export_segments_as_txt(selected, header);
    if (format == "md") return export_segments_as_md(selected, header);
    if (format == "json") return export_segments_as_json(selected, header);
    if (format == "srt") return export_segments_as_srt(selected, header);
    return export_segments_as_vtt(selected, header);
}

// One segment per awkward case: outer blanks to trim, a mode label, CRLF inside a text with
// neither direction nor time, a typed message, a blank pair, and characters that the markup
// formats must escape. The golden files hold its rendering, so a changed entry means regenerating
// them.
std::vector<SegmentPair> conversation() {
    return {
        seg("  Good morning, everyone. ", "大家早上好。", "listen", kT0 + 1500),
        seg("Can you hear me?", "你们能听到我吗？", "speak", kT0 + 4000, "live"),
        seg("Line one\r\nline two", "第一行\n第二行", std::nullopt, std::nullopt),
        seg("Typed by hand", "手动输入", "speak", kT0 + 30000, "type"),
        seg("   ", "\n", "listen", kT0 + 31000),  // blank: no block, no cue
        seg("a<b & c --> d", "\"quoted\" 'single'", "listen", kT0 + 33000),
    };
}

// With UPDATE_TRANSCRIPT_GOLDENS set, the fixture is overwritten before it is read, so the
// comparison then passes for whatever was rendered; the resulting diff has to be read by a person.
// The temporary stream closes at the end of its statement, which puts the bytes on disk before
// read_text opens the file.
void expect_golden(const std::string& got, const std::string& fixture) {
    const fs::path golden = ttest::fixture_path(fixture);
    if (std::getenv("UPDATE_TRANSCRIPT_GOLDENS")) std::ofstream(golden, std::ios::binary) << got;
    EXPECT_EQ(got, read_text(golden)) << "fixture " << fixture;
}

TEST(TranscriptExport, GoldenTextFormats) {
    // The goldens contain local times. Berlin is at +01:00 on this date, so a writer that printed
    // UTC would differ from them.
    ScopedTz zone("Europe/Berlin");
    for (const char* format : {"txt", "md", "json", "srt", "vtt"})
        expect_golden(render(conversation(), format, {}, "en", "subtitle_window"), std::string("export.") + format);
    expect_golden(render(conversation(), "txt", {}, "ko"), "export_ko.txt");
}

TEST(TranscriptExport, EmptySelection) {
    ScopedTz zone("UTC");
    // The header closes with its own rule and the footer opens with another, so an empty
    // transcript shows two rules in a row with nothing between them.
    const std::string header =
        "Parlanto Meeting Transcript/Subtitles\n\nDate: 2025-03-01T08:30:00+00:00\nSource Language: English\n"
        "Target Language: Chinese\nMeeting Source: Parlanto manual export\nPrivacy: Stored locally only. Not synced to "
        "cloud. See Settings for disclaimer.\n\n---\n";
    EXPECT_EQ(render({}, "txt"), header + "\n---\nSegments: 0\n");
    // A pair whose two texts are only whitespace must give the same output as no segment at all,
    // including a count of 0 in the footer.
    const std::vector<SegmentPair> blank{seg(" ", "\t")};
    EXPECT_EQ(render(blank, "txt"), header + "\n---\nSegments: 0\n");
    EXPECT_TRUE(render(blank, "md").ends_with("\n---\n\n---\n\n<!-- session_end: Segments=0 -->\n"));
    EXPECT_EQ(json::parse(render({}, "json"))["segments"], json::array());
    // JSON carries the raw key of the default source, while the text header above shows its
    // display name, "Parlanto manual export".
    EXPECT_EQ(json::parse(render({}, "json"))["meeting_source"], "manual_export");
    // SRT has no place for a header, so without cues the file is empty. WebVTT still needs its
    // signature line and keeps the NOTE block.
    EXPECT_EQ(render(blank, "srt"), "");
    EXPECT_EQ(render(blank, "vtt"),
              "WEBVTT\n\nNOTE source_lang=en source_language=English target_lang=zh target_language=Chinese "
              "meeting_source=Parlanto manual export privacy=Stored locally only. Not synced to cloud. See Settings "
              "for disclaimer.\n\n");
}

// The four segments tell the direction rules apart: "a" has no direction and counts as listen,
// while "Listen" with a capital matches neither filter, so "c" appears only when no direction is
// chosen.
TEST(TranscriptExport, SelectionByDirectionAndContent) {
    const std::vector<SegmentPair> s{seg("a", "A"), seg("b", "B", "listen"), seg("c", "C", "Listen"),
                                     seg("d", "D", "speak")};
    // Joins the originals into one short string, with "-" for an emptied one, so a dropped segment
    // ("ab") can be told from a blanked one ("ab--").
    auto originals = [](const std::vector<SegmentPair>& v) {
        std::string out;
        for (auto& x : v) out += x.original.empty() ? "-" : x.original;
        return out;
    };
    EXPECT_EQ(originals(select_segments(s, "txt", {TranscriptTextChoice::Both, TranscriptDirectionChoice::Listen})),
              "ab");
    EXPECT_EQ(originals(select_segments(s, "txt", {TranscriptTextChoice::Both, TranscriptDirectionChoice::Speak})),
              "d");
    EXPECT_EQ(originals(select_segments(s, "txt", {})), "abcd");
    // Subtitles keep every segment, emptied.
    EXPECT_EQ(originals(select_segments(s, "srt", {TranscriptTextChoice::Both, TranscriptDirectionChoice::Listen})),
              "ab--");
    // Choosing the source text blanks the translation, and the writer then leaves out its line:
    // the original is followed straight by the empty line that ends the block.
    const std::string txt = render({seg("orig", "trans")}, "txt", {TranscriptTextChoice::Source, {}});
    EXPECT_NE(txt.find("\n1. Other person\norig\n\n"), std::string::npos) << txt;
    // In JSON the unselected text stays as a key with an empty string, so readers find the same
    // fields whatever content was chosen.
    EXPECT_EQ(json::parse(render({seg("orig", "trans")}, "json",
                                 {TranscriptTextChoice::Source, {}}))["segments"][0]["translated"],
              "");
    EXPECT_EQ(json::parse(render({seg("orig", "trans")}, "json",
                                 {TranscriptTextChoice::Translation, {}}))["segments"][0]["original"],
              "");
}

// Cue (start, end) pairs of an SRT rendering.
std::vector<std::pair<std::string, std::string>> cues(const std::string& srt) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = 0;
    while ((at = srt.find(" --> ", at)) != std::string::npos) {
        // The start time is what lies between the last newline before the arrow and the arrow. The
        // end time begins 5 characters later, the length of " --> ", and runs to the next newline.
        // A cue text holding the same arrow would be taken for a cue, so callers use plain texts.
        out.emplace_back(srt.substr(srt.rfind('\n', at) + 1, at - srt.rfind('\n', at) - 1),
                         srt.substr(at + 5, srt.find('\n', at) - at - 5));
        at += 5;
    }
    return out;
}

TEST(TranscriptExport, SubtitleTiming) {
    using P = std::vector<std::pair<std::string, std::string>>;
    // A start must be at least 1000 after the one before it, so 300 moves to 1000. The first cue
    // ends where the second begins, and the last one, with nothing after it, gets 4000.
    EXPECT_EQ(cues(render({seg("a", "", {}, 0), seg("b", "", {}, 300)}, "srt")),
              (P{{"00:00:00,000", "00:00:01,000"}, {"00:00:01,000", "00:00:05,000"}}));
    // Times count from the first timed segment. With 20 seconds to the next start, a cue is cut at
    // 8000 instead of staying on screen for the whole gap; the last still gets 4000.
    EXPECT_EQ(
        cues(render({seg("a", "", {}, kT0), seg("b", "", {}, kT0 + 20000), seg("c", "", {}, kT0 + 40000)}, "srt")),
        (P{{"00:00:00,000", "00:00:08,000"}, {"00:00:20,000", "00:00:28,000"}, {"00:00:40,000", "00:00:44,000"}}));
    // An untimed segment between timed ones starts 4000 after the previous;
    // a time before the base counts as 0, then the 1000 rule.
    EXPECT_EQ(
        cues(render({seg("a", "", {}, kT0), seg("b", ""), seg("c", "", {}, kT0 + 5000), seg("d", "", {}, kT0 - 9000)},
                    "srt")),
        (P{{"00:00:00,000", "00:00:04,000"},
           {"00:00:04,000", "00:00:05,000"},
           {"00:00:05,000", "00:00:06,000"},
           {"00:00:06,000", "00:00:10,000"}}));
    // With no times at all, the starts are simply spaced 4000 apart from zero.
    EXPECT_EQ(
        cues(render({seg("a", ""), seg("b", ""), seg("c", "")}, "srt")),
        (P{{"00:00:00,000", "00:00:04,000"}, {"00:00:04,000", "00:00:08,000"}, {"00:00:08,000", "00:00:12,000"}}));
    // Only speak cues; a following listen segment still ends the cue.
    const std::string srt = render({seg("me", "", "speak", kT0), seg("you", "", "listen", kT0 + 2500)}, "srt",
                                   {TranscriptTextChoice::Both, TranscriptDirectionChoice::Speak});
    // The listen segment gets no cue, yet its time ends the speak cue at 2500. This depends on
    // selection keeping emptied segments for subtitles; if it dropped them, the cue would be the
    // last one and run to 4000.
    EXPECT_EQ(srt, "1\n00:00:00,000 --> 00:00:02,500\nMe\nme\n\n");
    // Hours are padded to two digits but not limited to them: 360000001 milliseconds is 100 hours
    // and 1 millisecond.
    EXPECT_EQ(cues(render({seg("a", "", {}, 0), seg("b", "", {}, 360000000 + 1)}, "srt")),
              (P{{"00:00:00,000", "00:00:08,000"}, {"100:00:00,001", "100:00:04,001"}}));
    // Cue times saturate at the integer limits.
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // The base is the smallest integer, so the distance to the largest does not fit in 64 bits and
    // stops at kMax. The untimed third segment would start 4000 later, which overflows as well and
    // stops at the same value.
    const auto starts = subtitle_start_times({seg("a", "", {}, kMin), seg("b", "", {}, kMax), seg("c", "")});
    EXPECT_EQ(starts, (std::vector<std::int64_t>{0, kMax, kMax}));
    // Rendering also computes cue ends from those starts, so the same limits are run through the
    // whole writer and not only through the start times.
    EXPECT_FALSE(render({seg("a", "", {}, kMin), seg("b", "", {}, kMax)}, "srt").empty());
}

TEST(TranscriptExport, WebVttEscapesCueTextAndNote) {
    auto req = request("vtt");
    // Text that is no language code is reported as "unknown" in source_lang, while source_language
    // still shows what was given, with the line break folded to a space and the arrow escaped.
    req.source_lang = "e n\n-->";
    req.target_lang = "de";
    req.meeting_source = "line\nbreak --> x";
    const auto header = make_export_header(req, kNow);
    const std::string vtt = export_segments_as_vtt({seg("a<b & c --> d", "")}, header);
    // The NOTE block must stay on one line and free of a raw "-->", since a blank line would end
    // the block and the WebVTT format does not allow the arrow inside a comment.
    EXPECT_NE(vtt.find("NOTE source_lang=unknown source_language=e n --&gt; target_lang=de target_language=German "
                       "meeting_source=line break --&gt; x privacy="),
              std::string::npos)
        << vtt;
    EXPECT_NE(vtt.find("\nOther person\na&lt;b &amp; c --&gt; d\n\n"), std::string::npos) << vtt;
    EXPECT_EQ(vtt.find("-->", vtt.find("d\n")), std::string::npos);
    // SRT keeps the text as it is.
    EXPECT_NE(export_segments_as_srt({seg("a<b & c --> d", "")}, header).find("a<b & c --> d"), std::string::npos);
}

TEST(TranscriptExport, SegmentTimesAndLabels) {
    ScopedTz zone("Asia/Kolkata");
    EXPECT_EQ(format_segment_timestamp(std::nullopt), std::nullopt);
    // One millisecond before the epoch rounds down to the previous second, 23:59:59 UTC, which is
    // 05:29:59 in this zone. Cutting toward zero would give 05:30:00 instead.
    EXPECT_EQ(format_segment_timestamp(-1), "1970-01-01T05:29:59+05:30");
    EXPECT_EQ(format_segment_timestamp(kT0 + 999), "2025-03-01T14:00:00+05:30");
    // A time beyond what can be written gives no timestamp, as an absent one does. The limit is
    // not only integer overflow: the next value converts to a real date, but its year needs five
    // digits.
    EXPECT_EQ(format_segment_timestamp(std::numeric_limits<std::int64_t>::max()), std::nullopt);
    EXPECT_EQ(format_segment_timestamp(300000000000000), std::nullopt);  // year 11476
    // With Korean headings the title stays in English while the speaker and mode labels are
    // translated. The segment has no time, so the heading ends right after the mode.
    const std::string ko = render({seg("a", "b", "speak", {}, "confirm")}, "txt", {}, "ko");
    EXPECT_TRUE(ko.starts_with("Parlanto Meeting Transcript/Subtitles\n\nDate: ")) << ko;
    EXPECT_NE(ko.find("1. 나 \u00b7 전송 전 확인\n"), std::string::npos) << ko;
    // A known source key is replaced by its display name, and an unknown one is shown as given.
    EXPECT_EQ(shown_meeting_source("auto_save"), "Parlanto auto-save");
    EXPECT_EQ(shown_meeting_source("zoom"), "zoom");
}

TEST(TranscriptExport, ArgumentRecords) {
    // The array form is positional: original, translated, direction, mode, timestamp. A null in
    // the direction's place means that it is absent.
    auto pair = parse_segment_pair(json::parse(R"(["o","t",null,"live",5])"));
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(pair->mode, "live");
    EXPECT_EQ(pair->timestamp, 5);
    EXPECT_FALSE(pair->direction);
    // In the object form unknown keys are ignored and optional ones may be missing. The timestamp
    // is the lowest 64-bit value, which must be accepted unchanged.
    pair = parse_segment_pair(
        json::parse(R"({"original":"o","translated":"t","extra":1,"timestamp":-9223372036854775808})"));
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(pair->timestamp, std::numeric_limits<std::int64_t>::min());
    // Refused in turn: a missing translation, a fractional time, 1e3, which the parser reads as
    // floating point although its value is whole, a time one above the 64-bit maximum, a number as
    // text, and a value that is neither array nor object.
    for (const char* bad : {R"({"original":"o"})", R"({"original":"o","translated":"t","timestamp":1.5})",
                            R"({"original":"o","translated":"t","timestamp":1e3})",
                            R"({"original":"o","translated":"t","timestamp":9223372036854775808})",
                            R"({"original":1,"translated":"t"})", R"("x")"})
        EXPECT_FALSE(parse_segment_pair(json::parse(bad))) << bad;

    auto options = parse_export_options(json::parse(R"({"direction":"speak","other":true})"));
    ASSERT_TRUE(options);
    EXPECT_EQ(options->content, TranscriptTextChoice::Both);
    EXPECT_EQ(options->direction, TranscriptDirectionChoice::Speak);
    // A null content is an error and not the same as leaving the key out, which gives Both. Names
    // must match in case as well.
    for (const char* bad : {R"({"content":null})", R"({"content":"Both"})", R"({"direction":"every"})"})
        EXPECT_FALSE(parse_export_options(json::parse(bad))) << bad;
}

TEST(TranscriptExport, PathChecksAndWriting) {
    TempDir tmp;
    const std::vector<SegmentPair> s{seg("a", "b")};
    auto run = [&](std::string format, fs::path path) {
        auto r = request(format);
        r.path = std::move(path);
        return export_selected_segments_to_path(s, r, {}, kNow);
    };
    // The format name is case-sensitive, unlike the extension further down, where "a.TXT" is
    // accepted for "txt".
    EXPECT_EQ(run("TXT", tmp.path() / "a.txt").error(), "不支持的导出格式: TXT");
    // This name has the right extension, but the path is relative, and that is refused with the
    // same message.
    EXPECT_EQ(run("txt", "a.txt").error(), "导出路径必须是 .txt 文件");
    EXPECT_EQ(run("md", tmp.path() / "a.txt").error(), "导出路径必须是 .md 文件");
    // For std::filesystem a name that is only ".md" is all stem and has no extension, so it does
    // not count as a Markdown file.
    EXPECT_EQ(run("md", tmp.path() / ".md").error(), "导出路径必须是 .md 文件");
    // System calls stop reading a path at the NUL. The name ends in ".txt" as a string, but
    // opening it would create "a", and the check after this one looks for that file.
    EXPECT_EQ(run("txt", fs::path(std::string((tmp.path() / "a").string() + std::string(1, '\0') + ".txt"))).error(),
              "导出路径必须是 .txt 文件");
    EXPECT_FALSE(fs::exists(tmp.path() / "a"));
    EXPECT_TRUE(run("txt", tmp.path() / "a.TXT"));
    EXPECT_TRUE(read_text(tmp.path() / "a.TXT").starts_with("Parlanto Meeting Transcript/Subtitles\n"));

    // A new file's mode follows the umask, not the private 0600; a replaced
    // file is replaced whole and keeps its mode and owner, also through a
    // symlink.
    const auto mode_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    // Fixing the mask makes the expected mode of a new file certain: 0666 without 022 is 0644.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(run("md", tmp.path() / "new.md"));
    EXPECT_EQ(mode_of(tmp.path() / "new.md"), fs::perms(0644));
    std::ofstream(tmp.path() / "old.md") << "old content that is longer than the new one ..........................";
    // This mode is neither the private 0600 nor the 0644 that the mask gives, so finding it
    // afterwards shows it was copied from the old file. It also denies the owner write access,
    // which does not matter when the file is replaced and not opened for writing.
    fs::permissions(tmp.path() / "old.md", fs::perms(0460));
    struct stat before {};
    ASSERT_EQ(::stat((tmp.path() / "old.md").c_str(), &before), 0);
    ASSERT_TRUE(run("md", tmp.path() / "old.md"));
    EXPECT_TRUE(read_text(tmp.path() / "old.md").starts_with("# Parlanto"));
    EXPECT_EQ(mode_of(tmp.path() / "old.md"), fs::perms(0460));
    struct stat after {};
    ASSERT_EQ(::stat((tmp.path() / "old.md").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten in place
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // A symlink is written through; a directory is refused.
    fs::permissions(tmp.path() / "old.md", fs::perms(0604));
    // The link itself must survive: a replacement at the link's own name would leave a regular
    // file there and the old target untouched.
    fs::create_symlink(tmp.path() / "old.md", tmp.path() / "link.md");
    ASSERT_TRUE(run("md", tmp.path() / "link.md"));
    ::umask(old_mask);
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "link.md"));
    EXPECT_EQ(mode_of(tmp.path() / "old.md"), fs::perms(0604));
    fs::create_directory(tmp.path() / "dir.json");
    auto st = run("json", tmp.path() / "dir.json");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "导出文件失败 " + (tmp.path() / "dir.json").string() + ": Is a directory");
    // A failed write keeps the old file.
    fs::create_directory(tmp.path() / "ro");
    std::ofstream(tmp.path() / "ro" / "keep.txt") << "keep";
    fs::permissions(tmp.path() / "ro", fs::perms(0500));
    // Permission bits do not stop root, so there the export would succeed and the failure below
    // could not be provoked. The file stays writable; it is the directory that refuses the new
    // file meant to take its place.
    if (::access((tmp.path() / "ro").c_str(), W_OK) != 0) {  // not when run as root
        st = run("txt", tmp.path() / "ro" / "keep.txt");
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().starts_with("导出文件失败 " + (tmp.path() / "ro" / "keep.txt").string() + ": "));
        EXPECT_EQ(read_text(tmp.path() / "ro" / "keep.txt"), "keep");
    }
    // Deleting keep.txt needs write access to its directory, so that is given back before cleanup.
    fs::permissions(tmp.path() / "ro", fs::perms(0700));
}

// ---- DOCX ----

std::uint32_t le32(const std::string& s, std::size_t at) {
    // ZIP fields are little-endian. Going through uint8_t keeps bytes from 0x80 up from being
    // sign-extended, and the top byte is widened to unsigned before the shift by 24, which could
    // otherwise reach the sign bit of int. The caller must leave four readable bytes at `at`.
    return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
           static_cast<std::uint8_t>(s[at + 2]) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

// Gives the command's exit code, or -1 when the shell did not exit normally or could not be
// started, so comparing with 0 covers those failures too.
int run_shell(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Returns standard output only and drops the exit code. A command that could not be started gives
// an empty string, so callers compare the content.
std::string run_capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

TEST(TranscriptDocx, Paragraphs) {
    EXPECT_EQ(docx_paragraph(""), "<w:p/>");
    EXPECT_EQ(docx_paragraph("A & B <C>"),
              R"(<w:p><w:r><w:t xml:space="preserve">A &amp; B &lt;C&gt;</w:t></w:r></w:p>)");
    EXPECT_EQ(docx_paragraph("   "), R"(<w:p><w:r><w:t xml:space="preserve">   </w:t></w:r></w:p>)");
    // Input is plain text, so an ampersand that already begins an entity is escaped again: "&amp;"
    // becomes "&amp;amp;" and the reader sees what was typed.
    EXPECT_EQ(docx_paragraph("\"'&amp;"),
              R"(<w:p><w:r><w:t xml:space="preserve">&quot;&apos;&amp;amp;</w:t></w:r></w:p>)");
    // Characters that XML 1.0 does not allow are dropped: U+0001, U+FFFE and U+FFFF. Tab and
    // U+FFFD are legal and stay, because one illegal character would make the whole part
    // unreadable.
    EXPECT_EQ(docx_paragraph("a\x01\tb\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD"),
              "<w:p><w:r><w:t xml:space=\"preserve\">a\tb\xEF\xBF\xBD</w:t></w:r></w:p>");
    EXPECT_EQ(docx_paragraph("\x02"), "<w:p/>");
}

TEST(TranscriptDocx, PackageLayoutAndReaders) {
    ScopedTz zone("UTC");
    TempDir tmp;
    auto r = request("docx", "zh");
    r.path = tmp.path() / "out.docx";
    const std::vector<SegmentPair> s{seg("Hello & <you>", "你好"), seg("ctrl\x01", "'q'", "speak", kT0, "safe")};
    ASSERT_TRUE(export_selected_segments_to_path(s, r, {}, kNow));
    const std::string bytes = read_text(r.path);
    // The document has one paragraph for each line of the TXT rendering, so that rendering serves
    // as the expected content for both the size and the text read back.
    const std::string txt = export_segments_as_txt(select_segments(s, "docx", {}), make_export_header(r, kNow));
    std::size_t paragraphs = 0;
    for (auto line : support::split_lines(txt)) paragraphs += docx_paragraph(line).size();
    // Entries are stored without compression, so the size is exact: everything but the paragraphs
    // takes 2838 bytes, which is 2506 up to the directory, 310 for the directory and 22 for the
    // end record.
    EXPECT_EQ(bytes.size(), 2838 + paragraphs);
    // Five local headers, the central directory and the end record must sit at these offsets. Only
    // the document part, the last entry, varies in length. The directory's 310 bytes are five
    // records of 46 plus 80 characters of names; renaming a part shifts these numbers.
    for (auto [at, sig] : {std::pair<std::size_t, std::uint32_t>{0, 0x04034b50},
                           {716, 0x04034b50},
                           {1345, 0x04034b50},
                           {1846, 0x04034b50},
                           {2169, 0x04034b50},
                           {2506 + paragraphs, 0x02014b50},
                           {2506 + paragraphs + 310, 0x06054b50}})
        EXPECT_EQ(le32(bytes, at), sig) << at;
    EXPECT_EQ(le32(bytes, 4), 20u);                                  // version needed 20, flags 0
    EXPECT_EQ(le32(bytes, 10), 0u);                                  // time and date 0
    EXPECT_EQ(le32(bytes, 2506 + paragraphs + 4), 20u | 20u << 16);  // made by 20, needed 20

    if (run_shell("command -v unzip >/dev/null && command -v python3 >/dev/null") != 0) GTEST_SKIP() << "no unzip";
    EXPECT_EQ(run_shell("unzip -tq '" + r.path.string() + "' >/dev/null"), 0);
    const fs::path script = tmp.path() / "check.py";
    // The script parses each part, so malformed XML fails it, and prints one line per paragraph.
    // Python shows a zero ZIP date as 1980 with month and day 0, which confirms that no clock
    // value got into the package.
    std::ofstream(script) << R"(import sys, zipfile, xml.dom.minidom as m
z = zipfile.ZipFile(sys.argv[1])
print("|".join(i.filename for i in z.infolist()))
for i in z.infolist():
    assert i.date_time == (1980, 0, 0, 0, 0, 0), i.date_time
    m.parseString(z.read(i.filename))
doc = m.parseString(z.read("word/document.xml"))
for p in doc.getElementsByTagName("w:p"):
    print("".join(t.firstChild.data if t.firstChild else "" for t in p.getElementsByTagName("w:t")))
)";
    const std::string out = run_capture("python3 '" + script.string() + "' '" + r.path.string() + "'");
    std::string want = "[Content_Types].xml|_rels/.rels|docProps/core.xml|docProps/app.xml|word/document.xml\n";
    for (auto line : support::split_lines(txt)) {
        std::string clean;
        // Mirrors the control characters that docx_paragraph drops; the segment "ctrl" with its
        // U+0001 would otherwise differ from the text read back.
        for (char c : line)
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') clean.push_back(c);
        want += clean + "\n";
    }
    EXPECT_EQ(out, want);
    EXPECT_NE(bytes.find("<dc:title>Parlanto Meeting Transcript/Subtitles</dc:title>"), std::string::npos);
}

// ---- PDF ----

TEST(TranscriptPdf, Wrapping) {
    using L = std::vector<std::size_t>;
    auto widths = [](std::string_view line) {
        L out;
        for (auto& l : pdf_output_lines(line)) out.push_back(display_width(l));
        return out;
    };
    EXPECT_EQ(widths(std::string(88, 'a')), L{88});
    EXPECT_EQ(widths(std::string(89, 'a')), (L{88, 1}));
    std::string cjk;
    for (int i = 0; i < 200; ++i) cjk += "字";
    // Each of these characters takes two columns, so 200 of them need 400: four full lines of 88
    // and 48 left over.
    EXPECT_EQ(widths(cjk), (L{88, 88, 88, 88, 48}));  // 44, 44, 44, 44, 24 characters
    EXPECT_EQ(pdf_output_lines("   "), std::vector<std::string>{""});
    EXPECT_EQ(pdf_output_lines("  indented  kept"), std::vector<std::string>{"  indented  kept"});
    // When a line has to be wrapped, leading blanks go and the double spaces between words shrink
    // to one: 17 words take 17 * 4 + 16 = 84 columns, and 18 would take 89. The short line above
    // keeps its spacing.
    std::string words = "   ";
    for (int i = 0; i < 30; ++i) words += "word  ";
    const auto lines = pdf_output_lines(words);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("word word"));
    EXPECT_EQ(lines[0].size(), 84u);  // 17 words; an 18th would pass 88
    EXPECT_EQ(display_width("ａb한"), 5u);
}

struct Pdf {
    fs::path path;
    std::string info(const std::string& tool) const { return run_capture(tool + " '" + path.string() + "' 2>&1"); }
    // One "Name:   value" field of pdfinfo, trimmed.
    std::string field(const std::string& name) const {
        // The added newline lets the search for newline, name and colon also find a field on the
        // first line, and keeps a name from matching in the middle of another line.
        const std::string text = std::string(1, '\n').append(info("pdfinfo"));
        const std::size_t at = text.find("\n" + name + ":");
        if (at == std::string::npos) return {};
        std::size_t v = text.find_first_not_of(' ', at + name.size() + 2);
        return text.substr(v, text.find('\n', v) - v);
    }
};

// Reports a failed export but goes on, since a function that returns a value cannot use ASSERT.
// The file is then empty, and the reader tools fail on it in the caller.
Pdf write_pdf(const fs::path& dir, const std::string& name, const std::string& text,
              const std::vector<fs::path>& fonts) {
    Pdf pdf{dir / name};
    auto bytes = export_text_as_pdf(text, fonts);
    EXPECT_TRUE(bytes) << bytes.error();
    std::ofstream(pdf.path, std::ios::binary) << bytes.value_or("");
    return pdf;
}

fs::path artifacts_dir() {
    const char* bin = std::getenv("PARLANTO_BINARY_DIR");
    fs::path dir = fs::path(bin ? bin : "/tmp") / "artifacts" / "transcript";
    fs::create_directories(dir);
    return dir;
}

// Reads a binary PPM (P6) and answers whether any pixel right of `x_from`
// is darker than near-white.
bool ink_right_of(const std::string& ppm, double fraction_from) {
    std::size_t at = 0;
    // Reads the next blank-separated header word and leaves `at` on the blank after it.
    auto token = [&] {
        while (at < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[at]))) ++at;
        std::size_t s = at;
        while (at < ppm.size() && !std::isspace(static_cast<unsigned char>(ppm[at]))) ++at;
        return ppm.substr(s, at - s);
    };
    // Data that is not a P6 image counts as ink, so a broken rendering fails the margin check
    // instead of passing it.
    if (token() != "P6") return true;
    const int w = std::stoi(token()), h = std::stoi(token());
    token();
    // Exactly one blank separates the header from the pixels. Skipping more, as token() does,
    // could swallow pixel bytes that happen to have the value of a blank.
    ++at;
    const int x0 = static_cast<int>(w * fraction_from);
    for (int y = 0; y < h; ++y)
        for (int x = x0; x < w; ++x) {
            // Rows are stored one after another at three bytes per pixel. The threshold of 200
            // lets faint shades near white pass as paper.
            const std::size_t p = at + (static_cast<std::size_t>(y) * w + x) * 3;
            if (static_cast<unsigned char>(ppm[p]) < 200 || static_cast<unsigned char>(ppm[p + 1]) < 200 ||
                static_cast<unsigned char>(ppm[p + 2]) < 200)
                return true;
        }
    return false;
}

TEST(TranscriptPdf, PagesFontsTextAndMargins) {
    if (run_shell("command -v pdfinfo >/dev/null && command -v pdftoppm >/dev/null") != 0) GTEST_SKIP() << "no poppler";
    TempDir tmp;
    std::string lines;
    for (int i = 1; i <= 43; ++i) lines += "line " + std::to_string(i) + "\n";
    const Pdf two = write_pdf(tmp.path(), "two.pdf", lines, pdf_font_candidates_for());
    EXPECT_EQ(two.field("Pages"), "2") << two.info("pdfinfo");
    const Pdf one =
        write_pdf(tmp.path(), "one.pdf", lines.substr(0, lines.rfind("line 43")), pdf_font_candidates_for());
    EXPECT_EQ(one.field("Pages"), "1");
    EXPECT_EQ(one.field("Title"), "Parlanto Meeting Transcript/Subtitles");
    EXPECT_EQ(one.field("Page size"), "595.276 x 841.89 pts (A4)") << one.info("pdfinfo");

    // A transcript in three scripts, with long lines of each.
    std::string text =
        "Parlanto 会议脚本/字幕\n\n1. 对方说\n早上好，我们开始吧。\nおはようございます、始めましょう。\n"
        "안녕하세요, 시작합시다.\n";
    for (int i = 0; i < 120; ++i) text += "会";
    text += "\n";
    // W and M count as one column each but are wide glyphs in proportional fonts, so a line within
    // the column limit could still run into the margin; the ink check below looks for that.
    for (int i = 0; i < 40; ++i) text += "WWWWW ";
    text += "\n" + std::string(200, 'M') + "\n";
    const Pdf cjk = write_pdf(tmp.path(), "cjk.pdf", text, pdf_font_candidates_for());
    const std::string fonts = cjk.info("pdffonts");
    bool embedded_subset = false;
    std::size_t at = 0;
    while ((at = fonts.find('\n', at)) != std::string::npos) {
        const std::string row = fonts.substr(at + 1, fonts.find('\n', at + 1) - at - 1);
        // In a pdffonts row the two adjacent "yes" columns say that the font is embedded and that
        // it is a subset.
        if (row.find("NotoSansCJK") != std::string::npos && row.find(" yes yes ") != std::string::npos)
            embedded_subset = true;
        ++at;
    }
    EXPECT_TRUE(embedded_subset) << fonts;
    // Finding the sentences again shows that the glyphs map back to characters, which a page that
    // merely looks right would not prove.
    const std::string back = run_capture("pdftotext '" + cjk.path.string() + "' -");
    for (const char* s : {"早上好，我们开始吧。", "おはようございます、始めましょう。", "안녕하세요, 시작합시다."})
        EXPECT_NE(back.find(s), std::string::npos) << s << "\n" << back;

    // No ink in the rightmost 10 mm (10/210 of the width) of any page.
    const fs::path art = artifacts_dir();
    ASSERT_EQ(run_shell("pdftoppm -r 50 '" + cjk.path.string() + "' '" + (tmp.path() / "page").string() + "'"), 0);
    int pages = 0;
    for (auto& e : fs::directory_iterator(tmp.path()))
        if (e.path().extension() == ".ppm") {
            ++pages;
            EXPECT_FALSE(ink_right_of(read_text(e.path()), 200.0 / 210.0)) << e.path();
        }
    // Without at least one image the loop above would have checked nothing and still passed.
    EXPECT_GE(pages, 1);
    run_shell("pdftoppm -r 80 -png '" + cjk.path.string() + "' '" + (art / "pdf_cjk").string() + "'");
    run_shell("pdftoppm -r 50 -png '" + two.path.string() + "' '" + (art / "pdf_43_lines").string() + "'");

    // Without any usable font file the text is set in Helvetica.
    std::ofstream(tmp.path() / "junk.ttf") << "not a font";
    // One candidate does not exist and the other cannot be loaded as a font; neither may make the
    // export fail.
    const Pdf plain =
        write_pdf(tmp.path(), "plain.pdf", "hello\n", {tmp.path() / "missing.ttf", tmp.path() / "junk.ttf"});
    EXPECT_EQ(plain.field("Pages"), "1") << plain.info("pdfinfo");
    EXPECT_NE(run_capture("pdftotext '" + plain.path.string() + "' -").find("hello"), std::string::npos);
    // Even with no text and no font candidates the result is a valid document of one blank page.
    const Pdf empty = write_pdf(tmp.path(), "empty.pdf", "", {});
    EXPECT_EQ(empty.field("Pages"), "1");
}

}  // namespace
}  // namespace parlanto::transcript
