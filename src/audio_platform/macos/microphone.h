#pragma once
// Microphone capture on the HAL's input streams (SimHAL here), and the input
// devices as the device picker lists them.
//
// Real-time path: the input callback takes its sample block from a pool made
// when the stream starts, so it neither allocates nor locks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "platform/simhal/simhal.h"
#include "support/result.h"

namespace parlanto::audio_platform::macos {

using platform::simhal::InputStreamConfig;
using platform::simhal::SampleFormat;
using platform::simhal::SupportedInputRange;

// Picks the stream configuration: among F32/I16/U16 ranges the greatest
// (min(ceiling, max rate), format rank), the last of equals; else the default
// configuration when it has one of those formats. nullopt: none usable.
std::optional<InputStreamConfig> select_input_config(const Result<std::vector<SupportedInputRange>>& ranges,
                                                     const Result<InputStreamConfig>& default_config,
                                                     std::uint32_t ceiling);

// The names of the host's input devices in the HAL's order, an unreadable
// name as audio::kUnknownDeviceName; the error is the HAL's.
Result<std::vector<std::string>> list_input_device_names();

class MicrophoneCapture final : public audio::AudioCapture {
public:
    // `max_rate`: the rate ceiling (the capture section's max_rate of the
    // remote client configuration).
    explicit MicrophoneCapture(std::uint32_t max_rate = audio::capture::kDefaultMaxRate) : max_rate_(max_rate) {}
    Result<audio::StartedCapture> start(audio::CaptureConfig config, audio::FrameSender frames,
                                        audio::StopFlag stop) override;
    // The real microphones (input streams, not a virtual microphone).
    std::vector<audio::CaptureDevice> list_devices() override;

private:
    std::uint32_t max_rate_;
};

}  // namespace parlanto::audio_platform::macos
