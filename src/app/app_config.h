#pragma once
// Service settings: the deployment configuration's API address plus a few
// environment variables, from which start-up creates the service clients.
#include <cstdint>
#include <optional>
#include <string>

#include "app/deployment_config.h"
#include "infra/config.h"
#include "support/env.h"
#include "support/result.h"

namespace parlanto::app {

using infra::RemoteProviderMode;

struct AppConfig {
    RemoteProviderMode remote_llm_mode = RemoteProviderMode::Remote;
    std::optional<std::string> remote_llm_server_url;
    std::uint64_t remote_llm_timeout_ms = 5000;
    RemoteProviderMode remote_tts_mode = RemoteProviderMode::Remote;
    std::optional<std::string> remote_tts_server_url;
    std::uint64_t remote_tts_timeout_ms = 15000;
    std::uint64_t remote_tts_synthesize_timeout_ms = 120000;
    RemoteProviderMode remote_asr_mode = RemoteProviderMode::Remote;
    std::optional<std::string> remote_asr_server_url;
    std::uint64_t remote_asr_timeout_ms = 5000;
    bool presence_enabled = false;
};

// A time-out variable: unset or blank gives the default; otherwise an
// optional "+" and decimal digits fitting 64 bits, and not zero.
Result<std::uint64_t> read_timeout_ms(const support::EnvFn& env, const char* variable, std::uint64_t default_ms);

// Builds the settings from the deployment configuration (nullopt: the slot
// is not set) and the environment. The first failing check's message is the
// configuration error. Prints "[app] config loaded: ..." on success.
Result<AppConfig> build_app_config(const std::optional<deployment_config::DeploymentConfig>& deployment,
                                   const support::EnvFn& env);

}  // namespace parlanto::app
