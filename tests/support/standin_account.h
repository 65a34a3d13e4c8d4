#pragma once
// The page-facing account routes of the service stand-in: the bootstrap, the
// website's sign-in page, the desktop code exchange and the identity
// provider's JSON interface, plus a loopback control route for tests.
//
//   GET  /v1/client/bootstrap      scripted release policy; AUTH_REQUIRED inside a 200 when
//                                  the policy asks for it and the token is unknown
//   GET  /auth                     binds a one-time code to state + code_challenge and answers
//                                  302 to parlanto://auth/callback?code=..&state=..
//   POST /v1/auth/desktop/exchange S256 check, single use; an unsigned id token with the
//                                  scripted claims, accepted by the TokenGate; a refresh token
//   POST /                         identity provider operations by x-amz-target
//                                  (GetTokensFromRefreshToken, RevokeToken; "__type" errors)
//   POST /__control/revoke         {"token"}: the gate forgets an id token
//   POST /__control/revoke-refresh {"token"}: a refresh token stops working
//   POST /__control/scenario       replaces parts of the account scenario (see Scenario)
//   GET  /__control/requests       the recorded requests, oldest first
//
// Browser pages reach these routes through the stand-in's CORS for the
// origins it allows (Options::cors_origins, --allow-origin).
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "standin.h"
#include "standin_auth.h"

namespace parlanto::standin {

struct AccountScenario {
    std::string client_id = "standin-desktop-client";
    std::string issuer;  // empty: base_url + "/pool-standin"
    std::string email = "ada@example.test";
    std::string sub = "user-ada";
    std::chrono::seconds token_lifetime{3600};
    nlohmann::json extra_claims = nlohmann::json::object();    // merged over the claims
    nlohmann::json release_policy = nlohmann::json::object();  // clientReleasePolicy
    bool bootstrap_auth_required = false;  // AUTH_REQUIRED in a 200 for requests without a known token
    std::chrono::milliseconds bootstrap_delay{0};
};

class AccountService {
public:
    // Installs the routes on `standin`; `gate` receives every id token minted.
    static std::shared_ptr<AccountService> install(ServiceStandin& standin, TokenGate& gate,
                                                   AccountScenario scenario = {});

    std::string issuer() const;
    const std::string& client_id() const;

    struct Impl;
    explicit AccountService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace parlanto::standin
