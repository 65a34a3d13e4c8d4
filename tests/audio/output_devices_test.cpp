// Output devices: transport labels and the order in which playback tries them.
#include <gtest/gtest.h>

#include "audio/output_devices.h"
#include "platform/simhal/simhal.h"

namespace parlanto::audio {
namespace {

namespace hal = platform::simhal;

// Sets only the four fields that the candidate order is tested with; the rest of the struct keeps
// its own defaults.
OutputDevice dev(std::uint32_t id, std::string name, bool is_default, bool is_virtual) {
    OutputDevice d;
    d.device_id = id;
    d.name = std::move(name);
    d.is_default = is_default;
    d.is_virtual = is_virtual;
    return d;
}

// Reduces each candidate to its id and reason, so a single comparison checks which devices are
// offered, in which order and why.
std::vector<std::pair<std::uint32_t, std::string>> order(const std::vector<OutputCandidate>& c) {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (const auto& x : c) out.emplace_back(x.device.device_id, std::string(x.reason));
    return out;
}

TEST(OutputDevices, TransportLabels) {
    EXPECT_EQ(transport_type_label(0), "unknown");
    EXPECT_EQ(transport_type_label(hal::kTransportUSB), "usb");
    EXPECT_EQ(transport_type_label(hal::kTransportBuiltIn), "bltn");
    // The bytes are 0x61, 0x01, 0x62, 0x63, most significant first. 0x01 is not printable and
    // becomes '?', giving "a?bc".
    EXPECT_EQ(transport_type_label(0x61016263u), "a?bc");
}

TEST(OutputDevices, CandidateOrder) {
    const auto A = dev(1, "Speakers", false, false);
    const auto B = dev(2, "Headphones", true, false);
    const auto V = dev(3, "Parlanto Microphone", false, true);
    const std::vector<OutputDevice> devices{A, B, V};
    using R = std::vector<std::pair<std::uint32_t, std::string>>;
    EXPECT_EQ(order(output_device_candidates(std::nullopt, devices)),
              (R{{2, "default-physical"}, {1, "physical-fallback"}, {3, "last-resort"}}));
    // Names match without regard to case. The requested device moves to the front and the default
    // follows as the second choice.
    EXPECT_EQ(order(output_device_candidates("sPEAKERS", devices)),
              (R{{1, "requested-physical"}, {2, "default-physical"}, {3, "last-resort"}}));
    // A device that is both requested and default is listed once, under the requested reason.
    EXPECT_EQ(order(output_device_candidates("Headphones", devices)),
              (R{{2, "requested-physical"}, {1, "physical-fallback"}, {3, "last-resort"}}));
    // Asking for a virtual device by name changes nothing: the result equals that of no request at
    // all.
    EXPECT_EQ(order(output_device_candidates("Parlanto Microphone", devices)),
              order(output_device_candidates(std::nullopt, devices)));
    EXPECT_EQ(order(output_device_candidates(" Speakers", devices))[0].second, "default-physical");  // no trimming
    EXPECT_EQ(order(output_device_candidates(std::nullopt, {dev(3, "V", true, true)})),
              (R{{3, "default-last-resort"}}));
    EXPECT_TRUE(output_device_candidates("x", {}).empty());
    // Two defaults: only the first of each kind gets a default reason.
    const std::vector<OutputDevice> two{dev(5, "V1", true, true), dev(6, "P1", true, false), dev(7, "P2", true, false),
                                        dev(8, "V2", true, true)};
    // Physical devices come before virtual ones even when a virtual default is listed first, so 6
    // and 7 precede 5 and 8.
    EXPECT_EQ(order(output_device_candidates(std::nullopt, two)),
              (R{{6, "default-physical"}, {7, "physical-fallback"}, {5, "default-last-resort"}, {8, "last-resort"}}));
}

}  // namespace
}  // namespace parlanto::audio
