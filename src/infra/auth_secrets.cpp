/*
 * Keeps a refresh token and an installation identity in a secret store, with a private file as
 * second home for the identity. Named reads, writes and deletes all pass through
 * keychain_operation, which turns store statuses into three outcomes; the token functions add
 * window and name checks and the joining of split tokens. The identity hash is looked for in
 * memory, then the store, then the file, and a new identity is made last. The settings mutex is
 * released before another mutex here is taken, and the hash mutex comes before the keychain and
 * file ones.
 */
#include "infra/auth_secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/codec.h"
#include "support/console.h"
#include "support/dirs.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/log_level.h"
#include "support/utf8.h"

namespace parlanto::infra::auth_secrets {

namespace secrets = platform::secrets;
namespace fs = std::filesystem;

namespace {

// Bounds how many pieces a header can make the read and delete loops visit.
constexpr std::size_t kMaxChunks = 16;
// Measured after trimming. A longer text counts as no secret, so load_or_create_file_secret
// replaces the file.
constexpr std::size_t kMaxFileSecretBytes = 128;
// A fallback file larger than this is not read at all.
constexpr std::size_t kMaxFallbackFileBytes = 64 * 1024;

// Settings of this module (store, environment), replaced only by tests and
// start-up.
struct Settings {
    // Guards both fields below. They are copied out under it and used after it is released.
    std::mutex mu;
    // Null until store() makes the default one.
    std::shared_ptr<secrets::SecretStore> store;
    // An empty function stands for the process environment.
    support::EnvFn env;
};

Settings& settings() {
    // Built on first use, which C++ makes thread-safe, so it does not depend on the order of
    // static initialisation.
    static Settings s;
    return s;
}

// Held for the whole of each store operation, including the switch of user
// interaction, which is global to the process.
std::mutex& keychain_operation_lock() {
    static std::mutex m;
    return m;
}

// The installation id hash slot. Filled once by a successful computation;
// readers take the pointer without locking. Replaced values stay alive (only
// tests replace them).
std::atomic<const std::string*> g_hash_slot{nullptr};
std::mutex g_hash_compute_mu;  // one first computation at a time
// Appended to only under g_hash_compute_mu. Each string has its own allocation, so growth of the
// vector leaves the address published in g_hash_slot valid.
std::vector<std::unique_ptr<std::string>>& hash_values() {
    static std::vector<std::unique_ptr<std::string>> v;
    return v;
}
std::mutex g_file_mu;  // one writer of the fallback file per process

// Waits for a running computation, so that one cannot publish a stale hash after the reset. The
// caller must not hold g_hash_compute_mu, which is not recursive.
void forget_hash() {
    std::lock_guard g(g_hash_compute_mu);
    g_hash_slot.store(nullptr, std::memory_order_release);
}

void warn(std::string_view text) { console::error("[parlanto_lib::auth_secrets] WARN {}", text); }
void debug(std::string_view text) {
    if (log::admits(log::Level::Debug)) console::out("[parlanto_lib::auth_secrets] DEBUG {}", text);
}

// Returns a copy, so the lookup itself runs without the lock.
support::EnvFn env() {
    auto& s = settings();
    std::lock_guard g(s.mu);
    return s.env ? s.env : support::process_env();
}

// NoEntry is kept apart from Unavailable because a missing item is a normal answer to a read or a
// delete.
enum class Outcome { Ok, NoEntry, Unavailable };
// Takes the place of void, which std::optional and std::pair cannot hold.
struct Empty {};
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, Empty, T>;

// One store operation with prompting switched off. `op` returns the store's
// answer; the mapping of Keychain-style statuses is done here.
template <class T, class Op>
std::pair<Outcome, std::optional<ValueOf<T>>> keychain_operation(Op op) {
    // This shared pointer keeps the store alive for the whole operation even if set_store replaces
    // it meanwhile.
    auto st = store();
    std::lock_guard g(keychain_operation_lock());
    // When prompting cannot be switched off, the operation is not run at all, since it might open
    // a dialog.
    if (auto off = st->set_interaction_allowed(false); !off) {
        warn(fmt::format("could not disable macOS Keychain interaction: {}", off.error().status));
        return {Outcome::Unavailable, std::nullopt};
    }
    // Interaction is switched on again whether op succeeded or returned an error. The result of
    // that switch is ignored, so op's own answer stands.
    secrets::StoreResult<T> r = op(*st);
    (void)st->set_interaction_allowed(true);
    if (r) {
        if constexpr (std::is_void_v<T>) {
            return {Outcome::Ok, Empty{}};
        } else {
            return {Outcome::Ok, std::move(*r)};
        }
    }
    // Tested before the warning, so a missing item is not logged.
    if (r.error().status == secrets::kItemNotFound) return {Outcome::NoEntry, std::nullopt};
    warn(fmt::format("macOS Keychain operation failed without prompting the user: {}", r.error().status));
    return {Outcome::Unavailable, std::nullopt};
}

// Returns a view into the input, which must outlive it. For "  ab\n" b is 2 and e is 3, giving the
// two characters "ab".
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The piece count of a chunk header, or nullopt when the text after the
// prefix is not a count from 2 to 16 (one leading "+" allowed).
std::optional<unsigned> parse_chunk_count(std::string_view header) {
    // The caller must have checked that the header starts with the prefix; substr throws on a
    // shorter text.
    auto digits = header.substr(kChunkHeaderPrefix.size());
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    // "+3" and "03" both give 3, while "++3", "3x" and "-3" give nothing.
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned long long n = 0;
    // A number too large for the type sets ec and is rejected rather than wrapped.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc{} || p != digits.data() + digits.size()) return std::nullopt;
    if (n < 2 || n > kMaxChunks) return std::nullopt;
    return static_cast<unsigned>(n);
}

// Pieces are numbered from 1, so piece 2 is "cognito-refresh-token.part-2".
std::string chunk_account(unsigned i) { return fmt::format("{}.part-{}", kRefreshTokenAccount, i); }

Status check_window(std::string_view window) {
    if (window != "main") return err("desktop auth secrets are only available to the main window");
    return {};
}

Status check_name(std::string_view name) {
    if (name != kRefreshTokenName) return err("unsupported desktop auth secret");
    return {};
}

std::string sys_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

// The inner block releases the settings mutex before forget_hash takes the hash mutex. A running
// computation holds the hash mutex and calls store(), which needs the settings mutex, so nesting
// them here could deadlock.
void set_store(std::shared_ptr<secrets::SecretStore> st) {
    {
        auto& s = settings();
        std::lock_guard g(s.mu);
        s.store = std::move(st);
    }
    forget_hash();
}

std::shared_ptr<secrets::SecretStore> store() {
    auto& s = settings();
    std::lock_guard g(s.mu);
    // Created under the lock so that simultaneous first callers share one store. Passing null to
    // set_store brings this default back.
    if (!s.store) s.store = secrets::make_libsecret_store();
    return s.store;
}

// The settings mutex is released before the hash is forgotten, for the same lock order as in
// set_store.
void set_env(support::EnvFn e) {
    {
        auto& s = settings();
        std::lock_guard g(s.mu);
        s.env = std::move(e);
    }
    forget_hash();
}

// An error means the store could not be used; an empty optional means it answered and has no such
// item.
Result<std::optional<std::string>> read_named_secret(std::string_view account) {
    auto [outcome, value] =
        keychain_operation<std::string>([&](secrets::SecretStore& st) { return st.find(kService, account); });
    switch (outcome) {
        case Outcome::NoEntry: return std::optional<std::string>();
        case Outcome::Unavailable: return err(std::string(kUnavailable));
        case Outcome::Ok: break;
    }
    // Reported as unavailable, not missing, so the identity code goes to the file instead of
    // overwriting this item.
    if (!support::valid_utf8(*value)) return err(std::string(kUnavailable));
    return std::optional<std::string>(std::move(*value));
}

Status store_named_secret(std::string_view account, std::string_view value) {
    auto [outcome, _] =
        keychain_operation<void>([&](secrets::SecretStore& st) { return st.add_or_update(kService, account, value); });
    switch (outcome) {
        case Outcome::Ok: return {};
        case Outcome::NoEntry: return err(std::string(kNoEntry));
        case Outcome::Unavailable: break;
    }
    return err(std::string(kUnavailable));
}

void delete_named_secret(std::string_view account) {
    auto [outcome, _] =
        keychain_operation<void>([&](secrets::SecretStore& st) { return st.remove(kService, account); });
    if (outcome == Outcome::Unavailable) {
        debug(fmt::format("credential cleanup skipped because secure storage is unavailable service={} account={}",
                          kService, account));
    }
}

// A failed read, a missing item, an unsplit token and a bad header all give 0; otherwise the
// result is 2 to 16.
unsigned stored_chunk_count() {
    auto v = read_named_secret(kRefreshTokenAccount);
    if (!v || !*v || !(*v)->starts_with(kChunkHeaderPrefix)) return 0;
    return parse_chunk_count(**v).value_or(0);
}

// Only a refused window or name is an error. Every storage problem gives an empty optional.
Result<std::optional<std::string>> read_desktop_auth_secret(std::string_view window, std::string_view name) {
    if (auto st = check_window(window); !st) return err(st.error());
    if (auto st = check_name(name); !st) return err(st.error());
    auto main = read_named_secret(kRefreshTokenAccount);
    // An unavailable store reads as signed out.
    if (!main || !*main) return std::optional<std::string>();
    std::string value = std::move(**main);
    // Without the prefix the item is the entire token.
    if (!value.starts_with(kChunkHeaderPrefix)) return std::optional<std::string>(std::move(value));
    auto count = parse_chunk_count(value);
    if (!count) {
        warn("desktop auth secret has a corrupt chunk header; treating it as signed out");
        return std::optional<std::string>();
    }
    std::string joined;
    // Pieces are joined in order with no separator. One that cannot be read discards the rest, so
    // a partial token is never returned.
    for (unsigned i = 1; i <= *count; ++i) {
        auto piece = read_named_secret(chunk_account(i));
        if (!piece) return std::optional<std::string>();
        if (!*piece) {
            warn(fmt::format("desktop auth secret chunk {}/{} is missing; treating it as signed out", i, *count));
            return std::optional<std::string>();
        }
        joined += **piece;
    }
    return std::optional<std::string>(std::move(joined));
}

Status store_desktop_auth_secret(std::string_view window, std::string_view name, std::string_view value) {
    if (auto st = check_window(window); !st) return st;
    // Storing an empty value means deleting; the name is then checked by the delete function.
    if (value.empty()) return delete_desktop_auth_secret(window, name);
    if (auto st = check_name(name); !st) return st;
    // Counted before the write below, which overwrites the header that holds the count.
    unsigned old_chunks = stored_chunk_count();
    // The new token is written as one item. If that fails, the old pieces have not been touched.
    if (auto st = store_named_secret(kRefreshTokenAccount, value); !st) return st;
    for (unsigned i = 1; i <= old_chunks; ++i) delete_named_secret(chunk_account(i));
    return {};
}

Status delete_desktop_auth_secret(std::string_view window, std::string_view name) {
    if (auto st = check_window(window); !st) return st;
    if (auto st = check_name(name); !st) return st;
    unsigned chunks = stored_chunk_count();
    // Pieces go before the main item, because its header is the only record of how many there are.
    // Failed deletions are not reported to the caller.
    for (unsigned i = 1; i <= chunks; ++i) delete_named_secret(chunk_account(i));
    delete_named_secret(kRefreshTokenAccount);
    return {};
}

void cleanup_legacy_desktop_auth_secrets() { delete_named_secret(kLegacyOauthPendingAccount); }

Result<fs::path> installation_fallback_path() {
    auto dirs = support::resolve_dirs(env());
    if (!dirs) return err("could not resolve the local application data directory");
    return dirs->installation_id_fallback();
}

// A missing, unreadable, oversized, non-UTF-8 or blank file all give nullopt, so callers cannot
// tell them apart.
std::optional<std::string> read_file_secret(const fs::path& path) {
    auto bytes = support::read_file(path, kMaxFallbackFileBytes);
    if (!bytes || !support::valid_utf8(*bytes)) return std::nullopt;
    auto t = trim(*bytes);
    if (t.empty() || t.size() > kMaxFileSecretBytes) return std::nullopt;
    return std::string(t);
}

Result<std::string> load_or_create_file_secret(const std::optional<std::string>& preferred) {
    auto path = installation_fallback_path();
    if (!path) return err(path.error());
    // Covers both the look and the write, so a second thread finds the first one's file instead of
    // making another identity.
    std::lock_guard g(g_file_mu);
    // An identity already on disk wins over the preferred one.
    if (auto existing = read_file_secret(*path)) return *existing;

    std::string value = (preferred && !trim(*preferred).empty()) ? *preferred : support::uuid_v4_simple();

    fs::path parent = path->parent_path();
    if (parent.empty()) return err("installation identity path has no parent");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return err(fmt::format("could not create installation identity directory: {}", ec.message()));

    // Mode 0600 limits the file to its owner. The temporary lies beside the target so that the
    // rename stays within one file system.
    auto written = support::replace_atomically(*path, support::temporary_beside(*path), value, 0600);
    if (!written) {
        using Step = support::ReplaceFailure::Step;
        const std::string why = sys_text(written.error().error);
        switch (written.error().step) {
            case Step::Create: return err(fmt::format("could not create installation identity: {}", why));
            case Step::Write:
            case Step::Mode:
            case Step::Close: return err(fmt::format("could not write installation identity: {}", why));
            case Step::Sync: return err(fmt::format("could not sync installation identity: {}", why));
            case Step::Rename: return err(fmt::format("could not persist installation identity: {}", why));
        }
    }
    return value;
}

Result<std::string> desktop_installation_id_hash() {
    // The acquire load pairs with the release store at the end, so a reader that sees the pointer
    // also sees the finished string.
    if (const std::string* h = g_hash_slot.load(std::memory_order_acquire)) return *h;
    // Two first calls must not each make an identity: the whole first
    // computation runs under one lock.
    std::lock_guard g(g_hash_compute_mu);
    // Another thread may have finished while this one waited for the lock.
    if (const std::string* h = g_hash_slot.load(std::memory_order_acquire)) return *h;

    Result<std::string> identity = err("installation identity unavailable");
    auto stored = read_named_secret(kInstallationIdAccount);
    if (!stored) {
        warn(fmt::format(
            "secure storage is unavailable for the installation identity; using the local app-data fallback: {}",
            stored.error()));
        // The store is not written here, so an identity it may already hold is left alone.
        identity = load_or_create_file_secret(std::nullopt);
    } else if (*stored && !trim(**stored).empty()) {
        // Hashed exactly as stored; trimming serves only the blank test. Trimming it here could
        // change the hash of an existing installation.
        identity = std::move(**stored);
    } else {
        // The store works but has no identity. The file is tried first, so one made while the
        // store was unusable moves over and the hash stays the same.
        std::optional<std::string> from_file;
        if (auto path = installation_fallback_path()) from_file = read_file_secret(*path);
        if (from_file) {
            // A failed copy is not an error, because the file still holds the identity for the
            // next run.
            if (auto st = store_named_secret(kInstallationIdAccount, *from_file); !st)
                debug(fmt::format("installation identity remains in the local app-data fallback: {}", st.error()));
            identity = std::move(*from_file);
        } else {
            std::string fresh = support::uuid_v4_simple();
            if (auto st = store_named_secret(kInstallationIdAccount, fresh); st) {
                identity = std::move(fresh);
            } else {
                warn(
                    fmt::format("could not store the installation identity in secure storage; using the local app-data "
                                "fallback: {}",
                                st.error()));
                // The fresh value is only a preference: a file that another process wrote in the
                // meantime is used instead.
                identity = load_or_create_file_secret(fresh);
            }
        }
    }
    if (!identity) return err(identity.error());

    auto value = std::make_unique<std::string>(support::sha256_hex(*identity));
    // Taken before the move below, which transfers ownership without changing the string's
    // address.
    const std::string* slot = value.get();
    hash_values().push_back(std::move(value));
    g_hash_slot.store(slot, std::memory_order_release);
    return *slot;
}

}  // namespace parlanto::infra::auth_secrets
