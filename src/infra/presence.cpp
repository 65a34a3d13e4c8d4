/*
 * Builds the record describing this process and one connection: a session id made once, the
 * platform, the version, and a number drawn from a process-wide counter.
 */
#include "infra/presence.h"

#include <atomic>

#include "infra/remote_transport.h"
#include "support/ids.h"

namespace parlanto::infra::presence {

namespace {
std::atomic<std::uint64_t> GENERATION{1};
}

nlohmann::ordered_json ObservationContext::to_json() const {
    nlohmann::ordered_json j;
    j["appSessionId"] = app_session_id;
    j["pipelineGeneration"] = pipeline_generation;
    j["os"] = os;
    j["appVersion"] = app_version;
    return j;
}

const char* os_name() {
#if defined(__APPLE__)
    return "macos";
#elif defined(__linux__)
    return "linux";
#else
    return "unknown";
#endif
}

const std::string& app_session_id() {
    static const std::string APP_SESSION = support::uuid_v4();
    return APP_SESSION;
}

std::optional<ObservationContext> next_context(bool enabled) {
    // Returning before the counter is touched means a disabled call uses up no number: enabled,
    // disabled, enabled gives 1, nothing, 2.
    if (!enabled) return std::nullopt;
    return ObservationContext{
        app_session_id(),
        GENERATION.fetch_add(1, std::memory_order_relaxed),
        os_name(),
        std::string(remote_transport::client_version()),
    };
}

}  // namespace parlanto::infra::presence
