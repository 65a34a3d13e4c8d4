/*
 * Reads the observation target through an environment lookup that can be replaced at run time, and
 * passes it on only if it is a valid token. The lookup is shared by all threads behind a mutex.
 */
#include "diagnostics/latency_delivery.h"

#include <mutex>

namespace parlanto::diagnostics::latency {

bool valid_delivery_token(std::string_view value) {
    if (value.empty() || value.size() > 128) return false;
    for (unsigned char c : value) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> tts_delivery_target(const support::EnvFn& env) {
    if (!env) return std::nullopt;
    auto v = env(kDeliveryTargetVar);
    if (!v || !valid_delivery_token(*v)) return std::nullopt;
    return v;
}

namespace {

std::mutex g_env_mu;
support::EnvFn& target_env() {
    // Never deleted, so a call during static destruction still finds a live function.
    static support::EnvFn* env = new support::EnvFn(support::process_env());
    return *env;
}

}  // namespace

void set_delivery_target_env(support::EnvFn env) {
    std::lock_guard lock(g_env_mu);
    target_env() = env ? std::move(env) : support::process_env();
}

std::optional<std::string> current_delivery_target() {
    support::EnvFn env;
    {
        std::lock_guard lock(g_env_mu);
        // Copied so that the lookup runs unlocked: an environment function that calls
        // set_delivery_target_env() itself cannot deadlock.
        env = target_env();
    }
    return tts_delivery_target(env);
}

}  // namespace parlanto::diagnostics::latency
