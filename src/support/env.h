#pragma once
// The environment is read through an injectable function so tests can run
// hermetically without touching the process environment.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace parlanto::support {

using EnvFn = std::function<std::optional<std::string>(std::string_view)>;

// Reads the real process environment.
EnvFn process_env();

// A fixed table, for tests.
EnvFn env_from(std::map<std::string, std::string> values);

// The value, or nullopt when unset or blank (only white space).
std::optional<std::string> non_blank(const EnvFn& env, std::string_view name);

}  // namespace parlanto::support
