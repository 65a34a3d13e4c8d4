// Output devices: virtual detection, labels, rates and the candidate order.
#include <gtest/gtest.h>

#include "audio_platform/macos/output_devices.h"
#include "audio_platform/macos/process_tap_shim.h"
#include "sim_fixture.h"

namespace parlanto::audio_platform::macos::core_audio {
namespace {

using audio::OutputCandidate;
using audio::OutputDevice;
using audio::output_device_candidates;
using audio::transport_type_label;

OutputDevice dev(std::uint32_t id, std::string name, bool is_default, bool is_virtual) {
    OutputDevice d;
    d.device_id = id;
    d.name = std::move(name);
    d.is_default = is_default;
    d.is_virtual = is_virtual;
    return d;
}

std::vector<std::pair<std::uint32_t, std::string>> order(const std::vector<OutputCandidate>& c) {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (const auto& x : c) out.emplace_back(x.device.device_id, std::string(x.reason));
    return out;
}

TEST(OutputDevices, VirtualDetectionAndLabels) {
    EXPECT_TRUE(is_virtual_output(0, false, "Parlanto Microphone"));
    EXPECT_FALSE(is_virtual_output(hal::kTransportBuiltIn, false, "Parlanto Microphone"));
    EXPECT_TRUE(is_virtual_output(0, false, "My VIRTUAL Cable"));
    EXPECT_TRUE(is_virtual_output(0, false, "SokujiVirtualAudio"));
    EXPECT_TRUE(is_virtual_output(0, false, "Soundflower (2ch)"));
    EXPECT_TRUE(is_virtual_output(0, false, "Loopback Audio"));
    EXPECT_FALSE(is_virtual_output(0, false, "Studio Display"));
    EXPECT_TRUE(is_virtual_output(hal::kTransportUSB, true, "USB DAC"));

    EXPECT_EQ(transport_type_label(0), "unknown");
    EXPECT_EQ(transport_type_label(hal::kTransportUSB), "usb");
    EXPECT_EQ(transport_type_label(hal::kTransportBuiltIn), "bltn");
    EXPECT_EQ(transport_type_label(0x61016263u), "a?bc");

    EXPECT_EQ(round_rate(44099.5), 44100u);
    EXPECT_EQ(round_rate(0.0), 0u);
    EXPECT_EQ(round_rate(-5.0), 0u);
    EXPECT_EQ(round_rate(std::nan("")), 0u);
    EXPECT_EQ(round_rate(1e12), 4294967295u);
}

TEST(OutputDevices, CandidateOrder) {
    const auto A = dev(1, "Speakers", false, false);
    const auto B = dev(2, "Headphones", true, false);
    const auto V = dev(3, "Parlanto Microphone", false, true);
    const std::vector<OutputDevice> devices{A, B, V};
    using R = std::vector<std::pair<std::uint32_t, std::string>>;
    EXPECT_EQ(order(output_device_candidates(std::nullopt, devices)),
              (R{{2, "default-physical"}, {1, "physical-fallback"}, {3, "last-resort"}}));
    EXPECT_EQ(order(output_device_candidates("sPEAKERS", devices)),
              (R{{1, "requested-physical"}, {2, "default-physical"}, {3, "last-resort"}}));
    EXPECT_EQ(order(output_device_candidates("Headphones", devices)),
              (R{{2, "requested-physical"}, {1, "physical-fallback"}, {3, "last-resort"}}));
    EXPECT_EQ(order(output_device_candidates("Parlanto Microphone", devices)),
              order(output_device_candidates(std::nullopt, devices)));
    EXPECT_EQ(order(output_device_candidates(" Speakers", devices))[0].second, "default-physical");  // no trimming
    EXPECT_EQ(order(output_device_candidates(std::nullopt, {dev(3, "V", true, true)})), (R{{3, "default-last-resort"}}));
    EXPECT_TRUE(output_device_candidates("x", {}).empty());
    // Two defaults: only the first of each kind gets a default reason.
    const std::vector<OutputDevice> two{dev(5, "V1", true, true), dev(6, "P1", true, false),
                                                 dev(7, "P2", true, false), dev(8, "V2", true, true)};
    EXPECT_EQ(order(output_device_candidates(std::nullopt, two)),
              (R{{6, "default-physical"}, {7, "physical-fallback"}, {5, "default-last-resort"}, {8, "last-resort"}}));
}

TEST(OutputDevices, ListingFromTheHalAndTheDefaultName) {
    auto world = test::open_world(std::nullopt, hal::ClockMode::Manual);
    hal::ScopedWorld scoped(world);
    hal::DeviceDesc usb;
    usb.uid = "usb-dac";
    usb.name = "USB DAC";
    usb.transport = hal::kTransportUSB;
    usb.nominal_rate = 44099.5;
    ASSERT_TRUE(world->add_device(usb).has_value());
    hal::DeviceDesc mic;
    mic.uid = "pm";
    mic.name = "Parlanto Microphone";
    mic.transport = 0;
    ASSERT_TRUE(world->add_device(mic).has_value());
    auto devices = list_output_devices();
    ASSERT_TRUE(devices.has_value()) << devices.error();
    ASSERT_EQ(devices->size(), 3u);
    EXPECT_EQ((*devices)[0].name, "MacBook Pro Speakers");
    EXPECT_TRUE((*devices)[0].is_default);
    EXPECT_EQ((*devices)[1].nominal_sample_rate, 44100u);
    EXPECT_FALSE((*devices)[1].is_virtual);
    EXPECT_TRUE((*devices)[2].is_virtual);  // by name: unknown transport
    EXPECT_EQ(default_output_device_name().value(), "MacBook Pro Speakers");
    ASSERT_TRUE(world->set_default_output("USB DAC").has_value());
    EXPECT_EQ(default_output_device_name().value(), "USB DAC");
    auto c = output_device_candidates(std::nullopt, *devices);
    EXPECT_EQ(c.back().device.name, "Parlanto Microphone");

    world->inject_fault(hal::kSystemObject, hal::sel::kDevices, {hal::Fault::Kind::Fail, -50});
    EXPECT_EQ(list_output_devices().error(), "enumerate CoreAudio output devices failed: OSStatus -50");
    EXPECT_EQ(default_output_device_name().error(), "enumerate CoreAudio output devices failed: OSStatus -50");
    world->clear_faults();
    ASSERT_TRUE(world->remove_device("BuiltInSpeakerDevice").has_value());
    ASSERT_TRUE(world->remove_device("usb-dac").has_value());
    EXPECT_EQ(default_output_device_name().error(), "没有可用的默认输出设备");
}

}  // namespace
}  // namespace parlanto::audio_platform::macos::core_audio
