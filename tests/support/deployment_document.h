#pragma once
// The deployment document tests and benchmarks start the application from.
#include <string>

#include <nlohmann/json.hpp>

namespace parlanto::testing {

// Names `base` as the service; the stand-in tool fills in "{{base_url}}"
// itself.
inline nlohmann::json deployment_document(const std::string& base = "{{base_url}}") {
    return {
        {"schemaVersion", 1},
        {"revision", 1},
        {"apiBaseUrl", base},
        {"websiteUrl", base},
        {"identity", {{"issuer", "https://identity.invalid/test-pool"}, {"clientId", "abcdefghijklmnopqrstuvwxyz"}}}};
}

}  // namespace parlanto::testing
