#pragma once
// The audio host: what the platform offers the audio layer. Captures (a
// meeting application's own audio, a microphone) and the input devices, the
// output devices and a stream on one of them, and the speak output. Start-up picks the
// implementation (src/audio_platform) and registers it as a shared state of
// the application; the audio layer and the pipelines reach it through the
// application handle and never name the platform.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio/output_devices.h"
#include "audio/speak_output.h"
#include "support/result.h"

namespace parlanto::platform::shell {
class App;
}

namespace parlanto::audio {

inline constexpr const char* kNoAudioHost = "audio host is not available";

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // Capture of the meeting application named by the capture's device.
    virtual std::unique_ptr<AudioCapture> meeting_capture() = 0;
    // Microphone capture; `max_rate` is the rate ceiling.
    virtual std::unique_ptr<AudioCapture> microphone_capture(std::uint32_t max_rate) = 0;
    // The names of the input devices in the platform's order (one whose name
    // cannot be read as kUnknownDeviceName); the error is the platform's.
    virtual Result<std::vector<std::string>> list_input_device_names() = 0;
    virtual Result<std::vector<OutputDevice>> list_output_devices() = 0;
    // The name of the output device flagged as the system default.
    virtual Result<std::string> default_output_device_name() = 0;
    // Starts an output on `device` at output_rate_for / output_channels_for
    // the device, fed by `render`.
    virtual Result<std::unique_ptr<OutputStream>> start_output(const OutputDevice& device, RenderCallback render) = 0;
    // The speak output of the run (made once, at start-up).
    virtual std::unique_ptr<SpeakOutput> make_speak_output() = 0;
};

// The host start-up registered; null before that (and in checks that
// register none).
std::shared_ptr<AudioHost> audio_host(platform::shell::App& app);

// The host's meeting capture; without a host, a capture whose start fails
// with kNoAudioHost.
std::unique_ptr<AudioCapture> meeting_capture(platform::shell::App& app);

// The host's microphone capture at the rate ceiling `max_rate`; without a
// host, a capture whose start fails with kNoAudioHost and that lists no
// devices.
std::unique_ptr<AudioCapture> microphone_capture(platform::shell::App& app,
                                                 std::uint32_t max_rate = capture::kDefaultMaxRate);

}  // namespace parlanto::audio
