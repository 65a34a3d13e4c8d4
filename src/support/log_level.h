#pragma once
// The process-wide maximum log level. Writers of optional, chatty records
// (latency traces, delivery records) ask `admits` before producing a line;
// the logging set-up lowers or raises the level once at start-up. Reading it
// is a single relaxed atomic load, cheap enough for per-frame paths.
#include <atomic>

namespace parlanto::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace detail {
inline std::atomic<int> g_max_level{static_cast<int>(Level::Info)};
}

inline void set_max_level(Level level) {
    detail::g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

inline Level max_level() { return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed)); }

// True when a line of `level` would be written.
inline bool admits(Level level) {
    return level != Level::Off && static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

}  // namespace parlanto::log
