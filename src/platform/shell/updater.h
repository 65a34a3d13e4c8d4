#pragma once
// Self-update: the release document of the update channel, the minisign
// signature of a package, and placing a package's tree into the
// installation prefix.
//
// Nothing downloaded is unpacked, placed or run before its signature, made
// with the configured key, and the version named in the signature's trusted
// comment both verify. A package is a ZIP of the installed tree
// ("bin/parlanto", "lib/parlanto/..."); it is unpacked into a private staging
// directory beside the prefix and each file is then renamed into place, the
// executable last. Any failure removes the staging directory and leaves the
// prefix as it was.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace parlanto::platform::shell::updater {

namespace fs = std::filesystem;

// The text of a refused signature that names no version.
extern const std::string_view kNoSignedVersion;

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// `base64_file`: Base64 of a minisign public-key file.
Result<PublicKey> parse_public_key(std::string_view base64_file);

struct Signature {
    bool prehashed = false;  // "ED": the signature is over the BLAKE2b-512 hash of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};  // over `signature` + `trusted_comment`
};

// The text of a .minisig file (at most 4 KiB).
Result<Signature> parse_signature(std::string_view file_text);

// The value of the `version:` token of a trusted comment, if any.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Key id, the signature over the file, the global signature over the trusted
// comment, and (when `require_version`) a signed version equal to `version`.
Status verify_file(const PublicKey& key, const Signature& sig, const fs::path& file, std::string_view version,
                   bool require_version = true);

// Semantic versions compared by precedence (a pre-release sorts below its
// release; build metadata is ignored). Nullopt when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct Release {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;        // of the package, https
    std::string signature;  // text of the .minisig file
    std::string raw_json;   // the whole release document
};

// The release document (latest.json) for one platform key.
Result<Release> parse_release(std::string_view json, std::string_view platform);

// One GET. `on_length` runs once with the announced body length (if any)
// before the first chunk; `on_chunk` returning false stops the request.
// The transport refuses non-https URLs, redirects and non-200 answers.
struct FetchRequest {
    std::string url;
    std::chrono::milliseconds timeout{15'000};
    std::size_t max_bytes = 64 * 1024;
    std::function<void(std::optional<std::uint64_t>)> on_length;
    std::function<bool(std::string_view)> on_chunk;
};
using Fetch = std::function<Status(const FetchRequest&)>;

struct Settings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of a minisign public-key file
    bool require_signed_version = true;
    std::string current_version;
    std::string platform = "linux-x86_64";
    fs::path prefix;  // the installed tree: prefix/bin/parlanto
    Fetch fetch;
};

// The release offered by the first endpoint that answers, or nullopt when
// it is not above the running version.
Result<std::optional<Release>> check(const Settings& settings, std::chrono::milliseconds timeout);

// A downloaded and verified package in its private staging directory.
struct Staged {
    fs::path dir;
    fs::path package;
};

struct Progress {
    std::function<void(std::optional<std::uint64_t>)> started;
    std::function<void(std::size_t)> chunk;
    std::function<bool()> cancelled;
};

// Largest package accepted.
inline constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;

Result<Staged> download(const Settings& settings, const Release& release, std::chrono::milliseconds timeout,
                        const Progress& progress);

// Verifies the staged package again, unpacks it and places its files. The
// staging directory is removed whatever the outcome.
Status install(const Settings& settings, const Release& release, const Staged& staged);

// The prefix of the running executable (".../bin/parlanto" → "..."), or an
// error when it does not run from an installed tree.
Result<fs::path> running_prefix();

}  // namespace parlanto::platform::shell::updater
