#pragma once
// The server token: the native side's copy of the access token the web UI
// holds, attached to every service request, and the one refresh-and-resend
// after a 401. The UI pushes its token with `set_server_auth_token`; when a
// request gets 401 the refresh requester asks the UI (event
// "server-auth-refresh-required" to the main window) and the request waits up
// to 8 s for the next push.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/http_client.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "support/console.h"
#include "support/result.h"

namespace parlanto::infra {

class ServerAuth {
public:
    static constexpr std::chrono::milliseconds kRefreshWait{8000};

    // The process-wide holder, created on first use.
    static std::shared_ptr<ServerAuth> shared();

    explicit ServerAuth(std::chrono::milliseconds refresh_wait = kRefreshWait);

    std::optional<std::string> token() const { return token_.borrow(); }
    // Trims white space at both ends; nothing or a blank text clears the
    // token. Always wakes every waiter, also when the value is unchanged.
    void set_token(std::optional<std::string_view> token);
    // Replaces the callback that asks the UI for a fresh token. It must not
    // block; it is never called under a lock.
    void set_refresh_requester(std::function<void()> requester);

    // After a 401 with the token `failed` (nothing if none was sent): a token
    // to resend with, or nothing to give up.
    runtime::Task<std::optional<std::string>> refreshed_token_after_unauthorized(std::optional<std::string> failed);

    // A subscriber to token changes (tests, the recognition client).
    runtime::WatchReceiver<std::optional<std::string>> subscribe() const { return token_.subscribe(); }
    std::chrono::milliseconds refresh_wait() const { return refresh_wait_; }

private:
    runtime::Watch<std::optional<std::string>> token_;
    mutable std::shared_mutex requester_mu_;
    std::shared_ptr<const std::function<void()>> requester_;
    std::chrono::milliseconds refresh_wait_;
};

namespace server_auth {

inline constexpr std::string_view kRefreshEvent = "server-auth-refresh-required";
// Its payload: none.
inline nlohmann::json refresh_payload() { return nullptr; }
inline constexpr std::string_view kRetryLine = "[server-auth] retrying after 401 with refreshed token";
inline constexpr std::string_view kInvalidTokenHeader = "server auth token is not a valid header value";

// Appends "authorization: Bearer {token}" then "x-parlanto-auth-token: {token}"
// (nothing without a token). A token that is not a valid header value makes
// the HTTP client refuse the request before sending it.
void with_auth_headers(HttpRequest& request, const std::optional<std::string>& token);
// The same for a header map (the WebSocket handshake): both headers replace
// earlier ones; a value with a control character other than tab fails with
// kInvalidTokenHeader and changes nothing.
Status insert_auth_headers(Headers& headers, const std::optional<std::string>& token);

// Makes the complete request (URL, content headers, identity headers, body);
// called for the first send and again for a resend. An error is returned
// unsent, its text unchanged.
using RequestBuilder = std::function<Result<HttpRequest>()>;
using Observer = std::function<void(std::string_view step)>;
template <class Response>
using Sender = std::function<runtime::Task<HttpResult<Response>>(HttpRequest)>;

namespace detail {
inline void observe_step(const Observer& observe, std::string_view step) {
    if (observe) observe(step);
}
inline HttpError unsent(std::string text) {
    HttpError e;
    e.message = std::move(text);
    e.invalid_request = true;
    return e;
}
}  // namespace detail

namespace detail {
// Builds the request, attaches `token` and sends it.
template <class Response>
runtime::Task<HttpResult<Response>> send_once(const RequestBuilder& build, const Sender<Response>& send,
                                              std::optional<std::string> token) {
    Result<HttpRequest> request = build();
    if (!request) co_return std::unexpected(unsent(request.error()));
    with_auth_headers(*request, token);
    co_return co_await send(std::move(*request));
}
}  // namespace detail

// The authorised send with at most one refresh-and-resend after a 401.
// `send` is the transport (whole reply or a streamed head); `Response`
// has a `status`.
template <class Response>
runtime::Task<HttpResult<Response>> send_with_auth_observed(std::shared_ptr<ServerAuth> auth, RequestBuilder build,
                                                            Sender<Response> send, Observer observe) {
    std::optional<std::string> token = auth->token();
    detail::observe_step(observe, "auth_ready");
    detail::observe_step(observe, "send_start");
    HttpResult<Response> first = co_await detail::send_once(build, send, token);
    if (!first) co_return first;
    detail::observe_step(observe, "send_headers");
    if (first->status != 401) co_return first;

    detail::observe_step(observe, "auth_refresh_start");
    std::optional<std::string> fresh = co_await auth->refreshed_token_after_unauthorized(token);
    if (!fresh) {
        detail::observe_step(observe, "auth_refresh_unavailable");
        co_return first;
    }
    detail::observe_step(observe, "auth_refresh_ready");
    console::out("{}", kRetryLine);
    detail::observe_step(observe, "send_retry_start");
    HttpResult<Response> second = co_await detail::send_once(build, send, std::move(fresh));
    if (!second) co_return second;
    detail::observe_step(observe, "send_retry_headers");
    co_return second;
}

// Whole replies through `client`.
runtime::Task<HttpResult<HttpResponse>> send_with_auth_observed(std::shared_ptr<ServerAuth> auth,
                                                                const HttpClient& client, RequestBuilder build,
                                                                Observer observe);
runtime::Task<HttpResult<HttpResponse>> send_with_auth(std::shared_ptr<ServerAuth> auth, const HttpClient& client,
                                                       RequestBuilder build);

// Body of the command: stores the token (trimmed; blank or none clears it)
// in the shared holder. Never fails; answers null.
Result<nlohmann::json> set_server_auth_token(const std::optional<std::string>& token);

}  // namespace server_auth
}  // namespace parlanto::infra
