#pragma once
// Whole milliseconds gone by on the steady clock, for elapsed_ms fields.
#include <chrono>
#include <cstdint>

namespace parlanto::support {

inline std::uint64_t millis_since(std::chrono::steady_clock::time_point since,
                                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

}  // namespace parlanto::support
