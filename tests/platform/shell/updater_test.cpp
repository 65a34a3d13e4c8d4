// The self-updater end to end: a release document and a ZIP package served
// over TLS by the stand-in, signed with the minisign tool and a test key,
// installed into a temporary prefix. Every refused package leaves the prefix
// exactly as it was and no staging directory behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "infra/update_fetch.h"
#include "platform/shell/updater.h"
#include "standin.h"
#include "standin_update.h"
#include "support/codec.h"
#include "support/temp_files.h"

namespace fs = std::filesystem;
namespace up = parlanto::platform::shell::updater;
using parlanto::standin::Reply;

namespace {

using parlanto::test::read_text;

// Creates the parent directories first, so a caller can name a path in a tree that does not exist
// yet. The stream is a temporary: it closes at the end of the statement, and the bytes are on disk
// before the next call reads them.
void spit(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Zero means that the command ran and succeeded. Input comes from /dev/null, so a tool that
// prompts gets end of file instead of hanging the test.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()); }

// Every file under `root` with its bytes and mode.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        // lstat describes a symbolic link itself, not its target, so a file swapped for a link
        // changes the snapshot.
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        auto rel = fs::relative(e.path(), root).string();
        // The mode includes the file type: an executable of mode 0100755 is recorded as "33261:"
        // and its bytes. Anything but a regular file has no bytes after the colon, so a directory
        // still counts by its name and mode.
        out[rel] = std::to_string(st.st_mode) + ":" + (e.is_regular_file() ? read_text(e.path()) : "");
    }
    return out;
}

// An aggregate, so the tables below can write {"name", "bytes"} and get a plain file of mode 0644.
// Only entries that need another type or permission give the third value.
struct Entry {
    std::string name;
    std::string bytes;
    unsigned mode = 0100644;  // with the file type
};

// The ASSERTs return from this helper alone; the caller goes on after a failure.
void make_zip(const fs::path& file, const std::vector<Entry>& entries) {
    int e = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &e);
    ASSERT_NE(z, nullptr);
    for (const auto& en : entries) {
        // The final 0 leaves the buffer with the caller, and libzip reads it only in zip_close.
        // `entries` must therefore stay alive and unchanged until then.
        auto* src = zip_source_buffer(z, en.bytes.data(), en.bytes.size(), 0);
        auto idx = zip_file_add(z, en.name.c_str(), src, ZIP_FL_ENC_RAW);
        ASSERT_GE(idx, 0) << en.name;
        // Unix archives keep the mode in the upper 16 bits of the external attributes: 0100644 is
        // 0x81A4 and is stored as 0x81A40000. This is how a link entry (0120777) is made without a
        // link on disk.
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(en.mode) << 16);
    }
    ASSERT_EQ(zip_close(z), 0);
}

// A complete, installable package: two files that replace those SetUp puts in the prefix and one
// that is new there. It leaves out kept.txt, which an install must not touch.
const std::vector<Entry> kTree = {
    {"bin/parlanto", "#!/bin/sh\necho new\n", 0100755},
    {"lib/parlanto/parlanto-webkit.so", "new module", 0100644},
    {"lib/parlanto/new-data.bin", std::string(300'000, 'x'), 0100644},
};

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns before root_ is set, and TearDown runs all the same; hence its check
        // for an empty root_.
        if (run("command -v minisign") != 0) GTEST_SKIP() << "minisign is not installed";
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/parlanto-updater-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        keys_ = root_ / "keys";
        fs::create_directories(keys_);
        // The settings accept only "test"; "other" signs the package that must be refused for its
        // key. -W makes keys without a password, so signing needs no input.
        for (auto name : {"test", "other"})
            ASSERT_EQ(
                run("minisign -G -W -p " + (keys_ / name).string() + ".pub -s " + (keys_ / name).string() + ".key"), 0);
        prefix_ = root_ / "prefix";
        spit(prefix_ / "bin/parlanto", "#!/bin/sh\necho old\n");
        fs::permissions(prefix_ / "bin/parlanto", fs::perms(0755));
        spit(prefix_ / "lib/parlanto/parlanto-webkit.so", "old module");
        spit(prefix_ / "lib/parlanto/kept.txt", "kept");
        // Taken after the permissions are set, because the mode is part of what is compared.
        before_ = snapshot(prefix_);

        parlanto::standin::Options options;
        options.tls = true;
        auto s = parlanto::standin::ServiceStandin::start(options);
        ASSERT_TRUE(s) << s.error();
        standin_ = std::move(*s);
        ::setenv("SSL_CERT_FILE", standin_->ca_file().c_str(), 1);

        settings_.endpoints = {standin_->base_url() + "/channels/stable/latest.json"};
        // The whole text of the .pub file is encoded, its comment line included, not just the key
        // line.
        settings_.pubkey = parlanto::support::base64_encode(read_text(keys_ / "test.pub"));
        // Offers are measured against this version: 1.0.2 is an update, while 1.0.1 and 1.0.1-rc.1
        // are not.
        settings_.current_version = "1.0.1";
        settings_.prefix = prefix_;
        // Adapts the updater's request to the real fetcher. The fields are passed by position, so
        // their order here must follow that of the fetcher's request type.
        settings_.fetch = [](const up::FetchRequest& r) {
            return parlanto::infra::update_fetch({r.url, r.timeout, r.max_bytes, r.on_length, r.on_chunk});
        };
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        standin_.reset();
        if (!root_.empty()) fs::remove_all(root_);
    }

    // Packs `entries`, signs the package and publishes it with a release
    // document offering `version`. Returns the package bytes.
    std::string publish(const std::string& version, const std::vector<Entry>& entries,
                        const std::string& trusted_comment, const std::string& key = "test", bool legacy = false) {
        const auto pkg = root_ / "out" / "parlanto.zip";
        fs::create_directories(pkg.parent_path());
        // Without this, a failed packing or signing could publish the package or signature of the
        // round before.
        fs::remove(pkg);
        fs::remove(pkg.string() + ".minisig");
        make_zip(pkg, entries);
        // The trusted comment is covered by the signature and carries the version token that
        // download compares with the offer. It is placed in single quotes for the shell, so it
        // must not contain one.
        EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (keys_ / key).string() + ".key -m " +
                      pkg.string() + " -t '" + trusted_comment + "'"),
                  0);
        parlanto::standin::UpdateRelease release;
        release.version = version;
        release.notes = "<b>Fixes</b>";
        release.package = read_text(pkg);
        release.signature = read_text(pkg.string() + ".minisig");
        release.piece_delay = std::chrono::milliseconds(5);
        parlanto::standin::install_update_channel(*standin_, release);
        // Kept so that a test can replace the reply for this package after publishing it.
        package_path_ = "/packages/parlanto-" + version + ".zip";
        return release.package;
    }

    // Looks only at the direct children of root_, which is enough because staging directories are
    // made beside the prefix. rfind with position 0 is a test for "starts with".
    bool staging_left() const {
        for (auto& e : fs::directory_iterator(root_))
            if (e.path().filename().string().rfind(".parlanto-update-", 0) == 0) return true;
        return false;
    }

    fs::path root_, keys_, prefix_;
    std::string package_path_;
    // The prefix as SetUp left it, the reference for every "nothing changed" check.
    std::map<std::string, std::string> before_;
    std::unique_ptr<parlanto::standin::ServiceStandin> standin_;
    up::Settings settings_;
};

TEST_F(UpdaterTest, SignedPackageInstallsIntoThePrefixExecutableLast) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "Ed (legacy)" : "ED (prehashed)");
        auto bytes = publish("1.0.2", kTree, "timestamp:1765000000 file:parlanto.zip version:1.0.2", "test", legacy);
        auto found = up::check(settings_, std::chrono::seconds(15));
        ASSERT_TRUE(found) << found.error();
        // The result has two levels: the outer one fails with an error text, the inner one is
        // empty when there is no update to offer.
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ((*found)->version, "1.0.2");
        EXPECT_EQ((*found)->notes, "<b>Fixes</b>");

        if (legacy) {
            // The channel sends its first download without a length, later ones with it.
            auto first = up::download(settings_, **found, std::chrono::seconds(120), {});
            ASSERT_TRUE(first) << first.error();
            // This download is never installed, so its staging directory is removed by hand;
            // otherwise staging_left would find it at the end of the round.
            fs::remove_all(first->dir);
        }
        // The outer optional tells whether the callback ran at all, the inner one whether it was
        // given a length. A plain optional could not tell "never started" from "started, length
        // unknown".
        std::optional<std::optional<std::uint64_t>> started;
        std::size_t received = 0;
        up::Progress progress;
        progress.started = [&](std::optional<std::uint64_t> n) { started = n; };
        progress.chunk = [&](std::size_t n) { received += n; };
        auto staged = up::download(settings_, **found, std::chrono::seconds(120), progress);
        ASSERT_TRUE(staged) << staged.error();
        ASSERT_TRUE(started.has_value());
        // The first round measures the channel's first download, which has no length. The legacy
        // round has already used that one up above, so it sees the full package size.
        EXPECT_EQ(*started, legacy ? std::optional<std::uint64_t>(bytes.size()) : std::nullopt);
        EXPECT_EQ(received, bytes.size());
        struct stat st {};
        ASSERT_EQ(::stat(staged->dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Staged beside the prefix, not inside it, so the installed tree stays untouched until
        // install.
        EXPECT_EQ(staged->dir.parent_path(), root_);

        auto installed = up::install(settings_, **found, *staged);
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(read_text(prefix_ / "bin/parlanto"), "#!/bin/sh\necho new\n");
        EXPECT_EQ(read_text(prefix_ / "lib/parlanto/parlanto-webkit.so"), "new module");
        EXPECT_EQ(fs::file_size(prefix_ / "lib/parlanto/new-data.bin"), 300'000u);
        EXPECT_EQ(read_text(prefix_ / "lib/parlanto/kept.txt"), "kept");
        ASSERT_EQ(::stat((prefix_ / "bin/parlanto").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_FALSE(staging_left());

        // Reset the prefix for the next round.
        fs::remove_all(prefix_);
        // If the new contents stayed in place, the checks of the legacy round would pass without
        // its install doing anything.
        spit(prefix_ / "bin/parlanto", "#!/bin/sh\necho old\n");
        fs::permissions(prefix_ / "bin/parlanto", fs::perms(0755));
        spit(prefix_ / "lib/parlanto/parlanto-webkit.so", "old module");
        spit(prefix_ / "lib/parlanto/kept.txt", "kept");
    }
}

TEST_F(UpdaterTest, RefusedPackagesChangeNothing) {
    // The members are filled by position in the table below, so a new one must be added to every
    // row in the same place.
    struct Case {
        const char* what;
        std::string offered;
        std::vector<Entry> entries;
        std::string comment;
        std::string key;
        bool flip = false;
        const char* stage;  // where it fails: "download" or "install"
        std::string error;  // part of the error text
    };
    // Puts the bad entry ahead of an otherwise complete package, so that entry is the only reason
    // to refuse it.
    auto with = [](std::vector<Entry> extra) {
        auto t = kTree;
        t.insert(t.begin(), extra.begin(), extra.end());
        return t;
    };
    // The first four cases fail on the signature or its version, before anything is unpacked. The
    // others are correctly signed, so only the archive's contents can stop them.
    // "lib/../../escaped.txt" enters lib, leaves it and climbs one level more, which ends outside
    // the tree although it starts inside.
    const std::vector<Case> cases = {
        {"flipped byte", "1.0.2", kTree, "version:1.0.2", "test", true, "download", "does not match its signature"},
        {"other key", "1.0.2", kTree, "version:1.0.2", "other", false, "download", "signed with another key"},
        {"no version", "1.0.2", kTree, "timestamp:1765000000 file:parlanto.zip", "test", false, "download",
         std::string(up::kNoSignedVersion)},
        {"version mismatch", "1.0.2", kTree, "version:1.0.3", "test", false, "download",
         "signature is for version 1.0.3, not 1.0.2"},
        {"parent entry", "1.0.2", with({{"../escaped.txt", "x"}}), "version:1.0.2", "test", false, "install",
         "outside its tree"},
        {"nested parent entry", "1.0.2", with({{"lib/../../escaped.txt", "x"}}), "version:1.0.2", "test", false,
         "install", "outside its tree"},
        {"absolute entry", "1.0.2", with({{"/tmp/escaped.txt", "x"}}), "version:1.0.2", "test", false, "install",
         "absolute entry"},
        {"link entry", "1.0.2", with({{"lib/parlanto/link", "/etc/passwd", 0120777}}), "version:1.0.2", "test", false,
         "install", "link or special entry"},
        {"no executable",
         "1.0.2",
         {{"lib/parlanto/a.so", "x"}},
         "version:1.0.2",
         "test",
         false,
         "install",
         "holds no bin/parlanto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publish(c.offered, c.entries, c.comment, c.key);
        if (c.flip) {
            // The served package differs from the signed one by one byte.
            auto bytes = read_text(root_ / "out" / "parlanto.zip");
            // Flips one bit and keeps the size, so a length check alone would not notice. This
            // must follow publish, which signs the intact file and sets package_path_.
            bytes[bytes.size() / 2] ^= 0x01;
            standin_->on("GET", package_path_, Reply::text(200, bytes, "application/zip"));
        }
        auto found = up::check(settings_, std::chrono::seconds(15));
        // Even a bad package is offered: check succeeds in every case, and the refusal comes from
        // download or install.
        ASSERT_TRUE(found && found->has_value());
        auto staged = up::download(settings_, **found, std::chrono::seconds(120), {});
        if (std::string(c.stage) == "download") {
            ASSERT_FALSE(staged);
            EXPECT_NE(staged.error().find(c.error), std::string::npos) << staged.error();
            // Here the whole text has to equal the constant, not just contain it.
            if (c.error == up::kNoSignedVersion) {
                EXPECT_EQ(staged.error(), up::kNoSignedVersion);
            }
        } else {
            ASSERT_TRUE(staged) << staged.error();
            auto installed = up::install(settings_, **found, *staged);
            ASSERT_FALSE(installed);
            EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
        }
        // The prefix is not reset between cases, so a change made by one would also show in those
        // after it.
        EXPECT_EQ(snapshot(prefix_), before_);
        EXPECT_FALSE(staging_left());
        // Where "../escaped.txt" lands when it is resolved from a directory directly under root_,
        // such as the prefix.
        EXPECT_FALSE(fs::exists(root_ / "escaped.txt"));
    }
}

TEST_F(UpdaterTest, CheckOffersOnlyNewerReleasesAndRefusesBadChannels) {
    // Not above the running version: no update.
    for (auto v : {"1.0.1", "1.0.0", "1.0.1-rc.1", "0.9.9"}) {
        SCOPED_TRACE(v);
        publish(v, kTree, std::string("version:") + v);
        auto found = up::check(settings_, std::chrono::seconds(15));
        ASSERT_TRUE(found) << found.error();
        // Success with an empty inner value: having nothing newer is not an error.
        EXPECT_FALSE(found->has_value());
    }
    // A lower signed release handed to download anyway is refused before any fetch.
    publish("1.0.0", kTree, "version:1.0.0");
    // Builds the release directly, since check would never hand out a lower version.
    auto lower = up::parse_release(
        nlohmann::json({{"version", "1.0.0"},
                        {"platforms",
                         {{"linux-x86_64",
                           {{"url", standin_->base_url() + "/packages/parlanto-1.0.0.zip"}, {"signature", "AA=="}}}}}})
            .dump(),
        "linux-x86_64");
    ASSERT_TRUE(lower);
    // Forgets the requests made so far, so the empty list below speaks for this download alone.
    standin_->clear_requests();
    EXPECT_FALSE(up::download(settings_, *lower, std::chrono::seconds(5), {}));
    EXPECT_TRUE(standin_->requests().empty());

    // A redirect is not followed; an oversized document is refused.
    Reply redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", standin_->base_url() + "/elsewhere.json"}};
    standin_->on("GET", "/channels/stable/latest.json", redirect);
    auto r = up::check(settings_, std::chrono::seconds(15));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("HTTP 302"), std::string::npos) << r.error();
    // 71,680 spaces and "{}" make 71,682 bytes. Leading blanks are legal JSON, so it is the size
    // that has to be named in the error.
    standin_->on("GET", "/channels/stable/latest.json", Reply::text(200, std::string(70 * 1024, ' ') + "{}"));
    r = up::check(settings_, std::chrono::seconds(15));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("too large"), std::string::npos) << r.error();
    // A plain-HTTP endpoint is never asked.
    auto plain = settings_;
    // Changed in a copy, so settings_ keeps its TLS endpoint.
    plain.endpoints = {"http://127.0.0.1:1/latest.json"};
    EXPECT_FALSE(up::check(plain, std::chrono::seconds(2)));
    EXPECT_EQ(staging_left(), false);
    EXPECT_EQ(snapshot(prefix_), before_);
}

TEST(UpdaterVersions, PrecedenceAndSignedVersionToken) {
    struct Row {
        const char* a;
        const char* b;
        int order;
    };
    // Numbers compare as numbers (10 above 9, beta.2 below beta.10), a pre-release ranks below its
    // release, a word such as "alpha" ranks above a numeric identifier, and build metadata does
    // not count.
    for (auto [a, b, order] : std::vector<Row>{{"1.0.2", "1.0.1", 1},
                                               {"1.0.1", "1.0.1", 0},
                                               {"1.0.10", "1.0.9", 1},
                                               {"1.0.2-beta.1", "1.0.2", -1},
                                               {"1.0.2-beta.2", "1.0.2-beta.10", -1},
                                               {"1.0.2-alpha", "1.0.2-1", 1},
                                               {"1.0.2+build.5", "1.0.2", 0},
                                               {"2.0.0", "1.99.99", 1}}) {
        SCOPED_TRACE(std::string(a) + " vs " + b);
        auto c = up::compare_versions(a, b);
        ASSERT_TRUE(c);
        EXPECT_EQ(*c, order);
    }
    // Each breaks one rule: a part missing, a part that is no number, a leading zero, an empty
    // pre-release, no text at all, a "v" prefix, an empty identifier between dots.
    for (auto bad : {"1.0", "1.0.x", "01.0.0", "1.0.0-", "", "v1.0.0", "1.0.0-a..b"})
        EXPECT_FALSE(up::compare_versions(bad, "1.0.0")) << bad;

    // The token may stand anywhere and ends at a space or tab. A blank right after the colon
    // leaves no version, and "myversion:" does not count because the token must begin with
    // "version:".
    EXPECT_EQ(up::signed_version("timestamp:1 file:x.zip version:1.0.2"), "1.0.2");
    EXPECT_EQ(up::signed_version("version:1.0.2\tfile:x"), "1.0.2");
    EXPECT_FALSE(up::signed_version("timestamp:1 file:x.zip"));
    EXPECT_FALSE(up::signed_version("version: 1.0.2"));
    EXPECT_FALSE(up::signed_version("myversion:1.0.2"));
}

}  // namespace
