#pragma once
// Output devices from the shim's device records: which devices count as
// virtual, and the listing the audio host answers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/output_devices.h"
#include "support/result.h"

namespace parlanto::audio_platform::macos {

struct vp_audio_output_device;

namespace core_audio {

Result<std::vector<audio::OutputDevice>> list_output_devices();
bool is_virtual_output(std::uint32_t transport_type, bool shim_virtual, std::string_view name);
// One shim record as a device (name lossy UTF-8, rate rounded and clamped).
audio::OutputDevice from_record(const vp_audio_output_device& record);
std::uint32_t round_rate(double rate);
// The name of the first output device flagged as the system default.
Result<std::string> default_output_device_name();

}  // namespace core_audio
}  // namespace parlanto::audio_platform::macos
