/*
 * Checks transcript file names, storage directories, the retention preference and the clean-up of
 * expired transcripts. Name stamps are read as local time, so tests that compare moments pin TZ
 * first, before any stamp is built or parsed. The storage tests work on real files below a
 * temporary directory. Outcomes are compared as values or as exact error texts, so rewording a
 * message in the storage code breaks these tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "support/console.h"
#include "transcript/storage.h"
#include "transcript/temp_env.h"

namespace parlanto::transcript {
namespace {

using namespace std::chrono;

using ttest::ScopedTz;
using ttest::TempDir;

// Opening truncates, so an existing file is replaced rather than appended to. The stream is a
// temporary and closes at the end of the statement, so the text can be read by the very next call.
void touch(const fs::path& p, std::string_view text = "# x\n") { std::ofstream(p) << text; }

// Formats in the current local zone, the same reading the name parser uses; a ScopedTz must
// therefore be alive for the names to be predictable.
std::string stamp_of(system_clock::time_point t) {
    std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

TEST(TranscriptNames, TimestampFromFileName) {
    ScopedTz tz("UTC");
    const auto moment = sys_days{2026y / 3 / 4} + 5h + 6min + 7s;
    struct Case {
        const char* name;
        bool parses;
    };
    // A suffix needs a hyphen and at least one digit, with nothing else before ".md". It doesn't
    // change the moment: all three accepted names give 05:06:07 on 4 March 2026.
    const Case cases[] = {
        {"session-20260304050607.md", true},
        {"session-20260304050607-1.md", true},
        {"session-20260304050607-12.md", true},
        {"session-20260304050607-.md", false},
        {"session-20260304050607-1a.md", false},
        {"session-2026030405060.md", false},
        {"sessions-20260304050607.md", false},
        {"session-20260304050607.txt", false},
        {"session-20260230050607.md", false},  // no 30 February
        {"notes.md", false},
    };
    for (const auto& c : cases) {
        auto t = parse_timestamp_from_filename(c.name);
        EXPECT_EQ(t.has_value(), c.parses) << c.name;
        // Both conditions matter: a wrongly rejected name must not be dereferenced, and a wrongly
        // accepted one has already failed above.
        if (t && c.parses) {
            EXPECT_EQ(*t, moment) << c.name;
        }
    }
}

TEST(TranscriptNames, DaylightSavingGapAndOverlap) {
    ScopedTz tz("Europe/Berlin");
    // 2026-03-29 02:30 does not exist in Berlin; 2026-10-25 02:30 happens
    // twice, and the earlier (summer time, UTC+2) moment is taken.
    EXPECT_FALSE(parse_timestamp_from_filename("session-20260329023000.md"));
    auto t = parse_timestamp_from_filename("session-20261025023000.md");
    ASSERT_TRUE(t);
    // 02:30 at UTC+2 is 00:30 UTC, hence midnight plus 30 minutes. The second 02:30, at UTC+1,
    // would be 01:30 UTC.
    EXPECT_EQ(*t, sys_days{2026y / 10 / 25} + 30min);
}

TEST(TranscriptNames, FilePathFromOutside) {
    TranscriptConfig config{"/data/transcripts", 30};
    struct Case {
        const char* name;
        const char* want;
    };
    // Names with a path part get the first message even when they end in ".md". The extension is
    // matched by case, and a bare ".md" does not count as having one.
    const Case cases[] = {
        {"../x.md", "字幕文件名无效"},
        {"a/b.md", "字幕文件名无效"},
        {"/x.md", "字幕文件名无效"},
        {"..", "字幕文件名无效"},
        {"", "字幕文件名无效"},
        {"x.MD", "只允许操作 Markdown 字幕文件"},
        {"x.txt", "只允许操作 Markdown 字幕文件"},
        {".md", "只允许操作 Markdown 字幕文件"},
        {"notes.md", "/data/transcripts/notes.md"},
    };
    for (const auto& c : cases) {
        auto r = transcript_file_path(config, c.name);
        // Folds success and failure into one string, so the want column holds either the resulting
        // path or the error text.
        EXPECT_EQ(r ? r->string() : r.error(), c.want) << c.name;
    }
}

TEST(TranscriptStorage, InitCreatesPrivateDirectories) {
    TempDir tmp;
    const auto data = tmp.path() / "config" / "com.parlanto.desktop";
    const auto config = make_config(data);
    EXPECT_EQ(config.dir, data / "transcripts");
    EXPECT_EQ(config.default_retention_days, 30u);
    ASSERT_TRUE(init_storage_dir(config, data));
    for (const auto& d : {data, config.dir}) {
        struct stat st {};
        ASSERT_EQ(::stat(d.c_str(), &st), 0);
        // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0700.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    }
    // An existing directory is narrowed again.
    fs::permissions(config.dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // The mode was just widened to 0744, so this fails if a second call skips directories that
    // already exist.
    ASSERT_TRUE(init_storage_dir(config, data));
    EXPECT_EQ(fs::status(config.dir).permissions() & fs::perms::all, fs::perms::owner_all);

    // A bare relative name has an empty parent path.
    EXPECT_EQ(init_storage_dir(TranscriptConfig{"transcripts", 30}, data).error(), "无法确定父目录");
}

TEST(TranscriptStorage, RetentionPreference) {
    TempDir tmp;
    TranscriptConfig config{tmp.path() / "transcripts", 30};
    EXPECT_EQ(get_retention_days(config), 30u) << "no file yet: the default";
    EXPECT_EQ(set_retention_days(config, 45).error(), "不支持的记录留存天数");
    // The refused value must leave nothing on disk, or a later read would no longer give the
    // default.
    EXPECT_FALSE(fs::exists(config.dir / "preferences.json"));
    // The test itself never creates config.dir, so the setter has to cope with a missing
    // directory.
    ASSERT_TRUE(set_retention_days(config, 60));
    std::ifstream in(config.dir / "preferences.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "{\n  \"retention_days\": 60\n}");
    EXPECT_EQ(fs::status(config.dir / "preferences.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(get_retention_days(config), 60u);
    for (const auto& e : fs::directory_iterator(config.dir))
        EXPECT_EQ(e.path().filename(), "preferences.json") << "no temporary file is left";

    struct Case {
        const char* file;
        const char* want;
    };
    // A null want means that only the message's prefix is checked, leaving the detail after it
    // open.
    const Case bad[] = {
        {R"({"retention_days": 45})", "不支持的记录留存天数"},
        {R"({"days": 30})", "解析记录留存设置失败: missing field `retention_days`"},
        {R"({"retention_days": -1})", nullptr},
        {"not json", nullptr},
    };
    for (const auto& c : bad) {
        touch(config.dir / "preferences.json", c.file);
        auto r = get_retention_days(config);
        ASSERT_FALSE(r) << c.file;
        if (c.want) {
            EXPECT_EQ(r.error(), c.want);
        } else {
            EXPECT_TRUE(r.error().starts_with("解析记录留存设置失败: ")) << r.error();
        }
    }
    // The last loop entry left "not json" on disk, so the setter must succeed without a readable
    // old value.
    ASSERT_TRUE(set_retention_days(config, 0)) << "a corrupt file is replaced";
    EXPECT_EQ(get_retention_days(config), 0u);
}

TEST(TranscriptStorage, CleanupGoesByTheNameStampAlone) {
    ScopedTz tz("UTC");
    TempDir tmp;
    TranscriptConfig config{tmp.path() / "transcripts", 30};
    // A fixed moment is passed in, so the result doesn't depend on the real clock. With 30 days
    // the limit is 17 November, 12:00.
    const auto now = sys_days{2026y / 12 / 17} + 12h;
    EXPECT_EQ(cleanup_old_files(config, now), 0u) << "a missing directory removes nothing";
    fs::create_directories(config.dir);
    // One hour inside the limit: session-20261117130000.md stays. The next name, stamped 11:59:59,
    // is one second past it and goes.
    const auto kept = "session-" + stamp_of(now - days{30} + 1h) + ".md";
    const auto expired = "session-" + stamp_of(now - days{30} - 1s) + ".md";
    const auto expired_suffix = "session-" + stamp_of(now - days{400}) + "-3.md";
    // All these files are written now, so their modification times are fresh; only the stamp in
    // the name can make one expire.
    for (const auto& n : {kept, expired, expired_suffix, std::string("notes.md"), std::string("session-2001.md")})
        touch(config.dir / n);
    // Old enough to expire, but the extension excludes it, so it must not add to the count of 2
    // below.
    touch(config.dir / ("session-" + stamp_of(now - days{90}) + ".txt"));

    console::Capture cap;
    EXPECT_EQ(cleanup_old_files(config, now), 2u);
    EXPECT_TRUE(fs::exists(config.dir / kept));
    EXPECT_FALSE(fs::exists(config.dir / expired));
    EXPECT_FALSE(fs::exists(config.dir / expired_suffix));
    EXPECT_TRUE(fs::exists(config.dir / "notes.md"));
    EXPECT_TRUE(fs::exists(config.dir / "session-2001.md"));
    EXPECT_TRUE(cap.contains("[transcript] cleanup expired: " + (config.dir / expired).string()));
    EXPECT_TRUE(cap.contains("[transcript] cleanup done: 2 expired files removed"));

    // Retention 0 keeps everything; a corrupt preference stops the clean-up.
    touch(config.dir / expired);
    // The first run deleted the expired file, so it was put back; now it must survive because of
    // the 0.
    ASSERT_TRUE(set_retention_days(config, 0));
    EXPECT_EQ(cleanup_old_files(config, now), 0u);
    // Overwrites the stored 0. Falling back to the default of 30 here would delete the expired
    // file, so the error has to end the run first.
    touch(config.dir / "preferences.json", "{");
    EXPECT_TRUE(cleanup_old_files(config, now).error().starts_with("解析记录留存设置失败: "));
    EXPECT_TRUE(fs::exists(config.dir / expired));
}

}  // namespace
}  // namespace parlanto::transcript
