#pragma once
// Captures the structured latency lines of one test and reads them back in
// written key order.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/latency_delivery.h"
#include "support/console.h"
#include "support/log_level.h"

namespace parlanto::diagnostics::latency::testing {

class RecordCapture : public ::testing::Test {
protected:
    void SetUp() override {
        console::set_echo(false);
        log::set_max_level(log::Level::Info);
        set_delivery_target_env(support::env_from({}));
    }
    void TearDown() override {
        log::set_max_level(log::Level::Info);
        set_delivery_target_env(nullptr);
        console::set_echo(true);
    }

    // The JSON objects of every line starting with "prefix ", in order.
    std::vector<nlohmann::ordered_json> records(std::string_view prefix = "[latency]") const {
        std::vector<nlohmann::ordered_json> out;
        std::string p = std::string(prefix) + " ";
        for (const auto& line : capture_.with_prefix(p))
            out.push_back(nlohmann::ordered_json::parse(line.substr(p.size())));
        return out;
    }

    static std::vector<std::string> keys(const nlohmann::ordered_json& j) {
        std::vector<std::string> k;
        for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
        return k;
    }

    console::Capture capture_;
};

}  // namespace parlanto::diagnostics::latency::testing
