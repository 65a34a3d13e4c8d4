// Inspects and changes the shared SimHAL world.
//
//   simhal-ctl [--world DIR] list
//   simhal-ctl [--world DIR] set-default-output NAME|UID
//   simhal-ctl [--world DIR] set-default-input NAME|UID
//   simhal-ctl [--world DIR] add-output UID NAME [RATE [CHANNELS [TRANSPORT]]]
//   simhal-ctl [--world DIR] remove-device UID
//   simhal-ctl [--world DIR] dump NAME|UID OUT.wav [SECONDS]   what the device played lately
//
// The world directory comes from --world or PARLANTO_SIMHAL_WORLD, else it is
// the user's own world, the one the application uses.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/simhal/simhal.h"
#include "platform/simhal/wav.h"
#include "platform/simhal/world_dir.h"

namespace hal = parlanto::platform::simhal;

namespace {

// Returns 1 so that callers can write `return fail(...)` and have that value become the exit
// status. Messages go to stderr, which leaves stdout to the listing and the dump report.
int fail(const std::string& msg) {
    std::fprintf(stderr, "simhal-ctl: %s\n", msg.c_str());
    return 1;
}

// Unpacks a four-character code, highest byte first, and drops the padding spaces: 0x75736220
// gives "usb ", then "usb". This reverses the packing done by add-output, so both must keep the
// same byte order.
std::string transport(std::uint32_t t) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s += char((t >> shift) & 0xFF);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

int list() {
    auto devices = hal::host_devices();
    if (!devices) return fail(devices.error());
    auto def_out = hal::get_u32(hal::kSystemObject, {hal::sel::kDefaultOutputDevice}).value;
    auto def_in = hal::get_u32(hal::kSystemObject, {hal::sel::kDefaultInputDevice}).value;
    for (auto d : *devices) {
        // The first element is printed as the channel count for that scope, and an empty list
        // prints as 0.
        auto out = hal::get_ids(d, {hal::sel::kStreamConfiguration, hal::kScopeOutput}).value;
        auto in = hal::get_ids(d, {hal::sel::kStreamConfiguration, hal::kScopeInput}).value;
        std::printf(
            "device id=%u uid=%s name=\"%s\" transport=%s rate=%.0f out=%u in=%u default_output=%s default_input=%s\n",
            d, hal::get_string(d, {hal::sel::kDeviceUID}).value.c_str(),
            hal::get_string(d, {hal::sel::kName}).value.c_str(),
            transport(hal::get_u32(d, {hal::sel::kTransportType}).value).c_str(),
            hal::get_f64(d, {hal::sel::kNominalSampleRate}).value, out.empty() ? 0 : out[0], in.empty() ? 0 : in[0],
            d == def_out ? "true" : "false", d == def_in ? "true" : "false");
    }
    auto procs = hal::get_ids(hal::kSystemObject, {hal::sel::kProcessObjectList});
    for (auto p : procs.value) {
        auto pid = hal::get_u32(p, {hal::sel::kProcessPID});
        // An entry whose PID can't be read is skipped, since the application lookup below depends
        // on it.
        if (!pid.ok()) continue;
        // May find no application for the PID; the line is still printed, with app_bundle and name
        // left empty.
        auto app = hal::running_application(pid_t(pid.value));
        std::printf("process object=%u pid=%u bundle=%s app_bundle=%s name=\"%s\" running_output=%u\n", p, pid.value,
                    hal::get_string(p, {hal::sel::kProcessBundleID}).value.c_str(), app ? app->bundle_id.c_str() : "",
                    app ? app->localized_name.c_str() : "", hal::get_u32(p, {hal::sel::kProcessIsRunningOutput}).value);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The option is recognised only in first place and only with a value after it. Its two words
    // are then erased, so the command is at args[0] either way.
    if (args.size() >= 2 && args[0] == "--world") {
        ::setenv(hal::kWorldEnv, args[1].c_str(), 1);
        args.erase(args.begin(), args.begin() + 2);
    }
    auto dir = hal::default_world_dir(parlanto::support::process_env());
    if (!dir) return fail(dir.error());
    if (args.empty())
        return fail("missing command (list, set-default-output, set-default-input, add-output, remove-device, dump)");
    hal::WorldOptions o;
    o.dir = *dir;
    o.clock = hal::ClockMode::Passive;
    auto world = hal::World::open(o);
    if (!world) return fail(world.error());
    // list() is handed no world, so this scope has to exist before it is called and stays in place
    // until main returns.
    hal::ScopedWorld scope(*world);
    const std::string& cmd = args[0];
    if (cmd == "list") return list();
    // A wrong argument count fails this test and those below, and so ends at the last line's
    // error.
    if ((cmd == "set-default-output" || cmd == "set-default-input") && args.size() == 2) {
        auto s = cmd == "set-default-output" ? scope->set_default_output(args[1]) : scope->set_default_input(args[1]);
        return s ? 0 : fail(s.error());
    }
    if (cmd == "add-output" && args.size() >= 3) {
        // Optional arguments that are left out keep the defaults of DeviceDesc.
        hal::DeviceDesc d;
        d.uid = args[1];
        d.name = args[2];
        if (args.size() > 3) d.nominal_rate = std::atof(args[3].c_str());
        if (args.size() > 4) d.output_channels = std::uint32_t(std::atoi(args[4].c_str()));
        if (args.size() > 5) {
            std::string t = args[5];
            // Pads or cuts to exactly four characters, so t[0] to t[3] exist: "usb" becomes "usb "
            // and packs to 0x75736220. The uint8_t casts stop a negative char from sign-extending
            // over the other bytes.
            t.resize(4, ' ');
            d.transport = (std::uint32_t(std::uint8_t(t[0])) << 24) | (std::uint32_t(std::uint8_t(t[1])) << 16) |
                          (std::uint32_t(std::uint8_t(t[2])) << 8) | std::uint32_t(std::uint8_t(t[3]));
        }
        auto s = scope->add_device(d);
        return s ? 0 : fail(s.error());
    }
    if (cmd == "remove-device" && args.size() == 2) {
        auto s = scope->remove_device(args[1]);
        return s ? 0 : fail(s.error());
    }
    if (cmd == "dump" && args.size() >= 3) {
        std::string uid;
        // Accepts a UID or a name but keeps the UID, which played() is given. The loop doesn't
        // stop at a match, so the last matching device is used.
        for (const auto& d : scope->device_specs()) {
            if (d.uid == args[1] || d.name == args[1]) uid = d.uid;
        }
        if (uid.empty()) return fail("no device " + args[1]);
        double seconds = args.size() > 3 ? std::atof(args[3].c_str()) : 5.0;
        // Zero is refused too, and the upper limit stays half a second below the ring length.
        if (seconds <= 0 || seconds > 7.5) return fail("seconds must be within 0..7.5 (the stream rings hold 8 s)");
        const std::uint32_t rate = scope->options().base_rate;
        // The product is a frame count, cut to a whole number: 2.5 s at a rate of 48000 asks for
        // 120000 frames.
        hal::WavData w{rate, 2, scope->played(uid, std::size_t(seconds * rate))};
        auto s = hal::write_wav(args[2], w);
        if (!s) return fail(s.error());
        // Samples are interleaved in two channels, so halving gives frames. The count reflects
        // what was returned, not what was asked for.
        std::printf("dumped %zu frames of %s to %s\n", w.samples.size() / 2, uid.c_str(), args[2].c_str());
        return 0;
    }
    return fail("unknown command or wrong arguments: " + cmd);
}
