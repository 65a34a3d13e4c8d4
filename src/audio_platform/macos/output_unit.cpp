/*
 * Plays audio on one chosen device by letting the HAL pull samples through a render callback.
 * Starting builds a heap-held state block, configures the unit from it and starts it last; from
 * then on the audio thread calls back into that block. The handle can move freely because the
 * block stays put, and destroying the block stops and disposes the unit.
 */
#include "audio_platform/macos/output_unit.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/simhal/simhal.h"

namespace parlanto::audio_platform::macos::core_audio {

namespace hal = platform::simhal;

// The HAL keeps a raw pointer to this object as the callback's ref, so it must stay at one address
// until the unit is disposed.
struct OutputAudioUnit::Impl {
    hal::AudioUnit unit = nullptr;
    audio::RenderCallback callback;
    std::uint16_t channels = 1;
    bool stopped = false;

    static hal::OSStatus render(void* ref, std::uint32_t*, const hal::TimeStamp*, std::uint32_t, std::uint32_t frames,
                                hal::AudioBufferList* io) {
        auto* self = static_cast<Impl*>(ref);
        if (!io || io->count == 0 || !io->buffers[0].data) return hal::kNoErr;
        auto* data = static_cast<float*>(io->buffers[0].data);
        const std::size_t room = io->buffers[0].byte_size / sizeof(float);
        std::span<float> buffer(data, room);
        // For example, 512 frames of 2 channels need 1024 floats, a buffer of 4096 bytes.
        if (std::size_t(frames) * self->channels != room) {
            // Not the layout the unit was configured for: play silence.
            std::fill(buffer.begin(), buffer.end(), 0.0f);
            return hal::kNoErr;
        }
        self->callback(frames, buffer);
        return hal::kNoErr;
    }

    // This body runs before the members are destroyed, so callback and channels stay valid until
    // the unit has stopped.
    ~Impl() {
        if (unit) {
            if (!stopped) hal::output_unit_stop(unit);  // waits for a callback in progress
            hal::output_unit_dispose(unit);
        }
    }
};

OutputAudioUnit::OutputAudioUnit(std::unique_ptr<Impl> impl, std::uint32_t rate, std::uint16_t channels)
    : impl_(std::move(impl)), sample_rate_(rate), channels_(channels) {}
OutputAudioUnit::OutputAudioUnit(OutputAudioUnit&&) noexcept = default;
OutputAudioUnit& OutputAudioUnit::operator=(OutputAudioUnit&&) noexcept = default;
OutputAudioUnit::~OutputAudioUnit() = default;

Status OutputAudioUnit::stop() {
    // Repeated calls and calls on a moved-from object succeed without touching the HAL.
    if (!impl_ || !impl_->unit || impl_->stopped) return {};
    // A failed stop is tried again when the unit is released.
    if (hal::OSStatus s = hal::output_unit_stop(impl_->unit); s != hal::kNoErr)
        return err(fmt::format("stop HAL output audio unit failed: OSStatus {}", s));
    impl_->stopped = true;
    return {};
}

// Every early return below drops impl, whose destructor releases the unit, so the error paths need
// no cleanup of their own.
Result<OutputAudioUnit> start_output_audio_unit(const audio::OutputDevice& device, audio::RenderCallback callback) {
    const std::uint32_t rate = audio::output_rate_for(device);
    const std::uint16_t channels = audio::output_channels_for(device);
    auto impl = std::make_unique<OutputAudioUnit::Impl>();
    // Callback and channel count are stored before the unit starts, since render may run on the
    // audio thread before this function returns.
    impl->callback = std::move(callback);
    impl->channels = channels;
    auto status_text = [](hal::OSStatus s) { return fmt::format("OSStatus {}", s); };

    if (hal::OSStatus s = hal::output_unit_new(&impl->unit); s != hal::kNoErr) {
        // A null unit keeps ~Impl from stopping or disposing something that was never created.
        impl->unit = nullptr;
        return err(fmt::format("create HAL output audio unit failed: {}", status_text(s)));
    }
    if (hal::OSStatus s = hal::output_unit_set_device(impl->unit, device.device_id); s != hal::kNoErr)
        return err(fmt::format("create HAL output audio unit failed: {}", status_text(s)));
    if (hal::OSStatus s = hal::output_unit_set_format(impl->unit, hal::float_format(rate, channels)); s != hal::kNoErr)
        return err(fmt::format("set HAL output stream format failed: {}", status_text(s)));
    if (hal::OSStatus s = hal::output_unit_set_render_callback(impl->unit, &OutputAudioUnit::Impl::render, impl.get());
        s != hal::kNoErr)
        return err(fmt::format("set HAL output render callback failed: {}", status_text(s)));
    if (hal::OSStatus s = hal::output_unit_initialize(impl->unit); s != hal::kNoErr)
        return err(fmt::format("start HAL output audio unit failed: {}", status_text(s)));
    if (hal::OSStatus s = hal::output_unit_start(impl->unit); s != hal::kNoErr)
        return err(fmt::format("start HAL output audio unit failed: {}", status_text(s)));
    return OutputAudioUnit(std::move(impl), rate, channels);
}

}  // namespace parlanto::audio_platform::macos::core_audio
