#pragma once
// The language-model endpoints of the service stand-in: reply envelopes for
// "/v1/translate" and "/v1/recap", and a translation service that answers
// from each request (a table of known inputs, else a marked echo), as the
// real service would answer a stream of single-sentence requests.
//
//   auto llm = standin::LlmTranslateService::attach(*standin);
//   llm->set("Hello.", "你好。");
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin.h"

namespace parlanto::standin {

// {"result":{"translatedText":..[,"glossary":..][,"safetyItems":..]}[,"timing":..]}
Reply llm_translate_reply(std::string translated_text, std::optional<nlohmann::json> glossary = std::nullopt,
                          std::optional<nlohmann::json> safety_items = std::nullopt,
                          std::optional<nlohmann::json> timing = std::nullopt);
// {"result":{"content":..[,"transcriptTruncated":..]}}
Reply llm_recap_reply(std::string content, std::optional<bool> transcript_truncated = std::nullopt);
// {"error":{"code":..,"message":..}} with the given status.
Reply llm_error_reply(unsigned status, std::optional<std::string> code, std::optional<std::string> message);

class LlmTranslateService {
public:
    // Serves POST "/v1/translate" on `standin` (replacing any route there).
    static std::shared_ptr<LlmTranslateService> attach(ServiceStandin& standin);

    // The answer to a request whose "inputText" is exactly `input`.
    void set(std::string input, std::string translated);
    // Answers to one input in turn (the last repeats), e.g. a rule break
    // followed by a clean answer.
    void set_sequence(std::string input, std::vector<std::string> answers);
    // Scripted replies for an input, used before the text answers.
    void set_reply(std::string input, Reply reply);

    // The bodies received so far, parsed, in arrival order.
    std::vector<nlohmann::json> bodies() const;

    // Unknown inputs are answered "[{targetLanguage}] {inputText}"; requests
    // with a "glossaryContext" are acknowledged with a "glossary" block.
    Reply answer(const RecordedRequest& request);

private:
    mutable std::mutex mu_;
    std::map<std::string, std::vector<std::string>> answers_;
    std::map<std::string, std::size_t> served_;
    std::map<std::string, Reply> replies_;
    std::vector<nlohmann::json> bodies_;
};

}  // namespace parlanto::standin
