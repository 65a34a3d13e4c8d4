/*
 * Ranks output devices for playback and derives the label and format of a device. The ranking is a
 * series of passes over the same list, from most to least wanted, where a device keeps the reason
 * of the first pass that took it. The functions hold no state and depend on their arguments alone.
 */
#include "audio/output_devices.h"

#include <algorithm>

namespace parlanto::audio {

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

}  // namespace

// With a virtual default A, physical B and C, and "c" requested, the result is C as
// requested-physical, B as physical-fallback and A as default-last-resort. A requested virtual
// device gets no priority and falls to the last two passes. An empty device list gives an empty
// result.
std::vector<OutputCandidate> output_device_candidates(const std::optional<std::string>& requested,
                                                      const std::vector<OutputDevice>& devices) {
    std::vector<OutputCandidate> out;
    // Devices are told apart by device_id, so two that share a name both stay in the list.
    auto listed = [&](std::uint32_t id) {
        return std::any_of(out.begin(), out.end(), [&](const OutputCandidate& c) { return c.device.device_id == id; });
    };
    if (requested) {
        for (const auto& d : devices) {
            if (!d.is_virtual && equals_ignoring_ascii_case(d.name, *requested)) {
                out.push_back({d, kRequestedPhysical});
                break;
            }
        }
    }
    for (const auto& d : devices) {
        if (d.is_default && !d.is_virtual) {
            if (!listed(d.device_id)) out.push_back({d, kDefaultPhysical});
            // The break applies even when the default is already listed, so a requested device
            // that is also the default keeps its requested-physical reason.
            break;
        }
    }
    for (const auto& d : devices) {
        if (!d.is_virtual && !listed(d.device_id)) out.push_back({d, kPhysicalFallback});
    }
    for (const auto& d : devices) {
        if (d.is_default) {
            if (!listed(d.device_id)) out.push_back({d, kDefaultLastResort});
            break;
        }
    }
    for (const auto& d : devices) {
        if (!listed(d.device_id)) out.push_back({d, kLastResort});
    }
    return out;
}

std::string transport_type_label(std::uint32_t t) {
    if (t == 0) return "unknown";
    std::string out;
    // Reads the code from its highest byte down: 0x75736220 gives "usb " and, after the trailing
    // space is trimmed, "usb". Bytes outside printable ASCII become '?'.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto b = std::uint8_t(t >> shift);
        out += (b >= 32 && b <= 126) ? char(b) : '?';
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\n' || out.back() == '\r' ||
                            out.back() == '\f' || out.back() == '\v'))
        out.pop_back();
    return out;
}

std::uint32_t output_rate_for(const OutputDevice& device) {
    return device.nominal_sample_rate < 8000 ? 48000 : device.nominal_sample_rate;
}

std::uint16_t output_channels_for(const OutputDevice& device) {
    // A count of 0 becomes 1 and 6 becomes 2, so the narrowing cast cannot lose anything.
    return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(device.output_channels, 1, 2));
}

}  // namespace parlanto::audio
