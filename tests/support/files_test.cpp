#include "support/dirs.h"
#include "support/files.h"
#include "support/stored_file.h"
#include "support/temp_files.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

using namespace parlanto::support;

namespace {
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Names in `dir` of write_atomic's temporaries.
std::vector<std::string> temporaries_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().filename());
    return out;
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

// Whatever step of a replacement fails, neither the temporary file nor a
// change of the target is left: a rename refused by a folder in the target's
// place, and a write cut short (a file size limit stands in for a full disk).
TEST(Files, AFailedReplaceLeavesNoTemporaryAndNoChange) {
    const parlanto::test::TempDir temp("parlanto-files-");
    const fs::path& dir = temp.path();
    fs::create_directories(dir / "folder" / "inside");
    auto renamed = replace_atomically(dir / "folder", dir / "folder.tmp", "x", 0600);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().step, ReplaceFailure::Step::Rename);
    EXPECT_TRUE(fs::is_directory(dir / "folder" / "inside"));
    EXPECT_FALSE(fs::exists(dir / "folder.tmp"));

    ASSERT_TRUE(write_atomic(dir / "kept.json", "old"));
    pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto r = write_atomic(dir / "kept.json", "longer than four bytes");
        ::_exit(!r && temporaries_in(dir).empty() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the cut-short write left its temporary file";
    EXPECT_EQ(*read_file(dir / "kept.json", 1024), "old");
    EXPECT_TRUE(is_out_of_space(ENOSPC));
    EXPECT_TRUE(is_out_of_space(EDQUOT));
    EXPECT_FALSE(is_out_of_space(ELOOP));
}

// Leftover temporary files are the helper's own names of a process that no
// longer runs; only regular files go, and a linked folder is not entered.
TEST(Files, LeftoverTemporariesAreOnlyTheDeadProcessesOwn) {
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    int status = 0;
    ::waitpid(dead, &status, 0);
    const std::string gone = std::to_string(dead);
    const struct {
        std::string name;
        bool ours;
    } names[] = {
        {"consent.json.tmp-" + gone, true},
        {"consent.json.tmp-" + gone + "-0", true},
        {"consent.json.tmp-" + gone + "-18446744073709551615", true},
        {"consent.json.tmp-1-7", false},  // a process that runs
        {"consent.json.tmp-" + gone + "-", false},
        {"consent.json.tmp-" + gone + "-x", false},
        {"consent.json.tmp--7", false},
        {"consent.json.tmp-" + std::to_string(::getpid()), true},  // this process: nothing in flight
        {"consent.json.tmp-1", false},                             // a process that runs
        {"x.tmp-abc", false},
        {".tmp-" + gone, false},
        {"x.tmp-", false},
        {"x.tmp-99999999999", false},
        {"x.tmp", false},
    };
    for (const auto& c : names) EXPECT_EQ(is_leftover_temporary_name(c.name), c.ours) << c.name;

    const parlanto::test::TempDir temp("parlanto-files-");
    const fs::path& dir = temp.path();
    ASSERT_TRUE(write_file(dir / ("a.tmp-" + gone), ""));
    ASSERT_TRUE(write_file(dir / "victim", "keep"));
    fs::create_symlink(dir / "victim", dir / ("b.tmp-" + gone));
    fs::create_directories(dir / ("c.tmp-" + gone));
    fs::create_directories(dir / "real");
    ASSERT_TRUE(write_file(dir / "real" / ("d.tmp-" + gone), ""));
    fs::create_directory_symlink(dir / "real", dir / "linked");
    EXPECT_EQ(remove_leftover_temporaries(dir / "linked", is_leftover_temporary_name), 0u);
    EXPECT_TRUE(fs::exists(dir / "real" / ("d.tmp-" + gone)));
    EXPECT_EQ(remove_leftover_temporaries(dir / "missing", is_leftover_temporary_name), 0u);
    EXPECT_EQ(remove_leftover_temporaries(dir, is_leftover_temporary_name), 1u);
    EXPECT_FALSE(fs::exists(dir / ("a.tmp-" + gone)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / ("b.tmp-" + gone))));
    EXPECT_TRUE(fs::is_directory(dir / ("c.tmp-" + gone)));
    EXPECT_EQ(*read_file(dir / "victim", 1024), "keep");
}

// Replacements of one file from two threads at once: each goes through a
// temporary of its own, so none fails and the file is always one writer's
// whole content, never the other's half-written one.
TEST(Files, ReplacementsOfOneFileAtOnceDoNotCross) {
    const parlanto::test::TempDir temp("parlanto-files-");
    const fs::path target = temp.path() / "shared.json";
    constexpr std::size_t kSize = 64 * 1024;
    ASSERT_TRUE(write_atomic(target, std::string(kSize, 'a')));
    std::atomic<int> writing{2};
    std::atomic<int> failures{0};
    auto writer = [&](char fill) {
        const std::string bytes(kSize, fill);
        for (int i = 0; i < 200; ++i)
            if (auto r = write_atomic(target, bytes); !r) {
                if (failures.fetch_add(1) == 0) ADD_FAILURE() << r.error();
            }
        writing.fetch_sub(1);
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    int torn = 0;
    while (writing.load() > 0) {
        auto text = read_file(target, 2 * kSize);
        if (!text || text->size() != kSize || text->find_first_not_of(text->front()) != std::string::npos) ++torn;
    }
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn, 0) << "the file was read half-written";
    EXPECT_TRUE(temporaries_in(temp.path()).empty());
}
