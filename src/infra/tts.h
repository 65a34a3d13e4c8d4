#pragma once
// The speech-synthesis interface. All synthesis is done by the Parlanto
// service; the rest of the application asks through one shared `TTSProvider`
// whose only implementation is `RemoteBackedTtsProvider`.
//
// Whole synthesis (one WAV) lives in tts_remote.cpp, the streamed operations
// (NDJSON PCM streams, the WAV fallback) in tts_stream.cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/remote_timing.h"
#include "infra/config.h"
#include "infra/http_client.h"
#include "infra/llm_records.h"
#include "infra/server_auth.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "diagnostics/latency.h"
#include "runtime/runtime.h"
#include "support/result.h"

namespace parlanto::infra::tts {

inline constexpr std::string_view kLocalTtsUnavailable = "client local TTS providers are not compiled into this build";
inline constexpr std::string_view kStreamingNeedsRemote = "Speech streaming requires remote mode";
inline constexpr std::string_view kSynthesizePath = "/v1/tts/synthesize";
inline constexpr std::string_view kServerUrlMissing = "remote TTS server URL is not configured";
inline constexpr std::string_view kUnknownRemoteError = "remote TTS returned an unknown error";
inline constexpr std::string_view kEmptyResult = "remote TTS returned empty result";
inline constexpr std::string_view kEmptyAudio = "remote TTS returned empty audio";
// Largest synthesis reply read (the JSON envelope with its Base64 WAV).
inline constexpr std::size_t kMaxSynthesisReplyBytes = std::size_t{64} << 20;

// One thing to be spoken; the caller owns it and lends it to the operation.
struct TtsRequest {
    std::string text;  // sent unchanged
    std::string target_lang;
    std::string gender;  // "male" / "female", passed through
    std::string speed;   // "slow" / "normal" / "fast", passed through
    std::optional<std::string> voice_id;
    std::optional<std::string> language;
};

// A complete WAV file in standard Base64, as the service returned it minus
// surrounding white space.
struct TtsOutput {
    std::string wav_base64;
};

// One block of synthesised audio (interleaved when channels > 1).
struct TtsPcm {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 1;
};

// An item of the bounded PCM queue: a block, or the error that ends the
// sentence for the consumer (whole, with the service's status and code).
using PcmItem = std::variant<TtsPcm, Error>;
using PcmSender = runtime::Sender<PcmItem>;
using SubtitleSender = runtime::OneShotSender<std::string>;

// The JSON body of the synthesis endpoint. Texts are copies here; the byte
// form keeps the declaration order below.
struct RemoteTtsRequest {
    std::string protocol_version;
    std::string request_id;
    std::string role;
    std::string target_language;
    std::string text;
    std::optional<std::string> voice_id;
    std::string gender;
    std::string speed;
    std::optional<std::string> language;  // trimmed; absent when blank
    std::string format;
    std::uint32_t sample_rate = 24000;
    std::string idempotency_key;

    static RemoteTtsRequest from_tts_request(const TtsRequest& request, std::string_view request_id);
    // Compact JSON in declaration order (whole synthesis).
    std::string to_bytes() const;
    // The same record as a JSON value (keys sorted once written out).
    nlohmann::json to_value() const;
};

// The synthesis of a whole-WAV reply. All six keys are required.
struct RemoteTtsResponse {
    std::string audio;  // the WAV file in standard Base64
    std::string audio_format;
    std::uint32_t sample_rate = 0;
    std::uint64_t duration_ms = 0;
    std::string provider;
    std::string model;
};

// The service's error block; both keys optional.
struct RemoteApiError {
    std::optional<std::string> code;
    std::optional<std::string> message;
};

// The reply envelope of the synthesis endpoint; every key optional (null
// counts as absent). Unknown keys are ignored, a key given twice or a value
// of the wrong type fails, and the positional array form of each record is
// accepted.
struct RemoteTtsEnvelope {
    std::optional<RemoteTtsResponse> result;
    std::optional<RemoteApiError> error;
    std::optional<diagnostics::latency::RemoteTiming> timing;
};

// Reads the envelope from a reply body (text or bytes alike).
Result<RemoteTtsEnvelope> parse_remote_tts_envelope(std::string_view body);
// "{code}: {message}", the code or the message alone, or
// "remote TTS returned an unknown error".
std::string remote_error_message(const RemoteApiError& error);
// The body with white-space runs collapsed, cut to 500 characters (plus "..."
// when longer), as a JSON string literal.
std::string remote_body_preview(std::string_view body);
// "503 Service Unavailable"; a code without a standard phrase gets
// "<unknown status code>".
std::string http_status_text(unsigned status);
// True when the server base URL names a loopback host ("localhost" in any
// case, 127.0.0.0/8, ::1), for which the client must bypass proxies.
bool loopback_bypasses_proxy(const std::optional<std::string>& server_url);

// The speech-synthesis part of the service settings.
struct TtsProviderSettings {
    std::optional<std::string> server_url;
    std::uint64_t request_timeout_ms = 15000;
    std::uint64_t synthesize_timeout_ms = 120000;
    RemoteProviderMode mode = RemoteProviderMode::Remote;
};

class TTSProvider {
public:
    virtual ~TTSProvider() = default;

    // Translates a sentence and synthesises the translation in one streamed
    // request. The translated text goes to `subtitle` when given.
    virtual runtime::Task<Status> translate_stream(const LlmTranslationRequest& translation, const TtsRequest& request,
                                                   std::uint64_t timeout_ms, std::optional<SubtitleSender> subtitle,
                                                   PcmSender pcm) = 0;
    // One whole WAV file.
    virtual runtime::Task<Result<TtsOutput>> synthesize(const TtsRequest& request) = 0;
    // PCM blocks into `pcm` as the service streams them.
    virtual runtime::Task<Status> synthesize_stream(const TtsRequest& request, PcmSender pcm) = 0;

    // The two streamed operations with the caller's latency traces (marks,
    // request timing, the delivery observation). Without an override the
    // traces are ignored.
    virtual runtime::Task<Status> translate_stream(const LlmTranslationRequest& translation, const TtsRequest& request,
                                                   std::uint64_t timeout_ms, std::optional<SubtitleSender> subtitle,
                                                   PcmSender pcm, diagnostics::latency::TaskTraces traces) {
        (void)traces;
        return translate_stream(translation, request, timeout_ms, std::move(subtitle), std::move(pcm));
    }
    virtual runtime::Task<Status> synthesize_stream(const TtsRequest& request, PcmSender pcm,
                                                    diagnostics::latency::TaskTraces traces) {
        (void)traces;
        return synthesize_stream(request, std::move(pcm));
    }
};

// What a streamed speech translation adds to a streamed synthesis.
struct SpeechStream {
    const LlmTranslationRequest* translation = nullptr;  // lent by the caller
    std::uint64_t timeout_ms = 0;                        // the stream head's time-out
    std::optional<SubtitleSender> subtitle;
};

using TtsProviderPtr = std::shared_ptr<TTSProvider>;

class RemoteBackedTtsProvider final : public TTSProvider {
public:
    RemoteBackedTtsProvider(TtsProviderSettings settings, HttpClient client, std::shared_ptr<ServerAuth> auth,
                            std::uint64_t client_id, bool bypass_proxy = false);

    // Defined in tts_stream.cpp.
    runtime::Task<Status> translate_stream(const LlmTranslationRequest& translation, const TtsRequest& request,
                                           std::uint64_t timeout_ms, std::optional<SubtitleSender> subtitle,
                                           PcmSender pcm) override;
    runtime::Task<Result<TtsOutput>> synthesize(const TtsRequest& request) override;
    // Defined in tts_stream.cpp.
    runtime::Task<Status> synthesize_stream(const TtsRequest& request, PcmSender pcm) override;
    // Defined in tts_stream.cpp.
    runtime::Task<Status> translate_stream(const LlmTranslationRequest& translation, const TtsRequest& request,
                                           std::uint64_t timeout_ms, std::optional<SubtitleSender> subtitle,
                                           PcmSender pcm, diagnostics::latency::TaskTraces traces) override;
    runtime::Task<Status> synthesize_stream(const TtsRequest& request, PcmSender pcm,
                                            diagnostics::latency::TaskTraces traces) override;
    // The streamed request behind both (tts_stream.cpp): a speech translation
    // when `speech` is given, else a streamed synthesis.
    runtime::Task<Status> remote_stream(const TtsRequest& request, PcmSender pcm, std::optional<SpeechStream> speech,
                                        diagnostics::latency::TaskTraces traces);

    // The whole synthesis on the service: the trimmed Base64 WAV. `traces`
    // are the caller's latency traces ("tts_request" records).
    runtime::Task<Result<TtsOutput>> remote_synthesize(const TtsRequest& request,
                                                       diagnostics::latency::TaskTraces traces = {});
    // A synthesis engine inside the client: none is built in.
    static Result<RemoteBackedTtsProvider> local();

    const TtsProviderSettings& settings() const { return settings_; }
    const HttpClient& client() const { return client_; }
    const std::shared_ptr<ServerAuth>& server_auth() const { return auth_; }
    std::uint64_t client_id() const { return client_id_; }
    // Whether the client was set to bypass proxies (a loopback server). The
    // HTTP client never uses a proxy, so this only records the decision.
    bool bypasses_proxy() const { return bypass_proxy_; }

private:
    TtsProviderSettings settings_;
    HttpClient client_;
    // The client of whole syntheses: the same settings with the synthesis
    // time-out and the reply cap.
    HttpClient synthesize_client_;
    bool bypass_proxy_ = false;
    std::shared_ptr<ServerAuth> auth_;
    std::uint64_t client_id_ = 0;
};

// Start-up's provider: uses the process-wide ServerAuth. Cannot fail.
TtsProviderPtr create_remote_tts_provider(TtsProviderSettings settings);

}  // namespace parlanto::infra::tts
