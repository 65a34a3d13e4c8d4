// The desktop auth secrets and the installation identity over the in-memory
// store (with injected failures) and real files; the cross-process check
// runs the hash probe as child processes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
// GCC 12 reports a std::function member of <regex>'s automaton as maybe
// uninitialised when the automaton is inlined here; a false positive in the
// library, silenced for this include only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <thread>

#include "infra/auth_secrets.h"
#include "platform/secrets/secret_store.h"
#include "support/codec.h"
#include "support/console.h"
#include "support/temp_files.h"

extern char** environ;

namespace parlanto::infra {
namespace {

namespace fs = std::filesystem;
namespace as = auth_secrets;
using platform::secrets::MemoryStore;
using test::read_text;
using Op = MemoryStore::Op;
constexpr int kNotFound = platform::secrets::kItemNotFound;
constexpr int kUnavailableStatus = platform::secrets::kNotAvailable;

// The refresh token as the UI reads it ("<error: ...>" on an error).
std::optional<std::string> read_token() {
    auto r = auth_secrets::read_desktop_auth_secret("main", "refresh_token");
    if (!r) return "<error: " + r.error() + ">";
    return *r;
}

const std::string kSvc = "com.parlanto.desktop";
const std::string kMain = "cognito-refresh-token";
std::string part(int i) { return kMain + ".part-" + std::to_string(i); }

class Secrets : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<MemoryStore>();
        as::set_store(store);
        char tmpl[] = "/tmp/parlanto-secrets-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home = tmpl;
        as::set_env(support::env_from({{"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()}}));
    }
    void TearDown() override {
        as::set_env(nullptr);
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    fs::path fallback() const { return home / "data" / "Parlanto" / "installation-id"; }

    std::shared_ptr<MemoryStore> store;
    fs::path home;
};

TEST_F(Secrets, RefreshTokenOfAnyLengthRoundTripsInOneItem) {
    for (std::size_t len : {1u, 2000u, 70000u}) {
        std::string token(len, 't');
        token.back() = 'z';
        ASSERT_TRUE(as::store_desktop_auth_secret("main", "refresh_token", token));
        EXPECT_EQ(store->size(), 1u);
        EXPECT_EQ(read_token(), std::optional<std::string>(token));
    }
    EXPECT_TRUE(store->interaction_allowed()) << "interaction is switched back on after each operation";
}

TEST_F(Secrets, ChunkedValuesAreReadAndCleanedUp) {
    struct Case {
        std::string header;
        std::vector<int> pieces;  // pieces present
        std::optional<std::string> want;
    } cases[] = {
        {"parlanto-chunked:v1:3", {1, 2, 3}, "p1p2p3"},
        {"parlanto-chunked:v1:+3", {1, 2, 3}, "p1p2p3"},
        {"parlanto-chunked:v1:3", {1, 3}, std::nullopt},
        {"parlanto-chunked:v1:0", {}, std::nullopt},
        {"parlanto-chunked:v1:1", {1}, std::nullopt},
        {"parlanto-chunked:v1:17", {}, std::nullopt},
        {"parlanto-chunked:v1:", {}, std::nullopt},
        {"parlanto-chunked:v1:-3", {}, std::nullopt},
        {"parlanto-chunked:v1:3x", {}, std::nullopt},
        {"parlanto-chunked:v1:99999999999999999999999", {}, std::nullopt},
        {"plain-token", {}, "plain-token"},
    };
    for (const auto& c : cases) {
        store = std::make_shared<MemoryStore>();
        as::set_store(store);
        store->put(kSvc, kMain, c.header);
        for (int i : c.pieces) store->put(kSvc, part(i), fmt::format("p{}", i));
        EXPECT_EQ(read_token(), c.want) << c.header;
    }
}

TEST_F(Secrets, StoreAndDeleteRemoveTheOldPieces) {
    auto chunked = [&] {
        store->put(kSvc, kMain, "parlanto-chunked:v1:3");
        for (int i = 1; i <= 3; ++i) store->put(kSvc, part(i), "p");
    };
    chunked();
    ASSERT_TRUE(as::store_desktop_auth_secret("main", "refresh_token", "whole"));
    EXPECT_EQ(store->size(), 1u);
    EXPECT_EQ(store->get(kSvc, kMain), "whole");

    chunked();
    ASSERT_TRUE(as::store_desktop_auth_secret("main", "refresh_token", ""));  // empty: delete
    EXPECT_EQ(store->size(), 0u);

    chunked();
    ASSERT_TRUE(as::delete_desktop_auth_secret("main", "refresh_token"));
    EXPECT_EQ(store->size(), 0u);
    EXPECT_TRUE(as::delete_desktop_auth_secret("main", "refresh_token")) << "deleting nothing succeeds";
}

TEST_F(Secrets, WindowAndNameChecks) {
    const std::string only_main = "desktop auth secrets are only available to the main window";
    const std::string unsupported = "unsupported desktop auth secret";
    EXPECT_EQ(as::read_desktop_auth_secret("subtitle", "refresh_token").error(), only_main);
    EXPECT_EQ(as::store_desktop_auth_secret("recap", "refresh_token", "x").error(), only_main);
    EXPECT_EQ(as::delete_desktop_auth_secret("subtitle", "refresh_token").error(), only_main);
    EXPECT_EQ(as::read_desktop_auth_secret("main", "access_token").error(), unsupported);
    EXPECT_EQ(as::store_desktop_auth_secret("main", "access_token", "x").error(), unsupported);
    EXPECT_EQ(as::store_desktop_auth_secret("main", "access_token", "").error(), unsupported);
    EXPECT_EQ(as::delete_desktop_auth_secret("main", "access_token").error(), unsupported);
    EXPECT_EQ(store->calls(Op::Store), 0u);
}

TEST_F(Secrets, UnavailableStoreLooksSignedOutAndKeepsNothing) {
    store->put(kSvc, kMain, "kept-earlier");
    struct Fault {
        const char* what;
        std::function<void()> inject;
    } faults[] = {
        {"every operation", [&] { store->fail_all(kUnavailableStatus); }},
        {"switching interaction off", [&] { store->fail(Op::Interaction, -25293); }},
        {"the refresh token item", [&] { store->fail_account(kMain, -128); }},
    };
    for (auto& f : faults) {
        f.inject();
        EXPECT_EQ(read_token(), std::optional<std::string>()) << f.what;
        auto st = as::store_desktop_auth_secret("main", "refresh_token", "new");
        ASSERT_FALSE(st) << f.what;
        EXPECT_EQ(st.error(), "desktop-secure-storage-unavailable");
        EXPECT_TRUE(as::delete_desktop_auth_secret("main", "refresh_token")) << f.what;
        as::cleanup_legacy_desktop_auth_secrets();
        store->fail_all(std::nullopt);
        store->fail(Op::Interaction, std::nullopt);
        store->fail_account(kMain, std::nullopt);
        EXPECT_EQ(store->get(kSvc, kMain), "kept-earlier") << f.what;
    }
}

TEST_F(Secrets, StoreAnsweringNotFoundAndNonUtf8Values) {
    store->fail(Op::Store, kNotFound);
    EXPECT_EQ(as::store_desktop_auth_secret("main", "refresh_token", "x").error(), "desktop-secure-storage-no-entry");
    store->fail(Op::Store, std::nullopt);
    store->put(kSvc, kMain, "bad\xff\xfe");
    EXPECT_EQ(as::read_named_secret(kMain).error(), "desktop-secure-storage-unavailable");
    EXPECT_EQ(read_token(), std::optional<std::string>());
}

TEST_F(Secrets, LegacyCleanupDeletesThePendingItem) {
    store->put(kSvc, "cognito-oauth-pending", "{}");
    as::cleanup_legacy_desktop_auth_secrets();
    EXPECT_FALSE(store->contains(kSvc, "cognito-oauth-pending"));
    as::cleanup_legacy_desktop_auth_secrets();  // nothing left: still fine
}

const std::regex kHex64("[0-9a-f]{64}");

TEST_F(Secrets, InstallationIdentityGoesToTheStoreAndIsHashed) {
    auto h = as::desktop_installation_id_hash();
    ASSERT_TRUE(h) << h.error();
    EXPECT_TRUE(std::regex_match(*h, kHex64));
    auto id = store->get(kSvc, "anti-abuse-installation-id");
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(*h, support::sha256_hex(*id));
    EXPECT_FALSE(fs::exists(fallback()));
    // Cached for the process: later calls do not touch the store.
    auto finds = store->calls(Op::Find);
    EXPECT_EQ(as::desktop_installation_id_hash(), h);
    EXPECT_EQ(store->calls(Op::Find), finds);
}

TEST_F(Secrets, StoredIdentityIsUsedUntrimmedAndBlankOneIsReplaced) {
    store->put(kSvc, "anti-abuse-installation-id", " abc ");
    EXPECT_EQ(as::desktop_installation_id_hash(), support::sha256_hex(" abc "));
    as::set_store(store);  // forget the cached hash
    store->put(kSvc, "anti-abuse-installation-id", "  \n");
    auto h = as::desktop_installation_id_hash();
    ASSERT_TRUE(h);
    auto id = store->get(kSvc, "anti-abuse-installation-id");
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(*h, support::sha256_hex(*id));
}

TEST_F(Secrets, UnavailableStoreFallsBackToAPrivateFile) {
    store->fail_all(kUnavailableStatus);
    auto h = as::desktop_installation_id_hash();
    ASSERT_TRUE(h) << h.error();
    ASSERT_TRUE(fs::exists(fallback()));
    struct stat st {};
    ASSERT_EQ(::stat(fallback().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = read_text(fallback());
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{32}"))) << "no line end";
    EXPECT_EQ(*h, support::sha256_hex(text));
    // The next process (cache forgotten) reads the same file.
    as::set_store(store);
    EXPECT_EQ(as::desktop_installation_id_hash(), h);
}

TEST_F(Secrets, FileIdentityMigratesIntoTheStoreWithTheSameHash) {
    fs::create_directories(fallback().parent_path());
    std::ofstream(fallback()) << "  legacy-identity-123\n";
    auto h = as::desktop_installation_id_hash();
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, support::sha256_hex("legacy-identity-123"));
    EXPECT_EQ(store->get(kSvc, "anti-abuse-installation-id"), "legacy-identity-123");
    // A failed copy keeps the file's value all the same.
    as::set_store(store = std::make_shared<MemoryStore>());
    store->fail(Op::Store, kUnavailableStatus);
    EXPECT_EQ(as::desktop_installation_id_hash(), h);
}

TEST_F(Secrets, InvalidFallbackFileCountsAsAbsent) {
    for (std::string content : {std::string(129, 'x'), std::string("   \n\t"), std::string("\xff\xfe")}) {
        // Store available: the new identity goes to the store; the file stays.
        as::set_store(store = std::make_shared<MemoryStore>());
        fs::create_directories(fallback().parent_path());
        std::ofstream(fallback(), std::ios::trunc | std::ios::binary) << content;
        auto h = as::desktop_installation_id_hash();
        ASSERT_TRUE(h);
        EXPECT_EQ(store->get(kSvc, "anti-abuse-installation-id")->size(), 32u);
        EXPECT_EQ(read_text(fallback()), content);
        // Store unavailable: the file is replaced by a new identity.
        as::set_store(store = std::make_shared<MemoryStore>());
        store->fail_all(kUnavailableStatus);
        auto h2 = as::desktop_installation_id_hash();
        ASSERT_TRUE(h2);
        std::string now = read_text(fallback());
        EXPECT_EQ(now.size(), 32u);
        EXPECT_EQ(*h2, support::sha256_hex(now));
    }
    // 128 bytes after trimming is still valid.
    std::string edge(128, 'y');
    std::ofstream(fallback(), std::ios::trunc) << " " << edge << "\n";
    EXPECT_EQ(as::read_file_secret(fallback()), edge);
}

TEST_F(Secrets, PreferredValueIsWrittenWhenTheStoreRefusesTheNewIdentity) {
    store->fail(Op::Store, kUnavailableStatus);
    auto h = as::desktop_installation_id_hash();
    ASSERT_TRUE(h);
    std::string text = read_text(fallback());
    EXPECT_EQ(*h, support::sha256_hex(text));
    EXPECT_EQ(as::load_or_create_file_secret(std::string("other")), text) << "an existing file wins";
    for (const auto& e : fs::directory_iterator(fs::path(fallback()).parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(fs::path(fallback()).filename().string() + ".tmp-"))
            << e.path();
}

TEST_F(Secrets, NoDataDirectoryOrUnwritableDirectoryIsAnError) {
    store->fail_all(kUnavailableStatus);
    as::set_env(support::env_from({}));
    EXPECT_EQ(as::desktop_installation_id_hash().error(), "could not resolve the local application data directory");
    // A file where the folder should be.
    as::set_env(support::env_from({{"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()}}));
    fs::create_directories(home / "data");
    std::ofstream(home / "data" / "Parlanto") << "not a folder";
    auto h = as::desktop_installation_id_hash();
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().starts_with("could not create installation identity directory: ")) << h.error();
    // Failures are not cached: once the folder can be made, it works.
    fs::remove(home / "data" / "Parlanto");
    EXPECT_TRUE(as::desktop_installation_id_hash());
}

TEST_F(Secrets, RacingFirstCallsMakeOneIdentity) {
    for (bool available : {true, false}) {
        as::set_store(store = std::make_shared<MemoryStore>());
        fs::remove(fallback());
        if (!available) store->fail_all(kUnavailableStatus);
        std::vector<std::string> hashes(8);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] { hashes[i] = as::desktop_installation_id_hash().value_or(""); });
        for (auto& t : threads) t.join();
        for (const auto& h : hashes) EXPECT_EQ(h, hashes[0]);
        EXPECT_TRUE(std::regex_match(hashes[0], kHex64));
        if (available) {
            EXPECT_EQ(store->calls(Op::Store), 1u);
        } else {
            EXPECT_EQ(support::sha256_hex(read_text(fallback())), hashes[0]);
        }
    }
}

std::string run_probe(const fs::path& data_home, const char* mode) {
    int fds[2];
    if (::pipe(fds) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string dir = data_home.string();
    char* argv[] = {const_cast<char*>(TRANSPORT_HASH_PROBE), dir.data(), const_cast<char*>(mode), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, TRANSPORT_HASH_PROBE, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    if (rc != 0) return "";
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST_F(Secrets, HashIsStableAcrossProcesses) {
    auto first = run_probe(home / "data", "memory-unavailable");
    auto second = run_probe(home / "data", "memory-unavailable");
    EXPECT_TRUE(std::regex_match(first, kHex64)) << first;
    EXPECT_EQ(first, second);
    // And this process, reading the same file, agrees.
    store->fail_all(kUnavailableStatus);
    EXPECT_EQ(as::desktop_installation_id_hash(), first);
}

}  // namespace
}  // namespace parlanto::infra
