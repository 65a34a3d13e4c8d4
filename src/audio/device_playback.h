#pragma once
// Whole-WAV playback. Into the virtual microphone through the speak output
// (`start_dual_playback_with_owner` and the three `play_wav_dual*` commands),
// and the local test playback on a physical output device through an output
// stream of the audio host driven from this process (`play_wav_to_device`).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/playback_manager.h"
#include "audio/output_devices.h"
#include "runtime/runtime.h"
#include "support/result.h"

namespace parlanto::platform::shell {
class App;
}

namespace parlanto::audio {

class AudioHost;

// The most values a resampled local test buffer may hold.
inline constexpr std::uint64_t kMaxPlaybackValues = 64ull << 20;

// The sound of one local test playback, shared by its playback thread and the
// render callback.
struct PlaybackBuffer {
    std::mutex mu;
    std::vector<float> samples;  // at the output's rate and channel count
    std::size_t position = 0;    // frames played
    bool finished = false;
};

// One output buffer of the local test playback. Only try-locks the buffer;
// never allocates, logs or blocks. Writes silence while the lock is busy,
// stopped (and then marks the buffer finished) or paused.
void render_playback(PlaybackBuffer& buffer, const std::atomic<bool>& output_stop, const std::atomic<bool>& pause,
                     std::uint16_t channels, std::uint32_t frames, std::span<float> out) noexcept;

// The candidates without virtual devices, in the same order.
std::vector<OutputCandidate> local_test_output_candidates(const std::vector<OutputCandidate>& candidates);

// Decodes the WAV, replaces the current playback and hands the samples to the
// speak output's `play`. Blocking; answers the new playback id.
Result<std::uint64_t> start_dual_playback_with_owner(platform::shell::App& app, std::string_view wav_base64,
                                                     const std::optional<std::string>& virtual_device,
                                                     std::uint64_t delay_ms, bool monitor, PlaybackOwner owner);

// Starts the playback thread on the first candidate whose output starts on
// `host`, and waits at most 5 s for that start. Answers the thread (it ends
// when the sound has played or the output stop flag is raised).
Result<std::thread> spawn_core_audio_controlled_playback(std::shared_ptr<AudioHost> host,
                                                         std::vector<OutputCandidate> candidates,
                                                         std::uint32_t source_rate, std::uint16_t source_channels,
                                                         std::vector<float> samples, std::uint64_t playback_id,
                                                         Flag output_stop, Flag pause);

// The blocking body of `play_wav_to_device`.
Result<std::uint64_t> play_wav_to_device_blocking(platform::shell::App& app, std::string_view wav_base64,
                                                  const std::optional<std::string>& device_name);

// The commands; each runs its device and speak-output work on the blocking pool.
runtime::Task<Result<std::uint64_t>> play_wav_dual(platform::shell::App& app, std::string wav_base64,
                                                   std::optional<std::string> virtual_device, bool play_to_speaker);
runtime::Task<Result<std::uint64_t>> play_wav_dual_with_delay(platform::shell::App& app, std::string wav_base64,
                                                              std::optional<std::string> virtual_device,
                                                              std::uint64_t delay_ms, bool play_to_speaker);
runtime::Task<Result<std::uint64_t>> play_wav_dual_from_path(platform::shell::App& app, std::string path,
                                                             std::optional<std::string> virtual_device,
                                                             bool play_to_speaker);
runtime::Task<Result<std::uint64_t>> play_wav_to_device(platform::shell::App& app, std::string wav_base64,
                                                        std::optional<std::string> device_name);

}  // namespace parlanto::audio
