#pragma once
// Which Parlanto service this installation talks to. A built-in baseline is
// compiled in; at start the service's current document is fetched, accepted
// only when it keeps the fixed identity and API origin and does not roll
// back, and cached. The result is resolved once per process.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/env.h"
#include "support/result.h"

namespace parlanto::app::deployment_config {

struct Identity {
    std::string issuer;
    std::string clientId;
    bool operator==(const Identity&) const = default;
};

struct DeploymentConfig {
    std::uint32_t schemaVersion = 1;
    std::uint64_t revision = 1;
    std::string apiBaseUrl;
    std::string websiteUrl;
    Identity identity;
    bool operator==(const DeploymentConfig&) const = default;

    // Compact JSON, keys in declared order.
    std::string to_json() const;
};

inline constexpr std::size_t kMaxDocumentBytes = 16384;
inline constexpr std::uint64_t kMaxRevision = 9007199254740991ull;  // 2^53 - 1

// Reads a document's shape only (strict: every key required, no duplicates,
// no unknown keys).
Result<DeploymentConfig> read_document(std::string_view bytes);

// The built-in baseline. Development builds take it from the environment
// variable PARLANTO_DEV_DEPLOYMENT_BASELINE when set (a JSON document), so
// tests and the demo can point the client at the loopback stand-in. A
// document that does not parse stops the process ("invalid bundled
// deployment config").
DeploymentConfig embedded(const support::EnvFn& env);
DeploymentConfig embedded();

// Validates a document against a baseline.
Result<DeploymentConfig> parse(std::string_view bytes, const DeploymentConfig& baseline);

// The cached document when valid against `baseline`, else the baseline.
// Never fails and logs nothing.
DeploymentConfig cached_or_embedded(const std::filesystem::path& data_dir, const DeploymentConfig& baseline);

// Fetches, validates and caches the current document; falls back to the
// cached or built-in configuration. Never fails. Blocks the calling thread
// for at most the 5-second fetch time-out.
DeploymentConfig load(const std::filesystem::path& data_dir, const DeploymentConfig& baseline);

// First call: load, print "[deployment-config] startup revision {} selected"
// and store the result in the process-wide slot. Later calls do nothing.
void initialize(const std::filesystem::path& data_dir, const support::EnvFn& env);

// A copy of the slot's configuration; nullopt before initialize.
std::optional<DeploymentConfig> get_deployment_config();

}  // namespace parlanto::app::deployment_config
