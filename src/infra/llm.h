#pragma once
// The language-model interface. Every language task of the application
// (caption and speak translations, the push-to-talk draft, the translate
// command, the meeting recap) goes through one shared `LLMProvider` per
// direction. Operations are asynchronous and yield a text or an error text.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "infra/llm_records.h"
#include "support/result.h"

namespace parlanto::infra {

class LLMProvider {
public:
    virtual ~LLMProvider() = default;

    // A free completion on a route that is not the service's.
    virtual boost::asio::awaitable<Result<std::string>> complete(std::string system_prompt,
                                                                 std::string user_prompt) = 0;
    virtual boost::asio::awaitable<Result<std::string>> translate_text(LlmTranslationRequest request) = 0;
    virtual boost::asio::awaitable<Result<std::string>> complete_with_options(std::string system_prompt,
                                                                              std::string user_prompt,
                                                                              LlmCompletionOptions options) = 0;
    // The translation with the service's safety check: a compact JSON object
    // {"safety_items":...,"translation":...}.
    virtual boost::asio::awaitable<Result<std::string>> translate_speak_safe(LlmTranslationRequest request) = 0;
    virtual boost::asio::awaitable<Result<std::string>> generate_recap(LlmRecapRequest request) = 0;
    // Whether translations go to the service (one request per sentence there,
    // and no rule retry of the caller's own).
    virtual bool routes_translation_remotely() const = 0;
};

using LlmProviderPtr = std::shared_ptr<LLMProvider>;

}  // namespace parlanto::infra
