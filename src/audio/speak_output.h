#pragma once
// The speak output: where synthesised speech is played so that a meeting
// application hears it as a microphone. `SpeakOutputState` holds the one
// active output for the whole run; the audio host makes it at start-up.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/playback_manager.h"
#include "diagnostics/latency.h"
#include "support/result.h"

namespace parlanto::platform::shell {
class App;
}

namespace parlanto::audio {

inline constexpr const char* kMeetingMicName = "Parlanto Microphone";
inline constexpr const char* kMeetingMicUid = "com.parlanto.microphone";

struct SpeakOutputStatus {
    bool ready = false;
    std::string name = kMeetingMicName;
    std::string uid = kMeetingMicUid;
    bool monitor_enabled = false;
    std::optional<std::int32_t> renderer_pid;
    nlohmann::ordered_json to_json() const;
};

// Every operation may be called from any thread; implementations lock for
// themselves. Playback operations join this interface with the renderer
// helper that carries them.
class SpeakOutput {
public:
    virtual ~SpeakOutput() = default;
    // Releases the output: helper process, sockets and devices.
    virtual void shutdown() = 0;
    virtual SpeakOutputStatus status() = 0;
    // Makes the output ready, starting it or reusing the running one. The
    // monitor flag lets the user hear the speech locally; the output name
    // (blank for none) chooses the real device the speech is played on.
    virtual Status ensure(platform::shell::App& app, bool monitor, const std::optional<std::string>& output) = 0;
    // Plays one whole utterance (interleaved samples at the source rate);
    // returns once it has been handed over, not when it has been heard.
    virtual Status play(platform::shell::App& app, std::uint64_t playback_id, PlaybackOwner owner,
                        std::uint32_t sample_rate, std::uint16_t channels, std::span<const float> samples,
                        std::uint64_t delay_ms, bool monitor,
                        std::optional<diagnostics::latency::LatencyTrace> trace) = 0;
    // One chunk of an utterance streamed while it is synthesised: sequence 0
    // opens it, the final chunk closes it.
    virtual Status stream_pcm(platform::shell::App& app, std::uint64_t playback_id, PlaybackOwner owner,
                              std::uint32_t sample_rate, std::uint16_t channels, std::span<const float> samples,
                              std::uint64_t sequence, bool final_chunk, bool monitor,
                              std::optional<diagnostics::latency::LatencyTrace> trace) = 0;
    // true when the command reached a live output, false when none was live.
    virtual Result<bool> pause(std::uint64_t playback_id) = 0;
    virtual Result<bool> resume(std::uint64_t playback_id) = 0;
    virtual Result<bool> stop(std::uint64_t playback_id) = 0;
    virtual Status set_monitor_enabled(bool enabled) = 0;
    virtual void set_monitor_target(const std::optional<std::string>& source) = 0;
};

struct SpeakOutputState {
    std::unique_ptr<SpeakOutput> output;
};

}  // namespace parlanto::audio
