/*
 * Holds the current token as a watched value, attaches it to requests and obtains a replacement
 * after a 401. `set_token` publishes to all subscribers; a refresh first compares the stored token
 * with the rejected one, and only if they match calls the requester and waits for a publication.
 * The non-template senders just adapt `HttpClient` to the template that does the resend.
 */
#include "infra/server_auth.h"

#include <exception>
#include <mutex>

namespace parlanto::infra {

namespace {
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
}  // namespace

std::shared_ptr<ServerAuth> ServerAuth::shared() {
    static const std::shared_ptr<ServerAuth> SHARED = std::make_shared<ServerAuth>();
    return SHARED;
}

ServerAuth::ServerAuth(std::chrono::milliseconds refresh_wait) : token_(std::nullopt), refresh_wait_(refresh_wait) {}

void ServerAuth::set_token(std::optional<std::string_view> token) {
    std::optional<std::string> value;
    if (token) {
        auto t = trim(*token);
        if (!t.empty()) value = std::string(t);
    }
    token_.send(std::move(value));
}

void ServerAuth::set_refresh_requester(std::function<void()> requester) {
    // An empty function is stored as null, so one null test during a refresh covers both "never
    // set" and "cleared".
    auto next = requester ? std::make_shared<const std::function<void()>>(std::move(requester)) : nullptr;
    // Declared outside the block to outlive the lock: destroying the old callback's captures could
    // run code that calls back into this method.
    std::shared_ptr<const std::function<void()>> previous;
    {
        std::unique_lock g(requester_mu_);
        previous = std::exchange(requester_, std::move(next));
    }
    // `previous` is released here, outside the lock.
}

runtime::Task<std::optional<std::string>> ServerAuth::refreshed_token_after_unauthorized(
    std::optional<std::string> failed) {
    // Subscribe before reading, so a token stored after the read is not missed.
    auto sub = token_.subscribe();
    std::optional<std::string> current = sub.borrow_and_update();
    // Another request may have brought a new token already: if "a" was rejected and "b" is stored,
    // "b" is returned without asking the UI. A token cleared meanwhile also differs, and gives
    // nothing.
    if (current != failed) co_return current;

    std::shared_ptr<const std::function<void()>> requester;
    {
        std::shared_lock g(requester_mu_);
        // The copied pointer keeps the callback alive during the call, even if it is replaced
        // meanwhile.
        requester = requester_;
    }
    if (!requester) co_return std::nullopt;
    try {
        (*requester)();
    } catch (const std::exception& e) {
        console::error("[server-auth] refresh request emit failed: {}", e.what());
    }

    // Only one publication is awaited. Since `set_token` wakes waiters for an unchanged value too,
    // pushing the rejected token again ends the wait with nothing.
    auto changed = co_await runtime::with_timeout(refresh_wait_, sub.changed());
    if (!changed || !*changed) co_return std::nullopt;
    std::optional<std::string> next = sub.borrow();
    if (next && next != failed) co_return next;
    co_return std::nullopt;
}

namespace server_auth {

void with_auth_headers(HttpRequest& request, const std::optional<std::string>& token) {
    if (!token) return;
    // Appends without removing earlier entries; `send_once` builds a new request for each attempt,
    // so a resend does not carry the old token beside the new one.
    request.headers.emplace_back("authorization", "Bearer " + *token);
    request.headers.emplace_back("x-parlanto-auth-token", *token);
}

Status insert_auth_headers(Headers& headers, const std::optional<std::string>& token) {
    if (!token) return {};
    std::string bearer = "Bearer " + *token;
    // Both values are checked before the first erase, so a failure leaves the map as it was.
    if (!valid_header_value(bearer) || !valid_header_value(*token)) return err(std::string(kInvalidTokenHeader));
    auto set = [&headers](std::string_view name, std::string value) {
        std::erase_if(headers, [&](const Header& h) {
            // Only the map's name is lowered, so `name` must be lower case; the size test comes
            // first because `std::equal` gets no end for `name`.
            return h.first.size() == name.size() &&
                   std::equal(h.first.begin(), h.first.end(), name.begin(),
                              [](char a, char b) { return std::tolower((unsigned char)a) == b; });
        });
        headers.emplace_back(std::string(name), std::move(value));
    };
    set("authorization", std::move(bearer));
    set("x-parlanto-auth-token", *token);
    return {};
}

runtime::Task<HttpResult<HttpResponse>> send_with_auth_observed(std::shared_ptr<ServerAuth> auth,
                                                                const HttpClient& client, RequestBuilder build,
                                                                Observer observe) {
    // `client` is captured by reference and must outlive the returned task.
    Sender<HttpResponse> send = [&client](HttpRequest request) { return client.async_send(std::move(request)); };
    return send_with_auth_observed<HttpResponse>(std::move(auth), std::move(build), std::move(send),
                                                 std::move(observe));
}

runtime::Task<HttpResult<HttpResponse>> send_with_auth(std::shared_ptr<ServerAuth> auth, const HttpClient& client,
                                                       RequestBuilder build) {
    return send_with_auth_observed(std::move(auth), client, std::move(build), Observer{});
}

Result<nlohmann::json> set_server_auth_token(const std::optional<std::string>& token) {
    if (token)
        ServerAuth::shared()->set_token(std::string_view(*token));
    else
        ServerAuth::shared()->set_token(std::nullopt);
    return nlohmann::json(nullptr);
}

}  // namespace server_auth
}  // namespace parlanto::infra
