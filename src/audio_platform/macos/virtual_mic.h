#pragma once
// The virtual microphone "Parlanto Microphone": a renderer helper process
// plays the speech and a public tap of its output, wrapped in a public
// aggregate device, is what meeting applications select. The manager starts
// nothing until the first playback asks for it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio_platform/speak_output.h"

namespace parlanto::audio_platform::macos {

// One running helper session.
struct RendererSession {
    std::uint64_t generation = 0;
    std::int32_t renderer_pid = 0;
    bool monitor_enabled = false;
};

class VirtualMicManager final : public SpeakOutput {
public:
    VirtualMicManager() = default;
    ~VirtualMicManager() override;

    void shutdown() override;
    SpeakOutputStatus status() override;
    Status play(platform::shell::App& app, std::uint64_t playback_id, audio::PlaybackOwner owner,
                std::uint32_t sample_rate, std::uint16_t channels, std::span<const float> samples,
                std::uint64_t delay_ms, bool monitor, std::optional<diagnostics::latency::LatencyTrace> trace) override;
    Status stream_pcm(platform::shell::App& app, std::uint64_t playback_id, audio::PlaybackOwner owner,
                      std::uint32_t sample_rate, std::uint16_t channels, std::span<const float> samples,
                      std::uint64_t sequence, bool final_chunk, bool monitor,
                      std::optional<diagnostics::latency::LatencyTrace> trace) override;
    Result<bool> pause(std::uint64_t playback_id) override;
    Result<bool> resume(std::uint64_t playback_id) override;
    Result<bool> stop(std::uint64_t playback_id) override;
    Status set_monitor_enabled(bool enabled) override;
    void set_monitor_target(const std::optional<std::string>& source) override;

private:
    // Pause, resume and stop: false when there is no live session.
    Result<bool> send_control(const char* command, std::uint64_t playback_id);
    bool live_locked() const;
    void drop_session_locked();

    std::shared_ptr<std::atomic<std::uint64_t>> current_generation_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::mutex session_mu_;
    std::optional<RendererSession> session_;
};

}  // namespace parlanto::audio_platform::macos
