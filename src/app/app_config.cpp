/*
 * Turns the deployment configuration and some environment variables into one AppConfig, or into
 * the message of the first check that fails. For llm, tts and asr in turn, build_app_config takes
 * the server address through server_url and the time-outs through read_timeout_ms. All three get
 * the same address, the deployment's apiBaseUrl. Modes and provider keys are checked after that,
 * so a bad time-out is reported ahead of either.
 */
#include "app/app_config.h"

#include <fmt/format.h>

#include <limits>

#include "commands/person_texts.h"
#include "support/console.h"

namespace parlanto::app {

// Reads the digits one by one and refuses anything else: "+250" gives 250, while "-5", "2.5" and
// "250ms" give TIMEOUT_NOT_WHOLE_MS. default_ms is returned as it is, without the zero check.
Result<std::uint64_t> read_timeout_ms(const support::EnvFn& env, const char* variable, std::uint64_t default_ms) {
    auto raw = infra::config::read_nonempty_env(env, variable);
    if (!raw) return default_ms;
    std::string_view s = *raw;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return err(commands::person_error("TIMEOUT_NOT_WHOLE_MS", variable));
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return err(commands::person_error("TIMEOUT_NOT_WHOLE_MS", variable));
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap round silently. With
        // value at 1844674407370955161, a next digit 5 passes and gives the 64-bit maximum,
        // whereas 6 lowers the bound to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return err(commands::person_error("TIMEOUT_NOT_WHOLE_MS", variable));
        value = value * 10 + digit;
    }
    if (value == 0) return err(commands::person_error("TIMEOUT_ZERO", variable));
    return value;
}

namespace {
// mode_variable only names the setting in the error text; its value is not read here.
Result<std::string> server_url(const std::optional<deployment_config::DeploymentConfig>& deployment,
                               const char* mode_variable) {
    if (!deployment) return err("deployment config must be initialized before creating providers");
    // The deployment document always carries an address; the check stays so
    // a future optional address cannot slip through.
    if (deployment->apiBaseUrl.empty())
        return err(commands::person_error("REMOTE_MODE_NEEDS_SERVER_URL", mode_variable));
    return deployment->apiBaseUrl;
}
}  // namespace

Result<AppConfig> build_app_config(const std::optional<deployment_config::DeploymentConfig>& deployment,
                                   const support::EnvFn& env) {
    AppConfig c;
    auto llm = server_url(deployment, "PARLANTO_REMOTE_LLM_MODE");
    if (!llm) return err(llm.error());
    c.remote_llm_server_url = *llm;
    auto llm_t = read_timeout_ms(env, "PARLANTO_REMOTE_LLM_TIMEOUT_MS", 5000);
    if (!llm_t) return err(llm_t.error());
    c.remote_llm_timeout_ms = *llm_t;

    auto tts = server_url(deployment, "PARLANTO_REMOTE_TTS_MODE");
    if (!tts) return err(tts.error());
    c.remote_tts_server_url = *tts;
    auto tts_t = read_timeout_ms(env, "PARLANTO_REMOTE_TTS_TIMEOUT_MS", 15000);
    if (!tts_t) return err(tts_t.error());
    c.remote_tts_timeout_ms = *tts_t;
    auto syn_t = read_timeout_ms(env, "PARLANTO_REMOTE_TTS_SYNTHESIZE_TIMEOUT_MS", 120000);
    if (!syn_t) return err(syn_t.error());
    c.remote_tts_synthesize_timeout_ms = *syn_t;

    auto asr = server_url(deployment, "PARLANTO_REMOTE_ASR_MODE");
    if (!asr) return err(asr.error());
    c.remote_asr_server_url = *asr;
    auto asr_t = read_timeout_ms(env, "PARLANTO_REMOTE_ASR_TIMEOUT_MS", 5000);
    if (!asr_t) return err(asr_t.error());
    c.remote_asr_timeout_ms = *asr_t;

    // Only the exact text "true" switches this on; "TRUE", "1" or an unset variable leave it false
    // without an error.
    c.presence_enabled = infra::config::read_nonempty_env(env, "PARLANTO_PRESENCE_ENABLED") == "true";

    auto keys = infra::config::configured_client_provider_key_names(env);
    auto violations = infra::config::validate_release_remote_only_config({
        {"PARLANTO_REMOTE_LLM_MODE", c.remote_llm_mode, c.remote_llm_server_url},
        {"PARLANTO_REMOTE_TTS_MODE", c.remote_tts_mode, c.remote_tts_server_url},
        {"PARLANTO_REMOTE_ASR_MODE", c.remote_asr_mode, c.remote_asr_server_url},
    });
    // Violations are reported ahead of provider keys, so when both exist the message names only
    // the violations.
    if (!violations.empty())
        return err(commands::person_error("RELEASE_NEEDS_REMOTE_MODE", fmt::format("{}", fmt::join(violations, ", "))));
    if (!keys.empty())
        return err(commands::person_error("RELEASE_PROVIDER_KEY_FORBIDDEN", fmt::format("{}", fmt::join(keys, ", "))));

    // The three addresses can be dereferenced here because a failed server_url call has already
    // returned.
    console::out(
        "[app] config loaded: remote_llm_mode={}, remote_llm_server={}, remote_tts_mode={}, remote_tts_server={}, "
        "remote_asr_mode={}, remote_asr_server={}",
        infra::to_string(c.remote_llm_mode), *c.remote_llm_server_url, infra::to_string(c.remote_tts_mode),
        *c.remote_tts_server_url, infra::to_string(c.remote_asr_mode), *c.remote_asr_server_url);
    return c;
}

}  // namespace parlanto::app
