// The input-level check and the device lists through the running
// application's headless socket, on a SimHAL world shared with the test: a
// stereo 48 kHz microphone playing a 0.5 sine and the application's virtual
// microphone, with no default output device.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "../support/sim_devices.h"
#include "../support/sim_process.h"
#include "headless_app.h"
#include "platform/simhal/simhal.h"
#include "standin.h"

namespace {

namespace hal = parlanto::platform::simhal;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string deployment_doc(const std::string& base) {
    return R"({"schemaVersion":1,"revision":1,"apiBaseUrl":")" + base + R"(","websiteUrl":")" + base +
           R"(","identity":{"issuer":"https://cognito-idp.eu-central-1.amazonaws.com/eu-central-1_test","clientId":"test-client"}})";
}

hal::DeviceDesc input(std::string uid, std::string name, std::uint32_t transport, std::uint32_t outputs) {
    hal::DeviceDesc d{std::move(uid), std::move(name), transport, 48000, outputs, hal::InputDesc{}};
    d.input->configs = {{2, 48000, 48000, hal::SampleFormat::F32}};
    return d;
}

TEST(InputHeadless, LevelCheckAndDeviceLists) {
    auto standin = parlanto::standin::ServiceStandin::start();
    ASSERT_TRUE(standin) << standin.error();
    auto& svc = **standin;
    svc.on("GET", "/.well-known/parlanto-client.json",
           parlanto::standin::Reply::text(200, deployment_doc(svc.base_url()), "application/json"));

    parlanto::testing::HeadlessHome home;
    const auto world_dir = home.root() / "world";
    {
        hal::WorldOptions o;
        o.dir = world_dir;
        o.clock = hal::ClockMode::Passive;
        o.default_devices = false;
        auto world = hal::World::open(o);
        ASSERT_TRUE(world) << world.error();
        auto mic = input("studio-mic", "Studio Mic", hal::kTransportUSB, 0);
        mic.input->source.kind = hal::InputSource::Kind::Wav;
        mic.input->source.path = parlanto::test::left_tone_wav(home.root(), 0.5f).string();
        ASSERT_TRUE((*world)->add_device(mic));
        ASSERT_TRUE((*world)->add_device(input("parlanto-mic", "Parlanto Microphone", hal::kTransportVirtual, 2)));
        ASSERT_TRUE((*world)->set_default_input("studio-mic"));
    }

    auto env = home.env();
    const auto sock = home.root() / "headless.sock";
    env["PARLANTO_HEADLESS_SOCKET"] = sock.string();
    env["PARLANTO_DEV_DEPLOYMENT_BASELINE"] = deployment_doc(svc.base_url());
    env[hal::kWorldEnv] = world_dir.string();
    auto app = parlanto::testing::HeadlessProcess::spawn(PARLANTO_EXE, env);
    parlanto::testing::HeadlessClient client;
    ASSERT_TRUE(client.connect(sock, app)) << app.err_buf;

    auto level = client.call("main", "sample_input_level", {{"requestId", 1}, {"source", "microphone"}}, &app);
    ASSERT_TRUE(level.contains("ok")) << level.dump() << app.out_buf << app.err_buf;
    const auto& r = level["ok"];
    std::vector<std::string> keys;
    for (auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"peak", "rms", "samples", "sampleRate"}));
    EXPECT_NEAR(r["peak"].get<double>(), 0.5, 0.001);
    // Both channels in the sum and in the count (a 0.5 tone on the left, the
    // right silent); whole stereo frames, at most what the 2 s window holds at
    // 48 kHz (a starved machine delivers fewer, never more).
    EXPECT_NEAR(r["rms"].get<double>(), 0.25, 0.01);
    const auto samples = r["samples"].get<std::uint64_t>();
    EXPECT_GT(samples, 0u);
    EXPECT_EQ(samples % 2, 0u);
    EXPECT_LE(samples, 192000u * 105 / 100);
    EXPECT_EQ(r["sampleRate"], 48000);

    auto refused = client.call("main", "sample_input_level",
                               {{"requestId", 2}, {"source", "microphone"}, {"device", "Parlanto Microphone"}}, &app);
    EXPECT_EQ(refused.value("err", ""), "说方向录音源不能选择应用虚拟麦克风，请选择真实麦克风") << refused.dump();

    // No window is granted the input list (the dispatcher tests cover its
    // answer on the same kind of world).
    auto inputs = client.call("main", "list_input_devices", ordered_json::object(), &app);
    EXPECT_EQ(inputs.value("err", ""), "Command list_input_devices not allowed by ACL") << inputs.dump();
    auto outputs = client.call("main", "list_output_devices", ordered_json::object(), &app);
    EXPECT_EQ(
        outputs["ok"].dump(),
        R"([{"name":"Parlanto Microphone","id":"output:Parlanto Microphone","isVirtual":true,"transportType":"virt"}])")
        << outputs.dump();
    auto def = client.call("main", "get_default_output_device", ordered_json::object(), &app);
    EXPECT_EQ(def.value("err", ""), "没有可用的默认输出设备") << def.dump();
}

}  // namespace
