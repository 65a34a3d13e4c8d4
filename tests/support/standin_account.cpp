/*
 * Plays the account side of a service on a ServiceStandin: a sign-in page that redirects at once,
 * a code exchange, token refresh and revocation, a bootstrap reply, and control routes that change
 * the scenario while it runs. A sign-in stores a one-time code, the exchange swaps it for tokens,
 * and the refresh call then mints further ID tokens. Minted ID tokens are registered with the
 * TokenGate, which bootstrap asks whether a caller is signed in. The handlers share one Impl,
 * whose mutex guards the scenario, the pending codes and the refresh tokens.
 */
#include "standin_account.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include <openssl/rand.h>

#include "support/codec.h"

namespace parlanto::standin {

namespace {

using Json = nlohmann::json;

// Turns standard base64 into the URL-safe form without padding. The bytes FB FF encode as "+/8="
// and come out as "-_8".
std::string base64url(std::string_view bytes) {
    std::string s = support::base64_encode(bytes);
    for (char& c : s) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

// The argument counts random bytes, not characters: 24 bytes give 32 characters and 32 bytes give
// 43. The result needs no escaping in a URL.
std::string random_token(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    return base64url(raw);
}

// Returns -1 for anything that is not a hex digit, which percent_decode uses to recognise a
// malformed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes form-style text, so "a%20b+c" becomes "a b c". A truncated or malformed escape is copied
// through unchanged: "50%" stays "50%".
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            // For "%41" this is 4 * 16 + 1 = 65, the letter A. The loop's own step then passes the
            // percent sign, and the line below skips the two digits.
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its value. A key without "=" gets
// an empty value.
std::map<std::string, std::string> query_params(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        auto eq = part.find('=');
        std::string key = percent_decode(part.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : percent_decode(part.substr(eq + 1));
        // emplace does not overwrite, so the first of duplicate keys wins: "a=1&a=2" yields a = 1.
        out.emplace(std::move(key), std::move(value));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

// The fallback covers only an absent header; one that is present but empty returns an empty
// string.
std::string header_or(const RecordedRequest& r, std::string_view name, std::string fallback = {}) {
    auto v = r.header(name);
    return v ? std::string(*v) : fallback;
}

Reply service_error(unsigned status, std::string_view code, std::string message) {
    return Reply::json(status, {{"error", {{"code", code}, {"message", std::move(message)}}}});
}

// Unlike service_error, the type and message sit at the top level of the body. Replacing the value
// of headers[0] depends on Reply::json putting the content type first.
Reply provider_error(std::string_view type, std::string message) {
    Reply r = Reply::json(400, {{"__type", type}, {"message", std::move(message)}});
    r.headers[0].second = "application/x-amz-json-1.1";
    return r;
}

// Parses without exceptions. Malformed JSON, or JSON that is not an object, becomes an empty
// object, so handlers treat a bad body like one with missing fields.
Json body_json(const RecordedRequest& r) {
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_object() ? j : Json::object();
}

// A missing field and a field of another type both read as an empty string.
std::string text_field(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

struct AccountService::Impl {
    // Held by reference, as is the gate: both must outlive this object and the routes that use it.
    ServiceStandin& standin;
    TokenGate& gate;
    std::string base_url;

    // Guards scenario, codes and refresh_tokens, which requests read and change.
    mutable std::mutex mu;
    AccountScenario scenario;
    struct PendingCode {
        // State and challenge come from the sign-in page's query; exchange must see both matched
        // before it issues tokens.
        std::string state;
        std::string challenge;
    };
    std::map<std::string, PendingCode> codes;  // unused one-time codes
    std::set<std::string> refresh_tokens;      // valid refresh tokens

    Impl(ServiceStandin& s, TokenGate& g, AccountScenario sc)
        : standin(s), gate(g), base_url(s.base_url()), scenario(std::move(sc)) {
        if (scenario.issuer.empty()) scenario.issuer = base_url + "/pool-standin";
    }

    // Called with `mu` held.
    std::string mint_id_token() {
        auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count();
        // Times are in whole seconds: minted at 1000 with a lifetime of 3600, a token expires at
        // 4600. The random jti keeps two tokens minted in the same second distinct.
        Json claims = {{"sub", scenario.sub},
                       {"email", scenario.email},
                       {"aud", scenario.client_id},
                       {"iss", scenario.issuer},
                       {"iat", now},
                       {"exp", now + scenario.token_lifetime.count()},
                       {"token_use", "id"},
                       {"jti", random_token(9)}};
        // Applied last, so a scenario can replace a standard claim such as exp or aud as well as
        // add new ones.
        for (auto& [k, v] : scenario.extra_claims.items()) claims[k] = v;
        // The third part is fixed text, not a signature, in keeping with the "none" algorithm in
        // the header.
        std::string token = base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(claims.dump()) + ".standin";
        // Registered before the token is returned, so the client can use it from its first
        // request.
        gate.accept(token);
        return token;
    }

    Reply bootstrap(const RecordedRequest& r) {
        std::unique_lock lock(mu);
        auto token = request_token(r.headers);
        // Both layers of the result must hold a value before the token is dereferenced and shown
        // to the gate.
        bool known = token && *token && gate.accepts(**token);
        Reply reply;
        if (scenario.bootstrap_auth_required && !known) {
            // This error travels with HTTP status 200, so a client has to look at the body to
            // notice it.
            reply = service_error(200, "AUTH_REQUIRED", "Sign in to continue.");
        } else {
            Json policy = scenario.release_policy;
            reply = Reply::json(
                200, {{"protocolVersion", "2026-09-14.phase1"},
                      {"serverTime", "2026-12-17T12:00:00Z"},
                      {"requestId", header_or(r, "x-request-id")},
                      {"result",
                       {{"supportedProtocolVersions", Json::array({"2026-09-14.phase1"})},
                        {"minimumClientVersion", "1.0.0"},
                        {"clientReleasePolicy", policy},
                        {"providerMode", "standin"},
                        {"serverRegion", "loopback"},
                        {"featureFlags",
                         {{"remoteLlmEnabled", true}, {"remoteTtsEnabled", true}, {"remoteAsrEnabled", true}}},
                        {"session", {{"deviceId", header_or(r, "x-device-id")}, {"authenticated", known}}}}}});
        }
        // Set after both branches, so the AUTH_REQUIRED reply is delayed too.
        reply.delay_before_headers = scenario.bootstrap_delay;
        return reply;
    }

    // Shows no form: a valid request is redirected straight to the application with a fresh code.
    // Indexing the map creates absent keys as empty strings, so a missing parameter and an empty
    // one are both refused.
    Reply sign_in_page(const RecordedRequest& r) {
        auto q = query_params(r.query);
        if (q["desktop"] != "1" || q["state"].empty() || q["code_challenge"].empty())
            return Reply::text(400, "desktop, state and code_challenge are required\n");
        std::lock_guard lock(mu);
        std::string code = random_token(24);
        codes[code] = {q["state"], q["code_challenge"]};
        Reply reply;
        reply.status = 302;
        reply.headers.emplace_back("Location", "parlanto://auth/callback?code=" + code + "&state=" + q["state"]);
        return reply;
    }

    Reply exchange(const RecordedRequest& r) {
        Json body = body_json(r);
        std::string code = text_field(body, "code"), state = text_field(body, "state"),
                    verifier = text_field(body, "codeVerifier");
        std::lock_guard lock(mu);
        auto it = codes.find(code);
        if (it == codes.end())
            return service_error(400, "INVALID_GRANT", "The sign-in code is unknown or was already used.");
        // Copied because the erase below invalidates the iterator.
        PendingCode pending = it->second;
        codes.erase(it);  // single use, whatever the outcome
        // Recomputes the challenge from the verifier: SHA-256, then unpadded base64url, 43
        // characters for the 32-byte digest. It must equal the text sent to the sign-in page
        // exactly.
        auto digest = support::sha256({reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size()});
        std::string challenge = base64url({reinterpret_cast<const char*>(digest.data()), digest.size()});
        if (state != pending.state || challenge != pending.challenge)
            return service_error(400, "INVALID_GRANT", "The sign-in code does not match this sign-in.");
        std::string refresh = random_token(32);
        refresh_tokens.insert(refresh);
        // Still under the lock, as mint_id_token requires. Of the three tokens, only the ID token
        // is registered with the gate.
        return Reply::json(200, {{"result",
                                  {{"idToken", mint_id_token()},
                                   {"accessToken", random_token(24)},
                                   {"refreshToken", refresh},
                                   {"expiresIn", scenario.token_lifetime.count()}}}});
    }

    // Operations share one path and are told apart by the x-amz-target header. The client ID is
    // checked first, so a wrong one fails whatever the operation.
    Reply identity_provider(const RecordedRequest& r) {
        std::string target = header_or(r, "x-amz-target");
        Json body = body_json(r);
        std::lock_guard lock(mu);
        if (text_field(body, "ClientId") != scenario.client_id)
            return provider_error("ResourceNotFoundException", "User pool client does not exist.");
        if (target == "AWSCognitoIdentityProviderService.GetTokensFromRefreshToken") {
            if (!refresh_tokens.contains(text_field(body, "RefreshToken")))
                return provider_error("NotAuthorizedException", "Refresh Token has been revoked");
            // The refresh token stays valid and no new one is returned, so the client keeps using
            // the one it has.
            Reply reply = Reply::json(200, {{"AuthenticationResult",
                                             {{"IdToken", mint_id_token()},
                                              {"AccessToken", random_token(24)},
                                              {"ExpiresIn", scenario.token_lifetime.count()},
                                              {"TokenType", "Bearer"}}}});
            reply.headers[0].second = "application/x-amz-json-1.1";
            return reply;
        }
        if (target == "AWSCognitoIdentityProviderService.RevokeToken") {
            // Revoking an unknown token also succeeds. ID tokens already minted are untouched
            // here; the gate decides on those.
            refresh_tokens.erase(text_field(body, "Token"));
            Reply reply = Reply::json(200, Json::object());
            reply.headers[0].second = "application/x-amz-json-1.1";
            return reply;
        }
        return provider_error("InvalidParameterException", "Unknown operation.");
    }

    Reply control(const RecordedRequest& r) {
        Json body = body_json(r);
        if (r.path == "/__control/revoke") {
            // Concerns the gate alone, so it runs before the lock is taken.
            gate.revoke(text_field(body, "token"));
            return Reply::json(200, {{"ok", true}});
        }
        std::lock_guard lock(mu);
        if (r.path == "/__control/revoke-refresh") {
            refresh_tokens.erase(text_field(body, "token"));
            return Reply::json(200, {{"ok", true}});
        }
        // Fields left out keep their values, and changes affect only tokens minted later. A
        // tokenLifetimeSeconds of -60 makes new tokens that expired a minute before they were
        // issued.
        if (r.path == "/__control/scenario") {
            if (body.contains("email")) scenario.email = text_field(body, "email");
            if (body.contains("sub")) scenario.sub = text_field(body, "sub");
            if (auto v = body.find("tokenLifetimeSeconds"); v != body.end() && v->is_number_integer())
                scenario.token_lifetime = std::chrono::seconds(v->get<long long>());
            // Replaces the whole set of extra claims rather than merging, so an empty object
            // clears them.
            if (auto v = body.find("extraClaims"); v != body.end() && v->is_object()) scenario.extra_claims = *v;
            if (auto v = body.find("releasePolicy"); v != body.end() && v->is_object()) scenario.release_policy = *v;
            if (auto v = body.find("bootstrapAuthRequired"); v != body.end() && v->is_boolean())
                scenario.bootstrap_auth_required = v->get<bool>();
            if (auto v = body.find("bootstrapDelayMs"); v != body.end() && v->is_number_integer())
                scenario.bootstrap_delay = std::chrono::milliseconds(v->get<long long>());
            return Reply::json(200, {{"ok", true}});
        }
        return Reply::json(404, {{"error", "unknown control route"}});
    }
};

// The handlers share ownership of the Impl, so the routes keep working even if the caller drops
// the returned AccountService.
std::shared_ptr<AccountService> AccountService::install(ServiceStandin& standin, TokenGate& gate,
                                                        AccountScenario scenario) {
    auto impl = std::make_shared<Impl>(standin, gate, std::move(scenario));
    // Binds a member function of Impl to a route, so each handler above can be registered by its
    // address.
    auto route = [&standin, impl](std::string method, std::string path, Reply (Impl::*member)(const RecordedRequest&)) {
        standin.on(method, path, [impl, member](const RecordedRequest& r) { return ((*impl).*member)(r); });
    };
    route("GET", "/v1/client/bootstrap", &Impl::bootstrap);
    route("GET", "/auth", &Impl::sign_in_page);
    route("POST", "/v1/auth/desktop/exchange", &Impl::exchange);
    route("POST", "/", &Impl::identity_provider);
    for (const char* path : {"/__control/revoke", "/__control/revoke-refresh", "/__control/scenario"})
        route("POST", path, &Impl::control);
    ServiceStandin* s = &standin;
    standin.on("GET", "/__control/requests", [s](const RecordedRequest&) {
        Json list = Json::array();
        for (const auto& req : s->requests()) {
            Json headers = Json::array();
            // Name and value pairs in an array keep repeated headers and their order, which a JSON
            // object would lose.
            for (const auto& [k, v] : req.headers) headers.push_back({k, v});
            list.push_back({{"method", req.method},
                            {"target", req.target},
                            {"path", req.path},
                            {"headers", headers},
                            {"body", req.body}});
        }
        return Reply::json(200, list);
    });
    return std::make_shared<AccountService>(impl);
}

// Returns a copy made under the lock, as the scenario can change while requests are served.
std::string AccountService::issuer() const {
    std::lock_guard lock(impl_->mu);
    return impl_->scenario.issuer;
}

// Returns a reference without locking: no handler changes client_id after construction. The
// reference is valid only while the Impl lives.
const std::string& AccountService::client_id() const { return impl_->scenario.client_id; }

}  // namespace parlanto::standin
