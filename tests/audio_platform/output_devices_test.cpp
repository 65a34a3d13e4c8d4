// Output devices from the HAL: virtual detection, rates, the listing and the
// default name.
#include <gtest/gtest.h>

#include "audio_platform/macos/output_devices.h"
#include "audio_platform/macos/process_tap_shim.h"
#include "sim_fixture.h"

namespace parlanto::audio_platform::macos::core_audio {
namespace {

using audio::output_device_candidates;

// Checks how output devices are classified, rated and named. The first test calls the pure helpers
// with literal arguments, while the second builds a simulated world, makes it current through
// ScopedWorld and reads it back through the listing and the default-name lookup. The steps of the
// second test build on one another, from adding devices through switching the default and
// injecting a fault to removing devices, so their order matters.
TEST(OutputDevices, VirtualDetectionAndRates) {
    EXPECT_TRUE(is_virtual_output(0, false, "Parlanto Microphone"));
    // The same name that counted as virtual with transport 0 does not count with the built-in
    // transport, so a name match alone is not enough.
    EXPECT_FALSE(is_virtual_output(hal::kTransportBuiltIn, false, "Parlanto Microphone"));
    EXPECT_TRUE(is_virtual_output(0, false, "My VIRTUAL Cable"));
    EXPECT_TRUE(is_virtual_output(0, false, "SokujiVirtualAudio"));
    EXPECT_TRUE(is_virtual_output(0, false, "Soundflower (2ch)"));
    EXPECT_TRUE(is_virtual_output(0, false, "Loopback Audio"));
    EXPECT_FALSE(is_virtual_output(0, false, "Studio Display"));
    // A true second argument makes the device virtual even though neither the USB transport nor
    // the name suggests it.
    EXPECT_TRUE(is_virtual_output(hal::kTransportUSB, true, "USB DAC"));

    // Halves round up to 44100. Zero, negative and NaN rates become 0, and 1e12 is clamped to the
    // largest 32-bit value instead of wrapping.
    EXPECT_EQ(round_rate(44099.5), 44100u);
    EXPECT_EQ(round_rate(0.0), 0u);
    EXPECT_EQ(round_rate(-5.0), 0u);
    EXPECT_EQ(round_rate(std::nan("")), 0u);
    EXPECT_EQ(round_rate(1e12), 4294967295u);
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
    // The world already holds the built-in speakers, so the two devices added above make three.
    ASSERT_EQ(devices->size(), 3u);
    EXPECT_EQ((*devices)[0].name, "MacBook Pro Speakers");
    EXPECT_TRUE((*devices)[0].is_default);
    EXPECT_EQ((*devices)[1].nominal_sample_rate, 44100u);
    EXPECT_FALSE((*devices)[1].is_virtual);
    EXPECT_TRUE((*devices)[2].is_virtual);  // by name: unknown transport
    EXPECT_EQ(default_output_device_name().value(), "MacBook Pro Speakers");
    ASSERT_TRUE(world->set_default_output("USB DAC").has_value());
    EXPECT_EQ(default_output_device_name().value(), "USB DAC");
    // The listing was taken before the default moved, so it still marks the speakers as default.
    // The virtual microphone must come last among the candidates.
    auto c = output_device_candidates(std::nullopt, *devices);
    EXPECT_EQ(c.back().device.name, "Parlanto Microphone");

    // Failing just the device-list property breaks both calls with the same text, so the name
    // lookup passes on the enumeration error.
    world->inject_fault(hal::kSystemObject, hal::sel::kDevices, {hal::Fault::Kind::Fail, -50});
    EXPECT_EQ(list_output_devices().error(), "enumerate CoreAudio output devices failed: OSStatus -50");
    EXPECT_EQ(default_output_device_name().error(), "enumerate CoreAudio output devices failed: OSStatus -50");
    world->clear_faults();
    // This leaves the virtual microphone as the sole device, and the lookup must fail rather than
    // name it.
    ASSERT_TRUE(world->remove_device("BuiltInSpeakerDevice").has_value());
    ASSERT_TRUE(world->remove_device("usb-dac").has_value());
    EXPECT_EQ(default_output_device_name().error(), "没有可用的默认输出设备");
}

}  // namespace
}  // namespace parlanto::audio_platform::macos::core_audio
