// Polling for a condition that another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace parlanto::test {

/// Polls `f` every `step` until it holds or `within` has passed; the last
/// answer counts, so a condition met at the deadline is not missed.
template <class F>
bool eventually(F f, std::chrono::milliseconds within, std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(step);
    }
    return f();
}

}  // namespace parlanto::test
