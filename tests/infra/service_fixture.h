#pragma once
// The base of the synthesis tests that talk to the service: a trusted HTTPS
// stand-in and a server auth with no token, no refresher and in-memory
// secrets, fresh for every test.
#include <gtest/gtest.h>

#include <memory>

#include "infra/auth_secrets.h"
#include "infra/server_auth.h"
#include "platform/secrets/secret_store.h"
#include "standin.h"

namespace parlanto::infra::tts {

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = standin::start_trusted();
        ASSERT_TRUE(s) << s.error();
        standin_ = std::move(*s);
        auth_secrets::set_store(std::make_shared<platform::secrets::MemoryStore>());
        ServerAuth::shared()->set_refresh_requester(nullptr);
        ServerAuth::shared()->set_token(std::nullopt);
    }

    std::unique_ptr<standin::ServiceStandin> standin_;
};

}  // namespace parlanto::infra::tts
