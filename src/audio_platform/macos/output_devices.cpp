#include "audio_platform/macos/output_devices.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "audio_platform/macos/process_tap_shim.h"

namespace parlanto::audio_platform::macos::core_audio {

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

std::uint32_t round_rate(double rate) {
    if (std::isnan(rate) || rate <= 0) return 0;
    const double r = std::round(rate);  // halves away from zero
    if (r >= double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(r);
}

bool is_virtual_output(std::uint32_t transport_type, bool shim_virtual, std::string_view name) {
    if (shim_virtual) return true;
    if (transport_type != 0) return false;
    const std::string n = lower_ascii(name);
    for (std::string_view marker : {"parlanto microphone", "sokujivirtualaudio", "virtual", "loopback", "soundflower"}) {
        if (n.find(marker) != std::string::npos) return true;
    }
    return false;
}

std::string transport_type_label(std::uint32_t t) {
    if (t == 0) return "unknown";
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto b = std::uint8_t(t >> shift);
        out += (b >= 32 && b <= 126) ? char(b) : '?';
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\n' || out.back() == '\r' ||
                            out.back() == '\f' || out.back() == '\v'))
        out.pop_back();
    return out;
}

CoreAudioOutputDevice from_record(const vp_audio_output_device& r) {
    CoreAudioOutputDevice d;
    d.name = record_text(r.name, sizeof r.name);
    d.device_id = r.device_id;
    d.transport_type = r.transport_type;
    d.nominal_sample_rate = round_rate(r.nominal_sample_rate);
    d.output_channels = r.output_channels;
    d.is_default = r.is_default != 0;
    d.is_virtual = is_virtual_output(r.transport_type, r.is_virtual != 0, d.name);
    return d;
}

Result<std::vector<CoreAudioOutputDevice>> list_output_devices() {
    const std::size_t size = vp_audio_output_device_size();
    if (size != sizeof(vp_audio_output_device)) {
        return err(fmt::format("CoreAudio output device ABI mismatch: expected {} bytes, shim reports {} bytes",
                               sizeof(vp_audio_output_device), size));
    }
    vp_audio_output_device* records = nullptr;
    std::size_t count = 0;
    if (OSStatus s = vp_list_audio_output_devices(&records, &count); s != 0) {
        return err(fmt::format("enumerate CoreAudio output devices failed: OSStatus {}", s));
    }
    std::vector<CoreAudioOutputDevice> out;
    if (!records || count == 0) {
        vp_free_audio_output_devices(records);
        return out;
    }
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(from_record(records[i]));
    vp_free_audio_output_devices(records);
    return out;
}

std::vector<OutputCandidate> output_device_candidates(const std::optional<std::string>& requested,
                                                      const std::vector<CoreAudioOutputDevice>& devices) {
    std::vector<OutputCandidate> out;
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

Result<std::string> default_output_device_name() {
    auto devices = list_output_devices();
    if (!devices) return err(devices.error());
    for (const auto& d : *devices) {
        if (d.is_default) return d.name;
    }
    return err("没有可用的默认输出设备");
}

}  // namespace parlanto::audio_platform::macos::core_audio
