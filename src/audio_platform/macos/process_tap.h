#pragma once
// Meeting audio capture through a private process tap: ProcessTapCapture
// resolves the selected meeting application, watches its processes for exit
// and taps them through a private aggregate device. Each I/O cycle becomes one
// CapturedFrame handed to the pipeline's queue without waiting.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio_platform/macos/meeting_sources.h"
#include "audio_platform/macos/process_tap_shim.h"
#include "commands/person_texts.h"

namespace parlanto::audio_platform::macos {

inline const Error kTargetExitedText =
    commands::capture_error(ErrorKind::TargetExited, commands::person_error("MEETING_APP_EXITED"));
inline const Error kNoTapObjectText = commands::person_error("NO_TAP_OBJECT");

// Watches the pids of the tapped processes (pidfd per process). Never waits.
class SourceExitMonitor {
public:
    static Result<SourceExitMonitor> create(const std::vector<std::int32_t>& pids);
    SourceExitMonitor(SourceExitMonitor&& other) noexcept;
    SourceExitMonitor& operator=(SourceExitMonitor&& other) noexcept;
    SourceExitMonitor(const SourceExitMonitor&) = delete;
    SourceExitMonitor& operator=(const SourceExitMonitor&) = delete;
    ~SourceExitMonitor();

    // Nothing while a watched process lives; the target_exited text once all
    // have exited (and on every later call); target_monitor when polling fails.
    std::optional<Error> runtime_error();
    std::set<std::int32_t> pids() const;
    void close();

private:
    SourceExitMonitor() = default;
    struct Watch {
        std::int32_t pid;
        int fd;
    };
    std::vector<Watch> watches_;
};

// Everything the PCM callback needs; stays at one address for the tap's life.
struct CallbackContext {
    CallbackContext(audio::FrameSender sender, audio::StopFlag stop, audio::CaptureObservation observation,
                    std::size_t pool_blocks, std::size_t block_samples);
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> samples{0};
    audio::DroppedFrameCounter dropped{"process-tap:private"};
    audio::FrameSender sender;
    audio::StopFlag stop;
    audio::CaptureObservation observation;
    audio::SamplePool pool;  // sample blocks for the real-time path
};

// The shim's PCM callback (real-time thread; the context is a CallbackContext).
void receive_pcm(const float* data, std::size_t samples, std::uint32_t sample_rate, std::uint32_t channels,
                 void* context);

class PrivateTapSession final : public audio::CaptureSession {
public:
    static Result<std::unique_ptr<PrivateTapSession>> start(const std::vector<std::uint32_t>& objects,
                                                            audio::FrameSender sender, audio::StopFlag stop,
                                                            audio::CaptureObservation observation);
    ~PrivateTapSession() override;

    bool is_process_tap() const override { return true; }
    std::optional<Error> runtime_error() override { return exit_monitor_.runtime_error(); }

    SourceExitMonitor& exit_monitor() { return exit_monitor_; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint16_t channels() const { return channels_; }
    const vp_tap_session* raw() const { return raw_; }
    const CallbackContext& context() const { return *context_; }

private:
    PrivateTapSession(SourceExitMonitor monitor, std::unique_ptr<CallbackContext> context, vp_tap_session* raw,
                      std::uint32_t rate, std::uint16_t channels)
        : exit_monitor_(std::move(monitor)),
          context_(std::move(context)),
          raw_(raw),
          sample_rate_(rate),
          channels_(channels) {}
    SourceExitMonitor exit_monitor_;
    std::unique_ptr<CallbackContext> context_;
    vp_tap_session* raw_ = nullptr;
    std::uint32_t sample_rate_ = 0;
    std::uint16_t channels_ = 0;
};

// Teams taps only its primary process object; every other application the
// mixdown of all its detected objects, primary first.
std::vector<std::uint32_t> formal_tap_object_ids(const ProcessAudioSource& source);

class ProcessTapCapture final : public audio::AudioCapture {
public:
    Result<audio::StartedCapture> start(audio::CaptureConfig config, audio::FrameSender frames,
                                        audio::StopFlag stop) override;
    std::vector<audio::CaptureDevice> list_devices() override;
};

}  // namespace parlanto::audio_platform::macos
