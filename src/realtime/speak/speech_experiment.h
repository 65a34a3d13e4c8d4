#pragma once
#include <atomic>
#include <cstdint>

namespace parlanto::realtime {

// The switch of the speech experiment. Start-up registers it with both flags
// off; the speak flow reads `enabled` from its own tasks.
struct SpeechExperiment {
    std::atomic<bool> enabled{false};
    std::atomic<bool> available{false};
    // The first value of the experiment's time-out (the language-model one).
    std::uint64_t timeout_ms = 5000;
};

}  // namespace parlanto::realtime
