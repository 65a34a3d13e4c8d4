#pragma once
// The language-model client of the Parlanto service: translations ("/v1/translate",
// plain and with the safety check) and meeting recaps ("/v1/recap"), their
// reply envelope and every error text a caller can see.
//
// Every request takes the same road: a request id ("llm" counter), the
// identity and token headers, the authorised send with one resend after a
// 401, the whole reply read (capped) and decoded, then the envelope. Each
// request is timed as "llm_request" on the caller's latency traces and logs
// its "[transport:remote]" steps.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/remote_timing.h"
#include "infra/config.h"
#include "infra/http_client.h"
#include "infra/llm.h"
#include "infra/server_auth.h"
#include "support/result.h"

namespace parlanto::infra::llm {

inline constexpr std::string_view kRemoteCompletionDisabled =
    "local LLM completion is disabled in remote provider mode";
inline constexpr std::string_view kLocalUnavailable = "client local LLM providers are not compiled into this build";
inline constexpr std::string_view kServerUrlMissing = "remote LLM server URL is not configured";
inline constexpr std::string_view kEmptyResult = "remote LLM returned an empty result";
inline constexpr std::string_view kEmptyTranslation = "remote LLM returned empty translation";
inline constexpr std::string_view kGlossaryUnsupported =
    "server does not support the selected glossary library; update server";
inline constexpr std::string_view kUnknownError = "remote LLM returned an unknown error";

// Largest reply body read; a larger one fails as a read failure.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;
// The time-out of one recap send, whatever the client's.
inline constexpr std::uint64_t kRecapTimeoutMs = 35000;

// ---- reply records ---------------------------------------------------------

struct RemoteApiError {
    std::optional<std::string> code;
    std::optional<std::string> message;
};

struct RemoteSafetyItem {
    std::string kind;
    std::vector<std::string> source;
    std::vector<std::string> translated;
};

struct RemoteTranslateResponse {
    std::optional<nlohmann::json> glossary;  // null reads as none
    std::string translated_text;
    std::vector<RemoteSafetyItem> safety_items;
};

struct RemoteRecapResponse {
    std::string content;
    bool transcript_truncated = false;
};

template <class T>
struct RemoteApiEnvelope {
    std::optional<T> result;
    std::optional<RemoteApiError> error;
    std::optional<diagnostics::latency::RemoteTiming> timing;
};

// Strict readers of a whole reply body: duplicate keys, wrong types, missing
// required fields, short positional arrays and trailing non-white-space are
// errors; unknown keys are skipped. An empty body is an error too.
Result<RemoteApiEnvelope<RemoteTranslateResponse>> read_translate_envelope(std::string_view body);
Result<RemoteApiEnvelope<RemoteRecapResponse>> read_recap_envelope(std::string_view body);

// "{code}: {message}", the one present, or kUnknownError.
std::string remote_error_message(const RemoteApiError& error);
// A JSON string literal (quotes included) of the body with white-space runs
// collapsed, at most 500 characters plus "...".
std::string remote_body_preview(std::string_view body);
// "200 OK", "502 Bad Gateway", "599 <unknown status code>".
std::string status_text(unsigned status);
// The Content-Type value when it holds only visible ASCII and tabs, else "unknown".
std::string content_type_text(const HttpResponseHead& head);
// The body as UTF-8, decoded with the Content-Type's charset (UTF-8 when none
// or unknown); ill-formed input is replaced, never refused.
std::string decode_body(std::string_view bytes, const HttpResponseHead& head);
// The safe-translation result: {"safety_items":[...],"translation":"..."}.
Result<std::string> safe_translation_text(const std::string& translation, const std::vector<RemoteSafetyItem>& items);
// True when the base URL names localhost, 127.0.0.0/8 or ::1 (a client that
// would bypass proxies; this client never uses one).
bool names_loopback_host(const std::optional<std::string>& server_url);

// ---- the provider ----------------------------------------------------------

// The language-model part of the service settings.
struct LlmProviderSettings {
    std::optional<std::string> remote_llm_server_url;
    std::uint64_t remote_llm_timeout_ms = 5000;
    RemoteProviderMode remote_llm_mode = RemoteProviderMode::Remote;
};

// Where the device-id header comes from (default: the installation id hash).
using DeviceIdSource = std::function<Result<std::string>()>;

class RemoteBackedLlmProvider final : public LLMProvider {
public:
    RemoteBackedLlmProvider(LlmProviderSettings settings, std::shared_ptr<ServerAuth> auth,
                            DeviceIdSource device_id = {});

    boost::asio::awaitable<Result<std::string>> complete(std::string system_prompt, std::string user_prompt) override;
    boost::asio::awaitable<Result<std::string>> translate_text(LlmTranslationRequest request) override;
    boost::asio::awaitable<Result<std::string>> complete_with_options(std::string system_prompt,
                                                                      std::string user_prompt,
                                                                      LlmCompletionOptions options) override;
    boost::asio::awaitable<Result<std::string>> translate_speak_safe(LlmTranslationRequest request) override;
    boost::asio::awaitable<Result<std::string>> generate_recap(LlmRecapRequest request) override;
    bool routes_translation_remotely() const override;

    // The service operations, without the mode dispatch.
    boost::asio::awaitable<Result<std::string>> remote_translate(LlmTranslationRequest request);
    boost::asio::awaitable<Result<std::string>> remote_translate_safe(LlmTranslationRequest request);
    boost::asio::awaitable<Result<std::string>> remote_recap(LlmRecapRequest request);

    const std::optional<std::string>& server_url() const { return server_url_; }
    std::uint64_t timeout_ms() const { return timeout_ms_; }
    RemoteProviderMode mode() const { return mode_; }
    std::uint64_t client_id() const { return client_id_; }
    bool bypasses_proxy() const { return bypass_proxy_; }

private:
    boost::asio::awaitable<Result<std::string>> translate_common(LlmTranslationRequest request, bool safe);
    // The one exchange of every operation: yields the reply's result record
    // (RemoteTranslateResponse or RemoteRecapResponse) or the error text.
    template <class T>
    boost::asio::awaitable<Result<T>> remote_post(std::string path, std::string body, std::string request_id,
                                                  std::string role, std::string kind, bool recap,
                                                  diagnostics::latency::TaskTraces traces);
    bool server_url_usable() const;

    std::optional<std::string> server_url_;
    std::uint64_t timeout_ms_;
    RemoteProviderMode mode_;
    std::optional<HttpClient> client_;
    std::optional<HttpClient> recap_client_;
    std::shared_ptr<ServerAuth> auth_;
    DeviceIdSource device_id_;
    std::uint64_t client_id_;
    bool bypass_proxy_ = false;
};

// Builds the provider on the process-wide ServerAuth. Cannot fail.
std::shared_ptr<LLMProvider> create_remote_llm_provider(LlmProviderSettings settings);

}  // namespace parlanto::infra::llm

namespace parlanto::infra {
// Start-up names these at the level of the service clients.
using llm::create_remote_llm_provider;
using llm::LlmProviderSettings;
}  // namespace parlanto::infra
