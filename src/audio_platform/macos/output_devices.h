#pragma once
// Output devices: the shim's device records as CoreAudioOutputDevice, which
// devices count as virtual, transport labels, and the ordered output
// candidates (physical devices first, virtual ones last) with their reasons.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace parlanto::audio_platform::macos {

struct vp_audio_output_device;

struct CoreAudioOutputDevice {
    std::string name;
    std::uint32_t device_id = 0;
    std::uint32_t transport_type = 0;
    std::uint32_t nominal_sample_rate = 0;
    std::uint32_t output_channels = 0;
    bool is_default = false;
    bool is_virtual = false;
    bool operator==(const CoreAudioOutputDevice&) const = default;
};

struct OutputCandidate {
    CoreAudioOutputDevice device;
    std::string_view reason;  // one of the five reasons below
};

namespace core_audio {

inline constexpr std::string_view kRequestedPhysical = "requested-physical";
inline constexpr std::string_view kDefaultPhysical = "default-physical";
inline constexpr std::string_view kPhysicalFallback = "physical-fallback";
inline constexpr std::string_view kDefaultLastResort = "default-last-resort";
inline constexpr std::string_view kLastResort = "last-resort";

Result<std::vector<CoreAudioOutputDevice>> list_output_devices();
std::vector<OutputCandidate> output_device_candidates(const std::optional<std::string>& requested,
                                                      const std::vector<CoreAudioOutputDevice>& devices);
std::string transport_type_label(std::uint32_t transport_type);
bool is_virtual_output(std::uint32_t transport_type, bool shim_virtual, std::string_view name);
// One shim record as a device (name lossy UTF-8, rate rounded and clamped).
CoreAudioOutputDevice from_record(const vp_audio_output_device& record);
std::uint32_t round_rate(double rate);
// The name of the first output device flagged as the system default.
Result<std::string> default_output_device_name();

}  // namespace core_audio
}  // namespace parlanto::audio_platform::macos
