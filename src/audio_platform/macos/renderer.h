#pragma once
// The renderer helper: the same executable started with "--parlanto-renderer
// CONTROL AUDIO TOKEN [OUTPUT]". It starts a HAL output, connects back to the
// application's two sockets, authenticates on both, then plays what arrives
// on the audio channel and obeys the control channel until "shutdown".
// Exit code 0 after "shutdown", 1 after any error.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace parlanto::audio_platform::macos::renderer {

inline constexpr const char* kHelperSwitch = "--parlanto-renderer";

struct HelperConfig {
    std::string control_path;
    std::string audio_path;
    std::string token;
    std::optional<std::string> requested_output;
    // The process that must be listening on both sockets (the parent).
    pid_t expected_peer = 0;
};

// nullopt when the switch is absent or fewer than three arguments follow it;
// otherwise the helper's exit code.
std::optional<int> run_helper_from_args(const std::vector<std::string>& args);
// The helper's whole life after the arguments.
int run_helper(const HelperConfig& config);

struct SharedState;
struct SharedOutput;
class EventQueue;

// Handles control commands until "shutdown" (success) or an error: a read
// failure ("control channel closed: {}"), an invalid line, or a failed
// authentication ("renderer control authentication failed"). No command acts
// before the application's "authenticate" has matched.
Status control_loop(int fd, const std::string& token, std::chrono::steady_clock::time_point start, EventQueue& events,
                    SharedState& state, SharedOutput& output);

// The output's part of the clean-up: stops the HAL output unit, prints
// "[renderer:output] shutdown HAL stop={}" with the stop's result, disposes of
// the unit and drops the default-output listener.
void release_output_for_shutdown(SharedOutput& output);

// Connects to the socket, up to 100 attempts 20 ms apart; the stream's fd.
Result<int> connect_with_retry(const std::string& path);

}  // namespace parlanto::audio_platform::macos::renderer
