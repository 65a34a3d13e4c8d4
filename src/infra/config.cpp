/*
 * Reads trimmed settings through a supplied environment function, lists the provider keys that are
 * set, and reports services that break the remote-only rule. Both lists come back empty when there
 * is nothing to report.
 */
#include "infra/config.h"

#include <fmt/format.h>

#include "support/utf8.h"

namespace parlanto::infra {

std::string_view to_string(RemoteProviderMode mode) {
    switch (mode) {
        case RemoteProviderMode::Local: return "local";
        case RemoteProviderMode::Remote: return "remote";
        case RemoteProviderMode::Auto: return "auto";
    }
    // Reached only by a value outside the enumeration.
    return "remote";
}

namespace config {

namespace {
// A fixed ASCII set, independent of the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::optional<std::string> read_nonempty_env(const support::EnvFn& env, std::string_view name) {
    auto v = env(name);
    if (!v || !support::valid_utf8(*v)) return std::nullopt;
    // A view into v, so trimming copies nothing until the return.
    std::string_view s = *v;
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

std::optional<std::string> read_nonempty_env(std::string_view name) {
    return read_nonempty_env(support::process_env(), name);
}

std::vector<std::string> configured_client_provider_key_names(const support::EnvFn& env) {
    std::vector<std::string> out;
    for (auto name : kClientProviderKeyNames)
        if (read_nonempty_env(env, name)) out.emplace_back(name);
    return out;
}

std::vector<std::string> validate_release_remote_only_config(const std::vector<RemoteOnlyEntry>& entries) {
    std::vector<std::string> out;
    for (auto& e : entries) {
        // Passes only with both remote mode and an address.
        if (e.mode == RemoteProviderMode::Remote && e.server_url) continue;
        // With an address the mode is at fault, as in "X=auto". Without one the message also names
        // the missing variable, whatever the mode.
        if (e.server_url)
            out.push_back(fmt::format("{}={}", e.mode_variable, to_string(e.mode)));
        else
            out.push_back(fmt::format("{}={} 缺少 PARLANTO_SERVER_URL", e.mode_variable, to_string(e.mode)));
    }
    return out;
}

}  // namespace config
}  // namespace parlanto::infra
