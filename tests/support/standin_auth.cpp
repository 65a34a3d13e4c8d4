#include "standin_auth.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace parlanto::standin {

namespace {

// The size test comes first because this form of std::equal reads b without knowing its end. The
// casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::vector<std::size_t> positions(const Headers& headers, std::string_view name) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < headers.size(); ++i)
        if (iequals(headers[i].first, name)) out.push_back(i);
    return out;
}

bool lower_hex(std::string_view s, std::size_t len) {
    return s.size() == len &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Reply error_reply(unsigned status, std::string_view code, std::string message) {
    return Reply::json(status, {{"error", {{"code", code}, {"message", std::move(message)}}}});
}

}  // namespace

// Works on indexes into the header list, so it needs the headers in the order they arrived.
// Unrelated headers may sit between the identity headers without causing an error.
Status check_identity_headers(const Headers& headers) {
    std::size_t previous = 0;
    bool first = true;
    std::vector<std::size_t> at;
    for (const char* name : kIdentityHeaderNames) {
        auto p = positions(headers, name);
        if (p.empty()) return err(fmt::format("missing header {}", name));
        if (p.size() > 1) return err(fmt::format("header {} sent {} times", name, p.size()));
        if (!first && p[0] < previous) return err(fmt::format("header {} out of order", name));
        previous = p[0];
        first = false;
        // Filled in the order of kIdentityHeaderNames, so at[0] to at[3] below depend on that
        // array keeping its order.
        at.push_back(p[0]);
    }
    for (std::string_view content : {"content-type", "accept"})
        for (auto i : positions(headers, content))
            if (i > at.front()) return err(fmt::format("header {} after the identity headers", content));
    for (std::string_view auth : {"authorization", "x-parlanto-auth-token"})
        for (auto i : positions(headers, auth))
            if (i < at.back()) return err(fmt::format("header {} before the identity headers", auth));

    const auto& protocol = headers[at[0]].second;
    if (protocol != "2026-09-14.phase1") return err(fmt::format("unsupported client protocol {}", protocol));
    if (headers[at[1]].second.empty()) return err("empty x-client-version");
    // The underscore of the prefix counts towards the four, so "req_a_b_c_d" passes and
    // "req_a_b_c" does not.
    const auto& id = headers[at[2]].second;
    if (!id.starts_with("req_") || std::count(id.begin(), id.end(), '_') != 4)
        return err(fmt::format("malformed x-request-id {}", id));
    // Uppercase digits are rejected here.
    if (!lower_hex(headers[at[3]].second, 64)) return err("malformed x-device-id");
    return {};
}

// An empty optional means anonymous, while an error means contradictory headers; callers must keep
// the two apart. The bearer scheme is matched with its exact case and one space.
Result<std::optional<std::string>> request_token(const Headers& headers) {
    auto a = positions(headers, "authorization");
    auto x = positions(headers, "x-parlanto-auth-token");
    if (a.empty() && x.empty()) return std::optional<std::string>();
    if (a.size() != 1 || x.size() != 1) return err("authorization and x-parlanto-auth-token must both be sent once");
    const auto& bearer = headers[a[0]].second;
    if (!bearer.starts_with("Bearer ")) return err("authorization is not a bearer token");
    std::string token = bearer.substr(7);
    if (token != headers[x[0]].second) return err("authorization and x-parlanto-auth-token disagree");
    return std::optional<std::string>(std::move(token));
}

void TokenGate::accept(std::string token) {
    std::lock_guard g(mu_);
    accepted_.insert(std::move(token));
}

void TokenGate::revoke(const std::string& token) {
    std::lock_guard g(mu_);
    accepted_.erase(token);
}

bool TokenGate::accepts(const std::string& token) const {
    std::lock_guard g(mu_);
    return accepted_.contains(token);
}

// Header faults are reported before the token is looked up, so a request with both problems gets
// 400 and leaves the 401 counter alone.
std::optional<Reply> TokenGate::refuse(const Headers& headers) const {
    if (auto st = check_identity_headers(headers); !st) return error_reply(400, "bad_identity", st.error());
    auto token = request_token(headers);
    if (!token) return error_reply(400, "bad_auth_headers", token.error());
    // The set is searched directly, since accepts() would lock the same non-recursive mutex again.
    std::lock_guard g(mu_);
    if (!*token || !accepted_.contains(**token)) {
        ++unauthorized_;
        return error_reply(401, "unauthorized", "missing or unknown token");
    }
    return std::nullopt;
}

Handler TokenGate::guard(Handler inner) const {
    // refuse() has released the mutex by the time inner runs, so a handler may itself accept or
    // revoke tokens.
    return [this, inner = std::move(inner)](const RecordedRequest& r) -> Reply {
        if (auto refused = refuse(r.headers)) return *refused;
        return inner(r);
    };
}

void TokenGate::on(std::string method, std::string path, Handler inner) {
    standin_.on(std::move(method), std::move(path), guard(std::move(inner)));
}

void TokenGate::on(std::string method, std::string path, Reply reply) {
    on(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::size_t TokenGate::unauthorized_count() const {
    std::lock_guard g(mu_);
    return unauthorized_;
}

}  // namespace parlanto::standin
