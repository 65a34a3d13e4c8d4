/*
 * Looks the AudioHost up in the application state on each call, so a host registered later is
 * picked up by the next one. Without a host both factories still return an object, so a caller
 * meets the problem as an error from start, not as a null pointer.
 */
#include "audio/host.h"

#include "platform/shell/app.h"

namespace parlanto::audio {

namespace {

class MissingHostCapture final : public AudioCapture {
public:
    Result<StartedCapture> start(CaptureConfig, FrameSender, StopFlag) override { return err(kNoAudioHost); }
    std::vector<CaptureDevice> list_devices() override { return {}; }
};

}  // namespace

std::shared_ptr<AudioHost> audio_host(platform::shell::App& app) { return app.try_state<AudioHost>(); }

std::unique_ptr<AudioCapture> meeting_capture(platform::shell::App& app) {
    if (auto host = audio_host(app)) return host->meeting_capture();
    return std::make_unique<MissingHostCapture>();
}

std::unique_ptr<AudioCapture> microphone_capture(platform::shell::App& app, std::uint32_t max_rate) {
    if (auto host = audio_host(app)) return host->microphone_capture(max_rate);
    return std::make_unique<MissingHostCapture>();
}

}  // namespace parlanto::audio
