#pragma once
// The `translate` command: typed text and preset phrases of the web UI,
// translated through the speak direction's language-model client with the
// context pack's rules and at most one retry.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/person_texts.h"
#include "infra/llm.h"
#include "runtime/runtime.h"
#include "support/result.h"

namespace parlanto::text {

inline constexpr std::array<std::string_view, 32> kSupportedTargetLanguages = {
    "en", "zh", "ja", "ko", "es", "fr", "de", "pt", "it",  "nl", "ru", "hi", "ar", "tr", "pl", "sv",
    "no", "da", "fi", "el", "id", "vi", "th", "ms", "fil", "uk", "cs", "ro", "hu", "he", "bn", "ta"};

inline const Error kEmptyTextError = commands::person_error("TRANSLATE_TEXT_EMPTY");
inline const Error kEmptySourceLanguageError = commands::person_error("SOURCE_LANGUAGE_EMPTY");

// Exact, case-sensitive, untrimmed.
bool is_supported_target_language(std::string_view code);

// The body of `translate`: the translated text, or the error text for the UI.
runtime::Task<Result<std::string>> translate_command(std::shared_ptr<infra::LLMProvider> llm, std::string text,
                                                     std::string target_lang, std::string source_lang,
                                                     std::optional<std::string> context_pack_prompt);

}  // namespace parlanto::text
