#pragma once
// The headless realtime suites' fixture: the built application as a child on
// its headless socket, pointed at a stand-in (the stand-in tool as a child
// with a scenario, or one in this process) and at a shared SimHAL world.
//
//   class SpeakHeadless : public parlanto::testing::HeadlessRealtimeTest {};
//   TEST_F(SpeakHeadless, ...) {
//       ASSERT_TRUE(start_standin_tool({{"asr", ...}}));
//       ASSERT_TRUE(start_app(world, standin_base_, standin_ca_, "tok"));
//       EXPECT_EQ(call("get_pipeline_status").dump(), ...);
//   }
//
// Needs PARLANTO_EXE and PARLANTO_STANDIN_EXE (the built executables).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "deployment_document.h"
#include "headless_app.h"
#include "sim_process.h"

namespace parlanto::testing {

// One step of the stand-in's recognition script: an interim or final
// result after `after` samples.
inline nlohmann::json asr_step(std::uint64_t after, std::string_view text, bool final) {
    return {{"after_samples", after},
            {"json",
             {{"type", final ? "asr_final" : "asr_interim"},
              {"text", text},
              {"isFinal", final},
              {"speechFinal", final},
              {"confidence", 0.9},
              {"wordConfidence", 0.9}}}};
}

class HeadlessRealtimeTest : public ::testing::Test {
protected:
    using OJson = nlohmann::ordered_json;

    void TearDown() override {
        if (HasFailure())
            std::fprintf(stderr, "--- application output ---\n%s\n%s\n", app_.out_buf.c_str(), app_.err_buf.c_str());
    }

    // Starts the stand-in tool with `scenario` (its deployment document
    // added); its address and CA file land in standin_base_ and standin_ca_.
    bool start_standin_tool(nlohmann::json scenario) {
        scenario["deployment_document"] = deployment_document();
        const std::filesystem::path file = home_.root() / "scenario.json";
        std::ofstream(file) << scenario.dump();
        standin_.emplace(test::spawn_child({PARLANTO_STANDIN_EXE, "--tls", "--scenario", file.string()}));
        for (std::string line; standin_->read_line(line) && line != "[standin] ready";) {
            if (line.starts_with("[standin] base_url=")) standin_base_ = line.substr(19);
            if (line.starts_with("[standin] ca_file=")) standin_ca_ = line.substr(18);
        }
        if (standin_base_.empty()) ADD_FAILURE() << "the stand-in tool did not start";
        return !standin_base_.empty();
    }

    // Starts the application on its headless socket with the SimHAL world in
    // `world`, the service at `base` (trusting the CA file `ca`, when given),
    // and the server token `token`.
    bool start_app(const std::filesystem::path& world, const std::string& base, const std::string& ca,
                   const std::string& token) {
        auto env = home_.env();
        env["PARLANTO_HEADLESS_SOCKET"] = (home_.root() / "headless.sock").string();
        env["PARLANTO_DEV_DEPLOYMENT_BASELINE"] = deployment_document(base).dump();
        env["PARLANTO_SIMHAL_WORLD"] = world.string();
        if (!ca.empty()) env["SSL_CERT_FILE"] = ca;
        for (const auto& [name, value] : app_env_) env[name] = value;
        app_ = HeadlessProcess::spawn(PARLANTO_EXE, env);
        if (!client_.connect(home_.root() / "headless.sock", app_)) {
            ADD_FAILURE() << "no headless socket:\n" << app_.err_buf;
            return false;
        }
        EXPECT_EQ(call("set_server_auth_token", {{"token", token}}).dump(), R"({"ok":null})");
        return true;
    }

    // The answer without its id: {"ok":...} or {"err":"..."}.
    OJson call(const char* cmd, const OJson& args = OJson::object()) {
        auto r = client_.call("main", cmd, args, &app_, std::chrono::seconds(60));
        if (!r.is_object()) {
            ADD_FAILURE() << cmd << ": no answer";
            return OJson::object();
        }
        r.erase("id");
        return r;
    }

    // The payloads of the events named `name` the main window received so
    // far, in order (every window gets each event).
    std::vector<OJson> events(std::string_view name) const {
        std::vector<OJson> out;
        for (const auto& m : client_.other_lines)
            if (m.value("event", "") == name && m.value("window", "") == "main") out.push_back(m["payload"]);
        return out;
    }
    bool wait_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (events(name).size() < count && std::chrono::steady_clock::now() < deadline)
            client_.collect(std::chrono::milliseconds(50), &app_);
        return events(name).size() >= count;
    }

    HeadlessHome home_;
    std::map<std::string, std::string> app_env_;  // more of the application's environment
    std::optional<test::ChildProcess> standin_;
    std::string standin_base_, standin_ca_;
    HeadlessProcess app_;
    HeadlessClient client_;
};

}  // namespace parlanto::testing
