// Diagnostics bundles: archive layout and entry options, log selection and
// filtering, tails, names, export paths, and prepared upload bundles.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
// GCC 12 reports a std::function member of <regex>'s automaton as maybe
// uninitialised when the automaton is inlined here; a false positive in the
// library, silenced for this include only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diagnostics/bundle_zip.h"
#include "diagnostics/bundle.h"
#include "diagnostics/sanitize.h"
#include "diagnostics/temp_store.h"
#include "support/codec.h"
#include "support/files.h"
#include "support/temp_files.h"

namespace parlanto::diagnostics {
namespace {

using testing::read_zip;
using testing::TempStore;
namespace fs = std::filesystem;

// Creates missing parent folders and replaces old contents. Binary mode and the explicit size keep
// bytes such as CR LF as given, which the filtering checks rely on.
void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using test::read_text;

// Sets a file's modification time to `seconds` after a moment a day ago.
void set_age(const fs::path& p, int seconds) {
    // A larger `seconds` means a newer file, so 40 sorts ahead of 30. With the base a day back, a
    // file that keeps its natural time is newer than those aged here.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24) + std::chrono::seconds(seconds));
}

class BundleTest : public ::testing::Test {
protected:
    // Start-up records its own session event; each test starts from no event log.
    BundleTest() : state_(store_.start()) { fs::remove(store_.file("events.ndjson")); }
    fs::path logs() const { return store_.root() / "logs"; }
    // The default folder doesn't exist at first, so a plain export also shows that missing parents
    // are created.
    fs::path out(std::string name = "out/bundle.zip") const { return store_.root() / name; }

    // Must be declared before state_, whose initialiser calls start() on it; members are destroyed
    // in reverse, so the state is also released before its store.
    TempStore store_;
    DiagnosticsState state_;
};

// Four logs are aged so that the plain name is newest. Entries follow that order after the fixed
// ones. The file ending in .2 gets no entry because none of its lines pass the filter, and the one
// ending in .3 is left out although its line is tagged, as three newer logs come first.
TEST_F(BundleTest, ExportedBundleHoldsEntriesInOrderWithFixedOptions) {
    store_.write("events.ndjson", "{\"eventType\":\"a\"}\n{\"eventType\":\"b\"}\n");
    write_file(logs() / "Parlanto.log", "[t][app][INFO] [app] started pid=1\n[t][x][INFO] [other] dropped\n");
    write_file(logs() / "Parlanto.log.1", "[t][x][INFO] [latency] {\"a\":1}\r\n");
    write_file(logs() / "Parlanto.log.2", "[t][x][INFO] nothing tagged here\n");
    write_file(logs() / "Parlanto.log.3", "[t][x][INFO] [app] too old to be selected\n");
    set_age(logs() / "Parlanto.log", 40);
    set_age(logs() / "Parlanto.log.1", 30);
    set_age(logs() / "Parlanto.log.2", 20);
    set_age(logs() / "Parlanto.log.3", 10);

    ASSERT_TRUE(export_bundle(state_, out().string()));
    auto zip = read_zip(out());
    ASSERT_EQ(zip.error, "");
    EXPECT_EQ(zip.names(), (std::vector<std::string>{"manifest.json", "events.ndjson", "logs/README.txt",
                                                     "logs/Parlanto.log", "logs/Parlanto.log.1"}));
    EXPECT_EQ(zip.comment, "");
    for (auto& e : zip.entries) {
        SCOPED_TRACE(e.name);
        // Even entries of a few bytes are deflated; there is no switch to plain storing for small
        // data.
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
        EXPECT_EQ(e.mode, S_IFREG | 0600u);
        EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX);
        // A DOS date packs the years since 1980, the month and the day as year * 512 + month * 32
        // + day, so 0 + 32 + 1 gives 0x21. With a fixed stamp the entries say nothing about when
        // the logs were written.
        EXPECT_EQ(e.dos_date, 0x21);  // 1980-01-01
        EXPECT_EQ(e.dos_time, 0);     // 00:00:00
        EXPECT_FALSE(e.encrypted);
    }
    // The event log goes in byte for byte, while log files are filtered line by line and their CR
    // LF ends become LF.
    EXPECT_EQ(zip.find("events.ndjson")->data, store_.read("events.ndjson"));
    EXPECT_EQ(zip.find("logs/Parlanto.log")->data, "[t][app][INFO] [app] started pid=1\n");
    EXPECT_EQ(zip.find("logs/Parlanto.log.1")->data, "[t][x][INFO] [latency] {\"a\":1}\n");

    const std::string readme = zip.find("logs/README.txt")->data;
    // The size is pinned as a number as well, so an edit to kBundleReadme itself fails here, where
    // the comparison with the constant would still pass.
    EXPECT_EQ(readme.size(), 242u);
    EXPECT_EQ(readme, kBundleReadme);
    EXPECT_EQ(readme.back(), '\n');

    // The manifest: pretty-printed, keys ascending, no final line break.
    const std::string text = zip.find("manifest.json")->data;
    EXPECT_TRUE(text.starts_with("{\n  \"appVersion\": \"1.4.2\",\n  \"architecture\": \"")) << text;
    EXPECT_EQ(text.back(), '}');
    // ordered_json keeps the keys as they stand in the text. The plain json type would sort them
    // while parsing and hide a wrong order from the check below.
    auto m = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, v] : m.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "architecture", "createdAt", "installId", "os", "privacy",
                                              "product", "schemaVersion", "sessionId"}));
    EXPECT_EQ(m["installId"], state_->install_id);
    EXPECT_EQ(m["sessionId"], state_->session_id);
    EXPECT_EQ(m["os"], state_->os);
    EXPECT_EQ(m["product"], "Parlanto");
    EXPECT_EQ(m["schemaVersion"], 1);
    EXPECT_TRUE(
        std::regex_match(m["createdAt"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    EXPECT_EQ(m["privacy"]["excludes"],
              nlohmann::ordered_json({"raw audio", "transcripts and translations", "meeting recaps and context packs",
                                      "credentials, cookies, and account data"}));
    // These two flags mark a bundle that the user exports to disk; one prepared for upload has
    // both of them the other way round.
    EXPECT_EQ(m["privacy"]["localOnly"], true);
    EXPECT_EQ(m["privacy"]["uploadAuthorized"], false);
}

// Reads the archive with the system's zipinfo and unzip, so the format is checked by programs that
// share no code with the bundle writer.
TEST_F(BundleTest, ZipinfoShowsPrivateEntriesInOrder) {
    write_file(logs() / "Parlanto.log", "[app] one\n");
    ASSERT_TRUE(export_bundle(state_, out().string()));
    // Error output is merged into the listing, so if the tool is missing or refuses the archive,
    // its message appears in the failed row count below.
    std::string listing = testing::run_command("zipinfo -l '" + out().string() + "' 2>&1");
    std::vector<std::string> rows;
    std::stringstream ss(listing);
    // Rows for regular files begin with '-' from the mode column; the archive header and the
    // totals line don't, so they are skipped.
    for (std::string line; std::getline(ss, line);)
        if (line.starts_with("-")) rows.push_back(line);
    // There is no events entry, as the fixture removed the event log and this test writes none.
    ASSERT_EQ(rows.size(), 3u) << listing;
    const char* names[] = {"manifest.json", "logs/README.txt", "logs/Parlanto.log"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_TRUE(rows[i].starts_with("-rw-------")) << rows[i];
        EXPECT_TRUE(rows[i].ends_with(names[i])) << rows[i];
        // This is zipinfo's short form for deflate at the normal level.
        EXPECT_NE(rows[i].find(" defN "), std::string::npos) << rows[i];
        EXPECT_NE(rows[i].find("80-Jan-01 00:00"), std::string::npos) << rows[i];
    }
    EXPECT_EQ(testing::run_command("unzip -p '" + out().string() + "' logs/README.txt"), kBundleReadme);
}

TEST_F(BundleTest, MinimalBundles) {
    // No log directory, no event log.
    ASSERT_TRUE(export_bundle(state_, out("a.zip").string()));
    EXPECT_EQ(read_zip(out("a.zip")).names(), (std::vector<std::string>{"manifest.json", "logs/README.txt"}));

    // An empty event log still gives an empty entry; an empty log directory adds nothing.
    store_.write("events.ndjson", "");
    fs::create_directories(logs());
    ASSERT_TRUE(export_bundle(state_, out("b.zip").string()));
    auto zip = read_zip(out("b.zip"));
    EXPECT_EQ(zip.names(), (std::vector<std::string>{"manifest.json", "events.ndjson", "logs/README.txt"}));
    EXPECT_EQ(zip.find("events.ndjson")->data, "");
}

// Covers the choice of files, not their reading. A link to a file is listed here, but a bundle
// then refuses to read it, as UnreadableLogFailsTheBundleWithoutLeavingAFile shows.
TEST_F(BundleTest, LogSelectionSkipsNonFilesAndFollowsLinksWithTheirOwnTime) {
    write_file(logs() / "old.log", "[app] old\n");
    write_file(logs() / "target-outside.log", "[app] via link\n");
    // Moved out of the log folder, so the file can be found through linked.log alone.
    fs::rename(logs() / "target-outside.log", store_.root() / "outside.log");
    fs::create_directory_symlink(store_.root(), logs() / "dir-link");
    fs::create_directories(logs() / "subdir");
    fs::create_symlink(store_.root() / "outside.log", logs() / "linked.log");
    fs::create_symlink(store_.root() / "missing.log", logs() / "dangling.log");
    set_age(logs() / "old.log", 10);
    // If the target's time were used, linked.log would count as 1 and sort behind old.log at 10.
    // Its place in front proves that the link's own time decides.
    set_age(store_.root() / "outside.log", 1);  // the target is older; the link itself is new

    auto files = recent_log_files(logs());
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].filename(), "linked.log");
    EXPECT_EQ((*files)[1].filename(), "old.log");

    // A missing folder is an empty result and not an error; a bundle can therefore be made before
    // any log exists.
    auto none = recent_log_files(store_.root() / "no-such-dir");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// A line needs a known tag, matched with its case, anywhere in the line. A blocked word in any
// case then drops it despite the tag: "[app] Cookie jar" goes, though [app] alone would keep it.
TEST(BundleLogFilter, KeepsTaggedLinesAndDropsUserContent) {
    struct Case {
        std::string line;
        bool kept;
    };
    // Some rows mark the exact edge of a rule: "translation=" is blocked, but with a space before
    // the equals sign it no longer matches and the line stays.
    const Case cases[] = {
        {"[app] remote config v4 loaded", true},
        {"x [latency] {\"stage\":1}", true},
        {"[remote_config] fetched", true},
        {"[audio-route] switched", true},
        {"[process-tap:private] started", true},
        {"[capture:process-tap] frames=3", true},
        {"[virtual-mic:start] ok", true},
        {"[renderer:ipc] connected", true},
        {"[client-diagnostics] note", true},
        {"[App] wrong case", false},
        {"[APP] wrong case but [app] too", true},
        {"[realtime:Listen] untagged component", false},
        {"[app] prompt=translate this", false},
        {"[renderer:ipc] sent AUTHORIZATION header", false},
        {"[app] Transcript saved", false},
        {"[app] translation=hola", false},
        {"[app] source_text / target_text", false},
        {"[app] context_pack loaded", false},
        {"[app] Api_Key missing", false},
        {"[app] Cookie jar", false},
        {"[app] EMAIL someone", false},
        {"[app] TRANSLATION = spaced is kept", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(filter_log_line(c.line).has_value(), c.kept) << c.line;

    // Kept lines pass through the sanitiser: credentials redacted, length capped.
    auto bearer = filter_log_line("[app] header Bearer abc.def.ghi sent");
    ASSERT_TRUE(bearer);
    EXPECT_EQ(bearer->find("abc.def.ghi"), std::string::npos) << *bearer;
    auto capped = filter_log_line("[app] " + std::string(2000, 'x'));
    ASSERT_TRUE(capped);
    // size() counts bytes, and the sanitiser may go up to three bytes past its character limit
    // when it shortens a line.
    EXPECT_LE(capped->size(), kSanitizedMaxChars + 3);
}

TEST(BundleLogFilter, SplitsLinesAndDecodesLossily) {
    EXPECT_EQ(filter_log_text(""), "");
    EXPECT_EQ(filter_log_text("[app] a\r\n[app] b\n"), "[app] a\n[app] b\n");
    // Each kept line is written with its own LF, so the output ends in a line break even if the
    // input doesn't.
    EXPECT_EQ(filter_log_text("[app] last line without break"), "[app] last line without break\n");
    // The byte 0xFF can't occur in UTF-8, so it becomes U+FFFD, the three bytes EF BF BD, and the
    // rest of the line survives.
    EXPECT_EQ(filter_log_text("[app] bad \xff byte\n"), "[app] bad \xEF\xBF\xBD byte\n");
    // Dropped and blank lines leave no gap behind.
    EXPECT_EQ(filter_log_text("\n\n[other]\n[app] x\n"), "[app] x\n");
}

TEST(BundleTail, CapsAtTheTailAndStartsAtALine) {
    TempStore store;
    fs::create_directories(store.root());
    auto file = store.root() / "tail.log";

    // Exactly at the limit, with an early line feed at index 10. Since the whole file fits, its
    // first line must stay; trimming to a line start here would lose 11 bytes.
    std::string exact(kBundleTailBytes, 'a');
    exact[10] = '\n';
    write_file(file, exact);
    EXPECT_EQ(read_tail(file).value(), exact);

    // One byte more: the cut first line is dropped, up to its line feed.
    std::string over = "X" + exact;
    write_file(file, over);
    // The tail is now `exact` without the leading X. Its first line may have been cut, so reading
    // resumes after the feed at index 10, which is index 11.
    EXPECT_EQ(read_tail(file).value(), exact.substr(11));

    // No line feed in the tail: all of it is kept.
    std::string flat(kBundleTailBytes + 100, 'b');
    write_file(file, flat);
    EXPECT_EQ(read_tail(file).value(), std::string(kBundleTailBytes, 'b'));

    // The error is the system's own text for the failed open, without a path.
    EXPECT_EQ(read_tail(store.root() / "missing").error(), "No such file or directory");
}

// Each disallowed character becomes one underscore, counted in characters and not bytes: the two
// Chinese characters take six bytes but give "__". A name that isn't valid UTF-8 is replaced as a
// whole.
TEST(BundleNames, SanitizesPerCharacter) {
    const std::pair<std::string, std::string> cases[] = {
        {"Parlanto.log", "Parlanto.log"},
        {"a-b_c.1.log", "a-b_c.1.log"},
        {"my log (1).txt", "my_log__1_.txt"},
        {"日志.log", "__.log"},
        {"é", "_"},
        {"a\xff.log", "parlanto.log"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_file_name(in), want) << in;
}

// Both "a b.log" and "a(b.log" become a_b.log. The newer one is added first and keeps the name,
// and the next gets -2 before its extension. A log called README.txt gives way in the same manner,
// because the bundle's own readme is already in.
TEST_F(BundleTest, CollidingLogNamesEachKeepTheirOwnEntry) {
    write_file(logs() / "a b.log", "[app] space\n");
    write_file(logs() / "a(b.log", "[app] paren\n");
    write_file(logs() / "README.txt", "[app] readme-named log\n");
    set_age(logs() / "a b.log", 30);
    set_age(logs() / "a(b.log", 20);
    set_age(logs() / "README.txt", 10);

    ASSERT_TRUE(export_bundle(state_, out().string()));
    auto zip = read_zip(out());
    EXPECT_EQ(zip.names(), (std::vector<std::string>{"manifest.json", "logs/README.txt", "logs/a_b.log",
                                                     "logs/a_b-2.log", "logs/README-2.txt"}));
    EXPECT_EQ(zip.find("logs/a_b.log")->data, "[app] space\n");
    EXPECT_EQ(zip.find("logs/a_b-2.log")->data, "[app] paren\n");
    EXPECT_EQ(zip.find("logs/README.txt")->data, kBundleReadme);
}

TEST_F(BundleTest, ExportPathRules) {
    const std::string refused = "diagnostic bundle must be exported to a .zip file";
    EXPECT_EQ(export_bundle(state_, "relative/bundle.zip").error(), refused);
    EXPECT_EQ(export_bundle(state_, out("bundle.txt").string()).error(), refused);
    EXPECT_EQ(export_bundle(state_, out("bundle").string()).error(), refused);
    // A file name that is just ".zip" counts as a name without an extension in std::filesystem.
    EXPECT_EQ(export_bundle(state_, out(".zip").string()).error(), refused);
    EXPECT_EQ(export_bundle(state_, out("bad\xff.zip").string()).error(), refused);
    // The length is explicit because a plain literal would end at the NUL. The full string does
    // end in .zip, so a check of the extension alone would accept it, while system calls would
    // stop at the NUL and use the path before it.
    EXPECT_EQ(export_bundle(state_, out("nul").string() + std::string("\0x.zip", 6)).error(), refused);
    // All the refusals above come before any folder is created.
    EXPECT_FALSE(fs::exists(store_.root() / "out"));

    // Capital extension; missing parents are created; an existing file is replaced.
    auto target = out("deep/er/Bundle.ZIP");
    ASSERT_TRUE(export_bundle(state_, target.string()));
    write_file(target, "old contents");
    ASSERT_TRUE(export_bundle(state_, target.string()));
    EXPECT_EQ(read_zip(target).error, "");
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

    // Each refusal is a row of the person-facing catalogue, its system
    // reason a detail of its own with its errno's name.
    EXPECT_EQ(export_bundle(state_, out("bundle.txt").string()).error().code(), "DIAGNOSTIC_BUNDLE_NOT_ZIP");
    // A directory in the way.
    fs::create_directories(out("dir.zip"));
    const Error in_the_way = export_bundle(state_, out("dir.zip").string()).error();
    EXPECT_EQ(in_the_way, "create diagnostic bundle: Is a directory");
    EXPECT_EQ(in_the_way.code(), "DIAGNOSTIC_BUNDLE_CREATE_FAILED");
    EXPECT_EQ(in_the_way.details(), (std::vector<ErrorDetail>{{"Is a directory", "EISDIR"}}));
    // A parent that is a file.
    write_file(out("file"), "x");
    const Error no_folder = export_bundle(state_, out("file/b.zip").string()).error();
    EXPECT_TRUE(no_folder.starts_with("create diagnostic bundle directory: ")) << no_folder;
    EXPECT_EQ(no_folder.code(), "DIAGNOSTIC_BUNDLE_FOLDER_FAILED");
    ASSERT_EQ(no_folder.details().size(), 1u);
    // The errno isn't pinned; it is enough that the detail names one.
    EXPECT_NE(no_folder.details()[0].errno_name, "") << no_folder;
    // Calls write_bundle directly, because export_bundle would refuse this relative path earlier
    // with a different error.
    const Error no_parent = write_bundle(state_, "bundle.zip", true, false).error();
    EXPECT_EQ(no_parent, "diagnostic bundle path has no parent directory");
    EXPECT_EQ(no_parent.code(), "DIAGNOSTIC_BUNDLE_NO_PARENT");
}

TEST_F(BundleTest, UnreadableLogFailsTheBundleWithoutLeavingAFile) {
    // A link in the log folder (here to a file whose reads would fail,
    // address 0 of our own memory) is not followed.
    fs::create_directories(logs());
    fs::create_symlink("/proc/self/mem", logs() / "mem.log");
    auto s = export_bundle(state_, out().string());
    // The message names the log at fault, not the bundle being written.
    EXPECT_EQ(s.error(), (logs() / "mem.log").string() + " is not a regular file (a symbolic link)");
    EXPECT_FALSE(fs::exists(out()));
    // The output folder was made before the log failed, so it exists, but it must hold no partial
    // or temporary file.
    EXPECT_TRUE(fs::is_empty(out().parent_path()));
}

// Follows a bundle from preparation to deletion. Preparing writes the archive to pending-uploads
// and registers its id in the state; lookup and deletion then go by that id, not by what lies in
// the folder.
TEST_F(BundleTest, PrepareRegistersAndDeleteRemoves) {
    store_.write("events.ndjson", "{\"eventType\":\"a\"}\n");
    auto bundle = prepare_upload_bundle(state_);
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_TRUE(std::regex_match(bundle->bundleId, std::regex("bundle_[0-9a-f]{32}")));
    auto path = store_.dir() / "pending-uploads" / (bundle->bundleId + ".zip");
    // Read back from disk, so the reported hash and size are checked against the stored file
    // itself.
    std::string bytes = read_text(path);
    EXPECT_EQ(bundle->bundleSha256, support::sha256_hex(bytes));
    EXPECT_EQ(bundle->bundleSizeBytes, bytes.size());
    EXPECT_EQ(bundle->occurrenceId, state_->session_id);
    EXPECT_EQ(bundle->appVersion, "1.4.2");
    EXPECT_EQ(bundle->os, state_->os);
    EXPECT_EQ(bundle->architecture, state_->architecture);
    // Comparing the dumped text fixes the key order as well as the values. In the format string {{
    // and }} stand for literal braces.
    EXPECT_EQ(bundle->to_json().dump(),
              fmt::format(R"({{"bundleId":"{}","bundleSha256":"{}","bundleSizeBytes":{},"occurrenceId":"{}",)"
                          R"("appVersion":"1.4.2","os":"{}","architecture":"{}"}})",
                          bundle->bundleId, bundle->bundleSha256, bytes.size(), state_->session_id, state_->os,
                          state_->architecture));
    EXPECT_EQ(upload_bundle_path(state_, bundle->bundleId), path);

    auto m = nlohmann::json::parse(read_zip(path).find("manifest.json")->data);
    EXPECT_EQ(m["privacy"]["localOnly"], false);
    EXPECT_EQ(m["privacy"]["uploadAuthorized"], true);

    auto second = prepare_upload_bundle(state_);
    ASSERT_TRUE(second);
    EXPECT_NE(second->bundleId, bundle->bundleId);

    ASSERT_TRUE(delete_upload_bundle(state_, bundle->bundleId));
    EXPECT_FALSE(fs::exists(path));
    // Deleting also drops the registration, so a second attempt fails. An id that was never
    // registered, though well formed, gets the same message.
    EXPECT_EQ(delete_upload_bundle(state_, bundle->bundleId).error(), "diagnostic upload bundle was not found");
    EXPECT_EQ(delete_upload_bundle(state_, "bundle_00000000000000000000000000000000").error(),
              "diagnostic upload bundle was not found");

    // A file already gone counts as removed.
    fs::remove(store_.dir() / "pending-uploads" / (second->bundleId + ".zip"));
    EXPECT_TRUE(delete_upload_bundle(state_, second->bundleId));
    // Although there was no file to remove, the successful delete still cleared the registration,
    // so the id no longer resolves.
    EXPECT_FALSE(upload_bundle_path(state_, second->bundleId));
}

TEST(BundleEarlierRun, BundlesOfAnEarlierRunCannotBeDeleted) {
    TempStore store;
    std::string id;
    {
        // The inner block ends the first run's state before the second start, and the id is
        // carried out of it as a plain string.
        auto first = store.start();
        auto b = prepare_upload_bundle(first);
        ASSERT_TRUE(b);
        id = b->bundleId;
    }
    auto second = store.start();
    EXPECT_EQ(delete_upload_bundle(second, id).error(), "diagnostic upload bundle was not found");
    // The registration belongs to the run that made it, so the new run refuses the id. Neither its
    // start nor the refused delete touches the old file.
    EXPECT_TRUE(fs::exists(store.dir() / "pending-uploads" / (id + ".zip")));
}

}  // namespace
}  // namespace parlanto::diagnostics
