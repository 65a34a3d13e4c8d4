#pragma once
// A HAL output unit on one output device, fed by a render callback on the
// audio thread. Used by the local test playback and by the renderer helper.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "audio_platform/macos/output_devices.h"
#include "support/result.h"

namespace parlanto::audio_platform::macos::core_audio {

// A running output unit; stopped and released when dropped.
class OutputAudioUnit {
public:
    OutputAudioUnit(const OutputAudioUnit&) = delete;
    OutputAudioUnit& operator=(const OutputAudioUnit&) = delete;
    OutputAudioUnit(OutputAudioUnit&&) noexcept;
    OutputAudioUnit& operator=(OutputAudioUnit&&) noexcept;
    ~OutputAudioUnit();

    // Stops the unit, waiting for a callback in progress; the stop's error
    // text ("stop HAL output audio unit failed: {}"). The unit is released
    // when dropped.
    Status stop();

    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint16_t channels() const { return channels_; }

    struct Impl;

private:
    friend Result<OutputAudioUnit> start_output_audio_unit(const audio::OutputDevice&, audio::RenderCallback);
    OutputAudioUnit(std::unique_ptr<Impl> impl, std::uint32_t rate, std::uint16_t channels);

    std::unique_ptr<Impl> impl_;
    std::uint32_t sample_rate_ = 0;
    std::uint16_t channels_ = 0;
};

// Creates the unit on the device, sets packed interleaved 32-bit float at the
// device's output format (audio::output_rate_for, output_channels_for), installs the callback and starts it. Errors:
// "create HAL output audio unit failed: {}", "set HAL output stream format
// failed: {}", "set HAL output render callback failed: {}", "start HAL output
// audio unit failed: {}".
Result<OutputAudioUnit> start_output_audio_unit(const audio::OutputDevice& device, audio::RenderCallback callback);

}  // namespace parlanto::audio_platform::macos::core_audio
