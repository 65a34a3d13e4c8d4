#pragma once
// Token and identity checks of the service stand-in. A route guarded by a
// TokenGate answers 401 for a request whose token is not in the accepted
// set, and 400 when its identity headers are missing, malformed or out of
// order. The accepted set can change while the stand-in runs.
//
//   standin::TokenGate gate(*standin);
//   gate.accept("token-b");
//   gate.on("POST", "/v1/translate", [](const RecordedRequest&) { return Reply::json(200, ...); });
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "standin.h"

namespace parlanto::standin {

inline constexpr const char* kIdentityHeaderNames[] = {
    "x-client-protocol-version",
    "x-client-version",
    "x-request-id",
    "x-device-id",
};

// Checks the four identity headers: each present once, in this order, after
// Content-Type/Accept when those are present and before the auth headers;
// the protocol version and the forms of the request id and the device id.
Status check_identity_headers(const Headers& headers);

// The token a request carries: "authorization: Bearer T" and
// "x-parlanto-auth-token: T" must agree. Nothing when neither is sent; an
// error text when they disagree or only one is present.
Result<std::optional<std::string>> request_token(const Headers& headers);

class TokenGate {
public:
    explicit TokenGate(ServiceStandin& standin) : standin_(standin) {}

    void accept(std::string token);
    void revoke(const std::string& token);
    bool accepts(const std::string& token) const;

    // Nothing when the request may pass; else the reply to send (400 for
    // identity faults, 401 for a missing or unknown token). Usable for an
    // HTTP route and for a WebSocket handshake alike.
    std::optional<Reply> refuse(const Headers& headers) const;

    Handler guard(Handler inner) const;
    void on(std::string method, std::string path, Handler inner);
    void on(std::string method, std::string path, Reply reply);

    // Requests refused with 401 so far.
    std::size_t unauthorized_count() const;

private:
    ServiceStandin& standin_;
    mutable std::mutex mu_;
    std::set<std::string> accepted_;
    mutable std::size_t unauthorized_ = 0;
};

}  // namespace parlanto::standin
