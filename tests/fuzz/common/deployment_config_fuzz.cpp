/*
 * Feeds arbitrary bytes to the deployment config parser together with a fixed baseline, and traps
 * when an accepted result has drifted from that baseline; refused input ends the run early.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/deployment_config.h"

using parlanto::app::deployment_config::DeploymentConfig;

// An accepted document always keeps the baseline's identity and API origin.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the baseline is built on the first input and reused by later ones.
    static const DeploymentConfig baseline = [] {
        DeploymentConfig d;
        d.apiBaseUrl = "https://api.example.test";
        d.websiteUrl = "https://example.test";
        d.identity = {"https://idp.example.test/pool", "0123456789abcdefghijklmnop"};
        return d;
    }();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto c = parlanto::app::deployment_config::parse(text, baseline);
    if (!c) return 0;
    if (c->identity != baseline.identity || c->websiteUrl != baseline.websiteUrl ||
        c->apiBaseUrl.rfind("https://api.example.test", 0) != 0 || c->revision < baseline.revision)
        __builtin_trap();
    return 0;
}
