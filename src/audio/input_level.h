#pragma once
// The input-level check: before a meeting the UI measures a microphone or a
// meeting application's audio for two seconds and shows whether sound
// arrives (peak, RMS, number of values, the source's rate).
//
// At most one check runs at a time; none runs while a realtime pipeline is
// stored or a push-to-talk recording is held. The UI cancels a check by its
// request id, also before it started: every id up to the largest cancelled
// one is refused. The running check's cancel flag is also its capture's stop
// flag, so a cancelled or timed-out check releases its capture at its next
// 10 ms poll.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/capture.h"
#include "runtime/runtime.h"
#include "support/result.h"

namespace parlanto::platform::shell {
class App;
}

namespace parlanto::audio::input_level {

// The check's errors: each text is its code alone, which the answer also
// carries as its "code" for the page to read.
inline const Error kBusy = code_error("AUDIO_LEVEL_BUSY");
inline const Error kCancelled = code_error("AUDIO_LEVEL_CANCELLED");
inline const Error kTimeout = code_error("AUDIO_LEVEL_TIMEOUT");
inline const Error kNoSamples = code_error("AUDIO_LEVEL_NO_SAMPLES");
inline const Error kFailed = code_error("AUDIO_LEVEL_FAILED");

inline constexpr std::chrono::milliseconds kWindow{2000};
inline constexpr std::chrono::milliseconds kTimeLimit{5000};
inline constexpr std::chrono::milliseconds kPoll{10};
inline constexpr std::size_t kQueueFrames = 32;

enum class LevelSource { Microphone, Meeting };

// "microphone" or "meeting"; other values get the reader's own texts.
Result<LevelSource> parse_level_source(const nlohmann::json& v);

struct LevelResult {
    float peak = 0;
    double rms = 0;
    std::uint64_t samples = 0;
    std::uint32_t sample_rate = 0;
    nlohmann::ordered_json to_json() const;  // "peak", "rms", "samples", "sampleRate"
};

// The accumulator of one measurement; values that are not finite are skipped.
struct Levels {
    double sum_squares = 0;
    std::uint64_t count = 0;
    float peak = 0;
    void add(std::span<const float> values) noexcept;
    static Result<LevelResult> finish(const Levels& levels, std::uint32_t sample_rate);
};

// The start stamp of a prepared meeting route, settable once.
class RouteStart {
public:
    void set_once(std::chrono::steady_clock::time_point at);
    std::optional<std::chrono::steady_clock::time_point> get() const;

private:
    mutable std::mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> at_;
};

// The process-wide registry of checks; every field is guarded by `mu`.
struct Checks {
    std::mutex mu;
    std::uint64_t cancelled_up_to = 0;
    std::optional<std::pair<std::uint64_t, StopFlag>> running;
    std::optional<std::shared_ptr<RouteStart>> route_start;

    // With `mu` held: the new check's cancel flag, or CANCELLED / BUSY.
    static Result<StopFlag> begin(Checks& checks, std::uint64_t request_id);
};

Checks& checks();

// Guards the running check: dropping it raises the cancel flag and clears
// the registry's running entry when that entry is still this check's.
class CheckLease {
public:
    CheckLease(Checks& checks, std::uint64_t request_id, StopFlag cancel)
        : checks_(checks), request_id_(request_id), cancel_(std::move(cancel)) {}
    ~CheckLease();
    CheckLease(const CheckLease&) = delete;
    CheckLease& operator=(const CheckLease&) = delete;

private:
    Checks& checks_;
    std::uint64_t request_id_;
    StopFlag cancel_;
};

// Measures `capture` for `window` (blocking; runs on a blocking-pool thread).
Result<LevelResult> measure(AudioCapture& capture, std::optional<std::string> device, StopFlag cancel,
                            std::chrono::milliseconds window);

// One check with the given source: the busy test against the realtime state,
// the registry, the measurement on the blocking pool under `time_limit`.
runtime::Task<Result<LevelResult>> run_check(platform::shell::App& app, std::uint64_t request_id,
                                             std::shared_ptr<AudioCapture> capture, std::optional<std::string> device,
                                             std::chrono::milliseconds time_limit = kTimeLimit);

// The commands. `max_rate` is the microphone's rate ceiling.
runtime::Task<Result<LevelResult>> sample_input_level(platform::shell::App& app, std::uint64_t request_id,
                                                      LevelSource source, std::optional<std::string> device,
                                                      std::uint32_t max_rate);
void cancel_input_level(std::uint64_t request_id);
Status start_prepared_input_level(std::uint64_t request_id);

}  // namespace parlanto::audio::input_level
