/*
 * Turns the shim's C records into device values for the rest of the program. The listing first
 * checks that both sides agree on the record size, then copies every record into an owned value
 * and gives the array back to the shim. An empty listing is a success; looking up the default
 * device fails if no record is flagged.
 */
#include "audio_platform/macos/output_devices.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "audio_platform/macos/process_tap_shim.h"
#include "commands/person_texts.h"

namespace parlanto::audio_platform::macos::core_audio {

std::uint32_t round_rate(double rate) {
    // NaN needs its own test because NaN <= 0 is false, and converting NaN to an integer is
    // undefined.
    if (std::isnan(rate) || rate <= 0) return 0;
    const double r = std::round(rate);  // halves away from zero
    // Clamping comes before the cast, which is undefined out of range: 5e9 gives 4294967295, while
    // 44099.5 gives 44100.
    if (r >= double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(r);
}

bool is_virtual_output(std::uint32_t transport_type, bool shim_virtual, std::string_view name) {
    if (shim_virtual) return true;
    // The shim writes 0 when the transport type can't be read, so the name decides only then: "My
    // VIRTUAL Out" counts as virtual with type 0, not with a known type.
    if (transport_type != 0) return false;
    std::string n(name);
    std::transform(n.begin(), n.end(), n.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    for (std::string_view marker :
         {"parlanto microphone", "sokujivirtualaudio", "virtual", "loopback", "soundflower"}) {
        if (n.find(marker) != std::string::npos) return true;
    }
    return false;
}

audio::OutputDevice from_record(const vp_audio_output_device& r) {
    audio::OutputDevice d;
    d.name = record_text(r.name, sizeof r.name);
    d.device_id = r.device_id;
    d.transport_type = r.transport_type;
    d.nominal_sample_rate = round_rate(r.nominal_sample_rate);
    d.output_channels = r.output_channels;
    d.is_default = r.is_default != 0;
    d.is_virtual = is_virtual_output(r.transport_type, r.is_virtual != 0, d.name);
    return d;
}

Result<std::vector<audio::OutputDevice>> list_output_devices() {
    const std::size_t size = vp_audio_output_device_size();
    // records[i] steps by this side's struct size, so a different size would misread every record
    // after the first.
    if (size != sizeof(vp_audio_output_device)) {
        return err(fmt::format("CoreAudio output device ABI mismatch: expected {} bytes, shim reports {} bytes",
                               sizeof(vp_audio_output_device), size));
    }
    vp_audio_output_device* records = nullptr;
    std::size_t count = 0;
    if (OSStatus s = vp_list_audio_output_devices(&records, &count); s != 0) {
        return err(fmt::format("enumerate CoreAudio output devices failed: OSStatus {}", s));
    }
    std::vector<audio::OutputDevice> out;
    if (!records || count == 0) {
        vp_free_audio_output_devices(records);
        return out;
    }
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(from_record(records[i]));
    vp_free_audio_output_devices(records);
    return out;
}

Result<std::string> default_output_device_name() {
    auto devices = list_output_devices();
    if (!devices) return err(devices.error());
    for (const auto& d : *devices) {
        if (d.is_default) return d.name;
    }
    return err(commands::person_error("NO_DEFAULT_OUTPUT"));
}

}  // namespace parlanto::audio_platform::macos::core_audio
