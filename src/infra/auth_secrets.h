#pragma once
// The desktop's secrets: the signed-in user's refresh token and the
// installation identity, kept in the platform secret store (Secret Service on
// Linux) under the service "com.parlanto.desktop". Every store operation runs
// with prompting switched off, under one process-wide lock. When the store
// cannot be used the refresh token is not kept at all (the UI signs in for
// the session only) and the installation identity falls back to a private
// file in the per-user data directory.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/secrets/secret_store.h"
#include "support/env.h"
#include "support/result.h"

namespace parlanto::infra::auth_secrets {

inline constexpr std::string_view kService = "com.parlanto.desktop";
inline constexpr std::string_view kRefreshTokenAccount = "cognito-refresh-token";
inline constexpr std::string_view kInstallationIdAccount = "anti-abuse-installation-id";
inline constexpr std::string_view kLegacyOauthPendingAccount = "cognito-oauth-pending";
inline constexpr std::string_view kChunkHeaderPrefix = "parlanto-chunked:v1:";
inline constexpr std::string_view kRefreshTokenName = "refresh_token";

inline constexpr std::string_view kUnavailable = "desktop-secure-storage-unavailable";
inline constexpr std::string_view kNoEntry = "desktop-secure-storage-no-entry";

// The store every operation uses. Defaults to the Secret Service on first
// use; tests install a MemoryStore. Installing also forgets the cached
// installation id hash.
void set_store(std::shared_ptr<platform::secrets::SecretStore> store);
std::shared_ptr<platform::secrets::SecretStore> store();

// Where the per-user directories are read from (default: the process
// environment). Installing also forgets the cached installation id hash.
void set_env(support::EnvFn env);

// Store primitives.
Result<std::optional<std::string>> read_named_secret(std::string_view account);
Status store_named_secret(std::string_view account, std::string_view value);
// Never fails: a missing item or an unavailable store both count as done.
void delete_named_secret(std::string_view account);
// N when "cognito-refresh-token" holds a valid chunk header, else 0.
unsigned stored_chunk_count();

// Command bodies. `window` is the calling window's label.
Result<std::optional<std::string>> read_desktop_auth_secret(std::string_view window, std::string_view name);
Status store_desktop_auth_secret(std::string_view window, std::string_view name, std::string_view value);
Status delete_desktop_auth_secret(std::string_view window, std::string_view name);
void cleanup_legacy_desktop_auth_secrets();

// Installation identity.
Result<std::filesystem::path> installation_fallback_path();
std::optional<std::string> read_file_secret(const std::filesystem::path& path);
Result<std::string> load_or_create_file_secret(const std::optional<std::string>& preferred);
// 64 lower-case hex digits of SHA-256 over the identity; computed once per
// process (a failure is not kept, the next call tries again).
Result<std::string> desktop_installation_id_hash();

}  // namespace parlanto::infra::auth_secrets
