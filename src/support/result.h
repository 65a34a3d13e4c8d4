#pragma once
// Errors are values: every fallible operation returns Result<T>, an expected
// value or a plain-text error (the text that crosses the command interface).
#include <expected>
#include <string>
#include <utility>

namespace parlanto {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> err(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace parlanto
