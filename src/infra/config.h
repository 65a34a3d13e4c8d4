#pragma once
// Environment helpers of the service settings, and the release rule that
// this client talks only to the Parlanto service.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/env.h"

namespace parlanto::infra {

enum class RemoteProviderMode { Local, Remote, Auto };

std::string_view to_string(RemoteProviderMode mode);

namespace config {

// The variable's value with surrounding white space removed; absent when the
// variable is unset, not valid UTF-8, or blank.
std::optional<std::string> read_nonempty_env(const support::EnvFn& env, std::string_view name);
std::optional<std::string> read_nonempty_env(std::string_view name);

// Client-side provider key variables, in the order they are tested and reported.
inline constexpr std::string_view kClientProviderKeyNames[] = {
    "SPEAK_LLM_API_KEY",   "SPEAK_LLM_DEEPSEEK_API_KEY",  "SPEAK_LLM_GROQ_API_KEY",
    "LISTEN_LLM_API_KEY",  "LISTEN_LLM_DEEPSEEK_API_KEY", "LISTEN_LLM_GROQ_API_KEY",
    "TTS_DEFAULT_API_KEY", "TTS_PREMIUM_API_KEY",         "DEEPGRAM_API_KEY",
    "LISTEN_ASR_API_KEY",  "SPEAK_ASR_API_KEY",
};

// Names of the key variables that are set (non-blank), in table order. The
// values themselves are never read further.
std::vector<std::string> configured_client_provider_key_names(const support::EnvFn& env);

struct RemoteOnlyEntry {
    std::string mode_variable;  // "PARLANTO_REMOTE_LLM_MODE", ...
    RemoteProviderMode mode;
    std::optional<std::string> server_url;
};

// One message for every service that is not remote with an address.
std::vector<std::string> validate_release_remote_only_config(const std::vector<RemoteOnlyEntry>& entries);

}  // namespace config
}  // namespace parlanto::infra
