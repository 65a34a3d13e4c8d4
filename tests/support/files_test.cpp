#include "support/dirs.h"
#include "support/files.h"
#include "support/temp_files.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace parlanto::support;

namespace {
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}
}  // namespace

TEST(Files, AtomicReplaceIsPrivateAndRefusesSymlinkedTemp) {
    const parlanto::test::TempDir temp("parlanto-files-");
    const fs::path& dir = temp.path();
    auto target = dir / "a.json";
    ASSERT_TRUE(write_atomic(target, "one"));
    ASSERT_TRUE(write_atomic(target, "two"));
    EXPECT_EQ(*read_file(target, 64), "two");
    EXPECT_EQ(mode_of(target), 0600u);
    // A planted symlink in the temp slot is replaced, never written through.
    auto victim = dir / "victim";
    ASSERT_TRUE(write_file(victim, "keep"));
    auto tmp = dir / "a.tmp";
    fs::create_symlink(victim, tmp);
    ASSERT_TRUE(write_atomic(target, tmp, "three"));
    EXPECT_EQ(*read_file(victim, 64), "keep");
    EXPECT_EQ(*read_file(target, 64), "three");
    EXPECT_FALSE(fs::exists(tmp));
}

TEST(Files, PrivateDir) {
    const parlanto::test::TempDir temp("parlanto-files-");
    const fs::path& dir = temp.path();
    EXPECT_TRUE(remove_file_if_exists(dir / "missing"));
    ASSERT_TRUE(ensure_private_dir(dir / "p" / "q"));
    EXPECT_EQ(mode_of(dir / "p" / "q"), 0700u);
    fs::create_directory_symlink(dir / "p", dir / "link");
    EXPECT_FALSE(ensure_private_dir(dir / "link"));
}

TEST(Dirs, XdgAndHomeFallbacks) {
    auto d = resolve_dirs(env_from({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_CACHE_HOME", "rel"}}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->app_data(), "/cfg/com.parlanto.desktop");
    EXPECT_EQ(d->app_cache(), "/home/u/.cache/com.parlanto.desktop");
    EXPECT_EQ(d->app_logs(), "/home/u/.local/share/com.parlanto.desktop/logs");
    EXPECT_EQ(d->installation_id_fallback(), "/home/u/.local/share/Parlanto/installation-id");
    EXPECT_FALSE(resolve_dirs(env_from({})));
}
