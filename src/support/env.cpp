/*
 * Builds environment lookups as closures, one over the process and one over a fixed table, plus a
 * filter that treats blank values as unset.
 */
#include "support/env.h"

#include <cstdlib>

namespace parlanto::support {

EnvFn process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise.
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

EnvFn env_from(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

std::optional<std::string> non_blank(const EnvFn& env, std::string_view name) {
    auto v = env(name);
    if (!v) return std::nullopt;
    if (v->find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
    // Returned untrimmed: " /a " keeps its spaces.
    return v;
}

}  // namespace parlanto::support
