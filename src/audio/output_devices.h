#pragma once
// Output devices as the audio host lists them, the order in which playback
// tries them (physical devices first, virtual ones last, each with its
// reason), the format a device is driven at, and a running output stream fed
// by a render callback on the audio thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlanto::audio {

struct OutputDevice {
    std::string name;
    std::uint32_t device_id = 0;
    std::uint32_t transport_type = 0;  // four-character code; 0 unknown
    std::uint32_t nominal_sample_rate = 0;
    std::uint32_t output_channels = 0;
    bool is_default = false;
    bool is_virtual = false;
    bool operator==(const OutputDevice&) const = default;
};

struct OutputCandidate {
    OutputDevice device;
    std::string_view reason;  // one of the five reasons below
};

inline constexpr std::string_view kRequestedPhysical = "requested-physical";
inline constexpr std::string_view kDefaultPhysical = "default-physical";
inline constexpr std::string_view kPhysicalFallback = "physical-fallback";
inline constexpr std::string_view kDefaultLastResort = "default-last-resort";
inline constexpr std::string_view kLastResort = "last-resort";

// The requested physical device (name without regard to ASCII case), the
// default physical one, the other physical ones, then the default and the
// rest; each device once.
std::vector<OutputCandidate> output_device_candidates(const std::optional<std::string>& requested,
                                                      const std::vector<OutputDevice>& devices);

// The transport code as its four printable characters ("unknown" for 0).
std::string transport_type_label(std::uint32_t transport_type);

// The format a device is driven at: its nominal rate (48000 Hz below 8000 Hz)
// and its output channel count clamped to 1..2.
std::uint32_t output_rate_for(const OutputDevice& device);
std::uint16_t output_channels_for(const OutputDevice& device);

// Called on the real-time thread with the frame count and one interleaved
// buffer of frames × channels floats. It must not lock, allocate, log or block.
using RenderCallback = std::function<void(std::uint32_t frames, std::span<float> buffer)>;

// A running output on one device; stopped and released when dropped.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    virtual std::uint32_t sample_rate() const = 0;
    virtual std::uint16_t channels() const = 0;
};

}  // namespace parlanto::audio
