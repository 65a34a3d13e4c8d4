/*
 * Turns callers' translation and recap requests into the JSON text posted to the service. A
 * `from_...` factory copies the fields that travel into a body record, `to_json` lays that record
 * out as an ordered object, and `to_body` dumps it as one line. The enum helpers supply the fixed
 * strings for role, kind and quota scope. Nothing here keeps state between calls, so a body can
 * still be changed after the factory returns and before it is dumped.
 */
#include "infra/llm_records.h"

#include "infra/glossary_context.h"

namespace parlanto::infra {

std::string_view role_wire_text(LlmRole role) {
    switch (role) {
        case LlmRole::Listen: return "listen";
        case LlmRole::Speak: return "speak";
        case LlmRole::Recap: return "recap";
    }
    // Reached only by a value outside the enumerators, such as a cast integer. With no default
    // label, compilers can warn when a new enumerator lacks a case.
    return "listen";
}

std::string_view kind_wire_text(TranslationKind kind) {
    switch (kind) {
        case TranslationKind::Provisional: return "provisional";
        case TranslationKind::Final: return "final";
        case TranslationKind::SpeakSend: return "speak_send";
    }
    return "final";
}

// Not simply the kind's text: Final gives "final_translation" here but "final" as a kind, while
// SpeakSend is "speak_send" in both.
std::string_view quota_scope_wire_text(TranslationKind kind) {
    switch (kind) {
        case TranslationKind::Provisional: return "provisional_translation";
        case TranslationKind::Final: return "final_translation";
        case TranslationKind::SpeakSend: return "speak_send";
    }
    return "final_translation";
}

RemoteTranslateRequest RemoteTranslateRequest::from_translation_request(const LlmTranslationRequest& request,
                                                                        std::string_view request_id) {
    RemoteTranslateRequest body;
    if (request.context_pack_prompt) {
        auto parsed = infra::glossary_context::parse_transport(*request.context_pack_prompt);
        // Two checks, because the parse can fail or succeed with no value. Both cases pass the
        // original text on unchanged, so at most one of the two context fields is set.
        if (parsed && *parsed)
            body.glossary_context = infra::glossary_context::to_json(**parsed);
        else
            body.context_pack_prompt = request.context_pack_prompt;
    }
    body.request_id = std::string(request_id);
    body.role = std::string(role_wire_text(request.role));
    body.source_language = request.source_language;
    body.target_language = request.target_language;
    body.input_text = request.input_text;
    body.translation_kind = std::string(kind_wire_text(request.kind));
    body.quota.quota_scope = std::string(quota_scope_wire_text(request.kind));
    // The key repeats only if the caller passes the same `request_id` again.
    body.idempotency_key = body.request_id;
    return body;
}

nlohmann::ordered_json RemoteTranslateRequest::to_json() const {
    // The ordered type keeps insertion order, so moving an assignment below changes the bytes
    // sent.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (glossary_context) j["glossaryContext"] = *glossary_context;
    j["protocolVersion"] = protocol_version;
    j["requestId"] = request_id;
    j["role"] = role;
    j["sourceLanguage"] = source_language;
    j["targetLanguage"] = target_language;
    j["inputText"] = input_text;
    j["translationKind"] = translation_kind;
    if (context_pack_prompt) j["contextPackPrompt"] = *context_pack_prompt;
    j["quota"] = nlohmann::ordered_json{{"quotaScope", quota.quota_scope}};
    j["idempotencyKey"] = idempotency_key;
    if (safety_check) j["safetyCheck"] = true;
    return j;
}

std::string RemoteTranslateRequest::to_body() const {
    // Ill-formed UTF-8 in a text is replaced rather than thrown on.
    return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json to_json(const LlmRecapSegment& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = s.id;
    j["sessionFile"] = s.session_file;
    // An absent time is written as null, not left out. Both branches are wrapped to give the
    // conditional one type.
    j["time"] = s.time ? nlohmann::ordered_json(*s.time) : nlohmann::ordered_json(nullptr);
    j["direction"] = s.direction;
    j["mode"] = s.mode ? nlohmann::ordered_json(*s.mode) : nlohmann::ordered_json(nullptr);
    j["original"] = s.original;
    j["translated"] = s.translated;
    return j;
}

// The prompts and latency traces are not copied.
RemoteRecapRequest RemoteRecapRequest::from_recap_request(const LlmRecapRequest& request, std::string_view request_id) {
    RemoteRecapRequest body;
    body.request_id = std::string(request_id);
    body.output_language = request.output_language;
    body.retry = request.retry;
    body.segments = request.segments;
    return body;
}

nlohmann::ordered_json RemoteRecapRequest::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["protocolVersion"] = protocol_version;
    j["requestId"] = request_id;
    j["outputLanguage"] = output_language;
    j["retry"] = retry;
    // Created as an array so that no segments gives [] and not null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // The qualifier is needed: inside this member, plain `to_json` would find the member itself,
    // which takes no argument.
    for (const auto& s : segments) list.push_back(infra::to_json(s));
    j["segments"] = std::move(list);
    return j;
}

std::string RemoteRecapRequest::to_body() const {
    return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace parlanto::infra
