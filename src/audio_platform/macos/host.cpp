/*
 * Puts the platform's capture, device and output functions behind the audio::AudioHost interface.
 * The host holds no state: each factory call makes a new object that the caller owns, and the
 * listing calls forward directly to the platform functions.
 */
#include "audio_platform/macos/host.h"

#include "audio_platform/macos/microphone.h"
#include "audio_platform/macos/output_devices.h"
#include "audio_platform/macos/output_unit.h"
#include "audio_platform/macos/process_tap.h"
#include "audio_platform/macos/virtual_mic.h"

namespace parlanto::audio_platform::macos {

namespace {

// Owns the running output unit on behalf of the caller, so the unit lives exactly as long as the
// stream object that start_output returns.
class UnitStream final : public audio::OutputStream {
public:
    explicit UnitStream(core_audio::OutputAudioUnit unit) : unit_(std::move(unit)) {}
    std::uint32_t sample_rate() const override { return unit_.sample_rate(); }
    std::uint16_t channels() const override { return unit_.channels(); }

private:
    core_audio::OutputAudioUnit unit_;
};

class MacosAudioHost final : public audio::AudioHost {
public:
    std::unique_ptr<audio::AudioCapture> meeting_capture() override { return std::make_unique<ProcessTapCapture>(); }
    std::unique_ptr<audio::AudioCapture> microphone_capture(std::uint32_t max_rate) override {
        return std::make_unique<MicrophoneCapture>(max_rate);
    }
    // The macos:: qualifier is needed: the unqualified name would find this member and call it
    // again without end.
    Result<std::vector<std::string>> list_input_device_names() override { return macos::list_input_device_names(); }
    Result<std::vector<audio::OutputDevice>> list_output_devices() override {
        return core_audio::list_output_devices();
    }
    Result<std::string> default_output_device_name() override { return core_audio::default_output_device_name(); }
    Result<std::unique_ptr<audio::OutputStream>> start_output(const audio::OutputDevice& device,
                                                              audio::RenderCallback render) override {
        auto unit = core_audio::start_output_audio_unit(device, std::move(render));
        if (!unit) return err(unit.error());
        // The unit is moved into the wrapper, then the pointer is converted to the interface type
        // that the Result carries.
        return std::unique_ptr<audio::OutputStream>(std::make_unique<UnitStream>(std::move(*unit)));
    }
    std::unique_ptr<audio::SpeakOutput> make_speak_output() override { return std::make_unique<VirtualMicManager>(); }
};

}  // namespace

std::unique_ptr<audio::AudioHost> make_audio_host() { return std::make_unique<MacosAudioHost>(); }

}  // namespace parlanto::audio_platform::macos
