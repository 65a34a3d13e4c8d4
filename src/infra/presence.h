#pragma once
// The presence block a recognition connection adds to its start message when
// presence is switched on: one session id per process and a generation
// number per connection.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace parlanto::infra::presence {

struct ObservationContext {
    std::string app_session_id;         // hyphenated v4 UUID, same for the whole process
    std::uint64_t pipeline_generation;  // 1 for the first connection, then 2, ...
    std::string os;
    std::string app_version;

    // {"appSessionId", "pipelineGeneration", "os", "appVersion"} in this order.
    nlohmann::ordered_json to_json() const;
};

// The operating system reported to the service: this build's platform.
const char* os_name();

// The process's session id (made on first call).
const std::string& app_session_id();

// Nothing when presence is off; otherwise a new context, taking the next
// generation.
std::optional<ObservationContext> next_context(bool enabled);

}  // namespace parlanto::infra::presence
