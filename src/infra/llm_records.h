#pragma once
// Records passed to and sent by the language-model client: what callers fill
// (`LlmTranslationRequest`, `LlmRecapRequest`) and the JSON bodies the client
// posts to the service (`RemoteTranslateRequest`, `RemoteRecapRequest`).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/latency.h"

namespace parlanto::infra {

inline constexpr std::string_view kLlmProtocolVersion = "2026-09-14.phase1";

// The flow on whose behalf a request is made.
enum class LlmRole { Listen, Speak, Recap };
// The stage of a translation.
enum class TranslationKind { Provisional, Final, SpeakSend };

// "listen", "speak", "recap".
std::string_view role_wire_text(LlmRole role);
// "provisional", "final", "speak_send".
std::string_view kind_wire_text(TranslationKind kind);
// "provisional_translation", "final_translation", "speak_send".
std::string_view quota_scope_wire_text(TranslationKind kind);

// One translation to be made.
struct LlmTranslationRequest {
    LlmRole role = LlmRole::Listen;
    TranslationKind kind = TranslationKind::Final;
    std::string source_language;
    std::string target_language;
    std::string input_text;  // sent unchanged
    // A plain context pack, or a glossary transport. Absent: no context.
    std::optional<std::string> context_pack_prompt;
    // What a model inside the client would be given; the service never reads them.
    std::string system_prompt;
    std::string user_prompt;
    // The latency traces of the calling task: the request is timed on them
    // ("llm_request" records). Empty: no latency records.
    diagnostics::latency::TaskTraces traces;
};

// One transcript segment covered by a recap. Declared order is wire order.
struct LlmRecapSegment {
    std::size_t id = 0;
    std::string session_file;
    std::optional<std::string> time;
    std::string direction;
    std::optional<std::string> mode;
    std::string original;
    std::string translated;
};

struct LlmRecapRequest {
    std::string system_prompt;
    std::string user_prompt;  // never sent: the service builds its own prompt
    std::string output_language;
    std::vector<LlmRecapSegment> segments;
    bool retry = false;
    // The latency traces of the calling task (see LlmTranslationRequest).
    diagnostics::latency::TaskTraces traces;
};

// Options of `complete_with_options`; this client has no local model to give them to.
struct LlmCompletionOptions {
    std::optional<double> temperature;
    std::optional<std::uint32_t> max_tokens;
};

struct RemoteTranslateQuota {
    std::string quota_scope;
};

// The body of a translation request.
struct RemoteTranslateRequest {
    std::optional<nlohmann::ordered_json> glossary_context;
    std::string protocol_version{kLlmProtocolVersion};
    std::string request_id;
    std::string role;
    std::string source_language;
    std::string target_language;
    std::string input_text;
    std::string translation_kind;
    std::optional<std::string> context_pack_prompt;
    RemoteTranslateQuota quota;
    std::string idempotency_key;
    bool safety_check = false;  // written only when true

    // A valid glossary transport becomes "glossaryContext"; any other context
    // (a transport that does not parse included) goes as "contextPackPrompt".
    static RemoteTranslateRequest from_translation_request(const LlmTranslationRequest& request,
                                                           std::string_view request_id);

    nlohmann::ordered_json to_json() const;
    // One compact JSON object, keys in declared order.
    std::string to_body() const;
};

// The body of a recap request.
struct RemoteRecapRequest {
    std::string protocol_version{kLlmProtocolVersion};
    std::string request_id;
    std::string output_language;
    bool retry = false;
    std::vector<LlmRecapSegment> segments;

    static RemoteRecapRequest from_recap_request(const LlmRecapRequest& request, std::string_view request_id);

    nlohmann::ordered_json to_json() const;
    std::string to_body() const;
};

nlohmann::ordered_json to_json(const LlmRecapSegment& segment);

}  // namespace parlanto::infra
