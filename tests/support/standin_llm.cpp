/*
 * Builds the JSON envelopes of the language-model endpoints and answers translation requests from
 * tables keyed by the exact input text. The route made by attach hands each request to answer,
 * which records the parsed body, then looks for a scripted reply, then for a text answer, and
 * falls back to a marked echo. The setters, bodies and answer take the same mutex, so a test can
 * change the tables while requests are being served.
 */
#include "standin_llm.h"

#include <algorithm>

namespace parlanto::standin {

Reply llm_translate_reply(std::string translated_text, std::optional<nlohmann::json> glossary,
                          std::optional<nlohmann::json> safety_items, std::optional<nlohmann::json> timing) {
    nlohmann::json result = {{"translatedText", std::move(translated_text)}};
    if (glossary) result["glossary"] = std::move(*glossary);
    if (safety_items) result["safetyItems"] = std::move(*safety_items);
    nlohmann::json body = {{"result", std::move(result)}};
    if (timing) body["timing"] = std::move(*timing);
    return Reply::json(200, body);
}

Reply llm_recap_reply(std::string content, std::optional<bool> transcript_truncated) {
    nlohmann::json result = {{"content", std::move(content)}};
    if (transcript_truncated) result["transcriptTruncated"] = *transcript_truncated;
    return Reply::json(200, {{"result", std::move(result)}});
}

Reply llm_error_reply(unsigned status, std::optional<std::string> code, std::optional<std::string> message) {
    nlohmann::json error = nlohmann::json::object();
    if (code) error["code"] = std::move(*code);
    if (message) error["message"] = std::move(*message);
    return Reply::json(status, {{"error", std::move(error)}});
}

std::shared_ptr<LlmTranslateService> LlmTranslateService::attach(ServiceStandin& standin) {
    auto service = std::make_shared<LlmTranslateService>();
    // The route holds only a weak pointer, so the caller's shared pointer decides the lifetime.
    // Once that is gone the route stays registered and answers 503.
    std::weak_ptr<LlmTranslateService> weak = service;
    standin.on("POST", "/v1/translate", [weak](const RecordedRequest& request) {
        auto self = weak.lock();
        if (!self) return Reply::text(503, "translation service gone");
        return self->answer(request);
    });
    return service;
}

void LlmTranslateService::set(std::string input, std::string translated) {
    set_sequence(std::move(input), {std::move(translated)});
}

void LlmTranslateService::set_sequence(std::string input, std::vector<std::string> answers) {
    std::lock_guard lock(mu_);
    // Forgetting the count makes a newly set sequence start at its first answer. This must come
    // before the next line, which moves `input` away.
    served_.erase(input);
    answers_[std::move(input)] = std::move(answers);
}

void LlmTranslateService::set_reply(std::string input, Reply reply) {
    std::lock_guard lock(mu_);
    replies_.insert_or_assign(std::move(input), std::move(reply));
}

std::vector<nlohmann::json> LlmTranslateService::bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
}

Reply LlmTranslateService::answer(const RecordedRequest& request) {
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("inputText") || !body["inputText"].is_string())
        return llm_error_reply(400, "BAD_REQUEST", "request body is not a translation request");
    const std::string input = body["inputText"].get<std::string>();
    const std::string target = body.value("targetLanguage", "");
    const bool glossary = body.contains("glossaryContext");

    std::lock_guard lock(mu_);
    bodies_.push_back(body);
    // A scripted reply wins over the text answers and leaves their count alone; the request body
    // has been recorded by then.
    if (auto it = replies_.find(input); it != replies_.end()) return it->second;
    std::string translated = "[" + target + "] " + input;
    if (auto it = answers_.find(input); it != answers_.end() && !it->second.empty()) {
        std::size_t& n = served_[input];
        // The index is clamped to the last answer: with two answers, three requests take 0, 1 and
        // 1. An empty list never gets here and leaves the echo in place.
        translated = it->second[std::min(n, it->second.size() - 1)];
        ++n;
    }
    std::optional<nlohmann::json> ack;
    if (glossary) ack = nlohmann::json{{"applied", true}};
    return llm_translate_reply(std::move(translated), std::move(ack));
}

}  // namespace parlanto::standin
