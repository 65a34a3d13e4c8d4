#pragma once
// The recognition WebSocket's messages: the endpoint address, the handshake
// headers, the start message, the PCM encoding of audio frames, the control
// texts and the reader of the service's messages.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "infra/asr/asr.h"
#include "infra/http_client.h"
#include "infra/presence.h"
#include "support/result.h"

namespace parlanto::infra::asr {

inline constexpr std::string_view kProtocolVersion = "2026-09-14.phase1";
inline constexpr std::string_view kStreamPath = "/v1/asr/stream";
inline constexpr std::string_view kKeepaliveText = R"({"type":"keepalive"})";
inline constexpr std::string_view kFinalizeText = R"({"type":"finalize"})";
inline constexpr std::string_view kStopText = R"({"type":"stop"})";

// Where and how to open the socket: the parsed endpoint plus the headers
// added to the client's own upgrade headers.
struct WsHandshakeRequest {
    std::string url;
    bool tls = false;  // scheme "wss"
    std::string host;  // without brackets
    std::optional<std::uint16_t> port;
    std::string target;  // path and query
    Headers headers;     // identity and token headers, in order
    std::uint16_t port_or_default() const { return port ? *port : (tls ? 443 : 80); }
};

// "{base without trailing slashes, http(s) rewritten to ws(s)}/v1/asr/stream".
Result<std::string> remote_asr_ws_url(const std::optional<std::string>& server_url);

Result<WsHandshakeRequest> remote_asr_ws_request(const std::string& url, std::string_view request_id,
                                                 std::string_view device_id, const std::optional<std::string>& token);

// Appends 2 bytes per sample (16-bit little-endian, ×32767, truncated).
void append_i16le(std::span<const float> samples, std::string& out);
std::string frames_to_i16le(std::span<const float> samples);

struct RemoteAsrStartMessage {
    std::optional<presence::ObservationContext> observation;
    std::string request_id;
    std::string role;  // "listen" or "speak"
    std::string source_language;
    std::vector<std::string> keyterms;
    std::string model;
    bool punctuate = true;
    bool interim_results = true;

    // Compact JSON, keys in the wire order.
    std::string to_json() const;
};

RemoteAsrStartMessage make_start_message(const AsrConfig& config, AsrRole role, std::string request_id,
                                         std::optional<presence::ObservationContext> observation);

struct RemoteAsrReadyMessage {
    std::string provider;
    std::string model;
    std::uint32_t sample_rate = 0;
};

struct RemoteAsrWordTiming {
    std::string word;
    std::optional<std::string> punctuated_word;
    std::optional<double> start_secs;
    std::optional<double> end_secs;
    double confidence = 0.0;
};

struct RemoteAsrTranscriptMessage {
    bool is_final_type = false;  // "asr_final" rather than "asr_interim"
    std::string text;
    bool is_final = false;
    bool speech_final = false;
    std::optional<double> utterance_end_secs;
    double confidence = 0.0;
    double word_confidence = 0.0;
    std::optional<double> audio_start_secs;
    std::optional<double> audio_duration_secs;
    std::vector<std::string> detected_languages;
    std::vector<RemoteAsrWordTiming> words;
};

struct RemoteAsrProviderError {
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<bool> retryable;
    std::optional<std::string> provider;
};

struct RemoteAsrClosed {
    std::optional<std::string> reason;
};

using RemoteAsrServerMessage =
    std::variant<RemoteAsrReadyMessage, RemoteAsrTranscriptMessage, RemoteAsrProviderError, RemoteAsrClosed>;

// Reads one text message of the service; the error is the reader's message.
Result<RemoteAsrServerMessage> parse_server_message(std::string_view text);

std::string remote_asr_error_message(const RemoteAsrProviderError& error);

AsrResult remote_event_to_asr_result(const RemoteAsrTranscriptMessage& message);

// Trim, full Unicode lower case, drop empties; order and duplicates kept.
std::vector<std::string> normalize_detected_languages(const std::vector<std::string>& languages);

}  // namespace parlanto::infra::asr
