#pragma once
// The updater's transport: one HTTPS GET through the service HTTP client,
// streamed to the caller, no redirects, only a 200 answer accepted and the
// body capped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace parlanto::infra {

struct UpdateFetchRequest {
    std::string url;
    std::chrono::milliseconds timeout{15'000};
    std::size_t max_bytes = 64 * 1024;
    std::function<void(std::optional<std::uint64_t>)> on_length;
    std::function<bool(std::string_view)> on_chunk;
};

// Blocking: call it from a thread of its own, never from an async task.
Status update_fetch(const UpdateFetchRequest& request);

}  // namespace parlanto::infra
