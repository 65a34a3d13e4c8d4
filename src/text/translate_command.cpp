/*
 * Runs one translation from raw arguments to finished text. The arguments are checked, the text is
 * prepared and its preserved terms are swapped for placeholders, and the model is asked. Its
 * answer gets the fixed writings and is tested for broken rules, which may lead to one more
 * request. Placeholders stay in place through both requests and are turned back into their terms
 * in the last step.
 */
#include "text/translate_command.h"

#include <algorithm>

#include <fmt/format.h>

#include "commands/person_texts.h"
#include "support/console.h"
#include "text/constrained_translate.h"
#include "text/context_pack.h"
#include "text/symbols.h"
#include "text/translation_rules.h"
#include "text/unicode.h"

namespace parlanto::text {

bool is_supported_target_language(std::string_view code) {
    return std::find(kSupportedTargetLanguages.begin(), kSupportedTargetLanguages.end(), code) !=
           kSupportedTargetLanguages.end();
}

namespace {
// The text passed in still holds its placeholders, which is why the prompt demands that they be
// kept: the final step can only restore those it finds.
std::string command_retry_prompt(const std::string& target, const std::vector<std::string>& reasons,
                                 const std::string& protected_text, const std::string& first) {
    std::string joined;
    for (const auto& r : reasons) joined += (joined.empty() ? "" : ", ") + r;
    return fmt::format(
        "The previous translation broke the context pack rules ({}). Translate the text below into {} again. "
        "Keep every {}N__ placeholder exactly as written and use every fixed writing. "
        "Answer with the translation only.\n\nText:\n{}\n\nPrevious translation:\n{}",
        joined, target, kPlaceholderPrefix, protected_text, first);
}
}  // namespace

runtime::Task<Result<std::string>> translate_command(std::shared_ptr<infra::LLMProvider> llm, std::string text,
                                                     std::string target_lang, std::string source_lang,
                                                     std::optional<std::string> context_pack_prompt) {
    // The order of these checks decides which error is returned when several apply.
    if (trim(text).empty()) co_return err(kEmptyTextError);
    if (!is_supported_target_language(target_lang))
        co_return err(commands::person_error("TARGET_LANGUAGE_UNSUPPORTED", target_lang));
    if (trim(source_lang).empty()) co_return err(kEmptySourceLanguageError);
    if (!llm) co_return err("translation client is not available");

    const std::string prepared = symbols::preprocess_for_translation(text);
    const std::optional<std::string> pack = sanitize_context_pack_prompt(context_pack_prompt);
    const bool glossary_transport = passes_glossary_transport_test(pack);
    // The rule functions below read their rules out of this full prompt, not out of the pack, so
    // they must all get the same string.
    const std::string system_prompt = append_context_pack_to_system_prompt(base_system_prompt(), pack);
    std::pair<std::string, PreserveSourceProtection> protected_pair =
        protect_preserve_source_terms(prepared, system_prompt);
    const std::string& protected_text = protected_pair.first;
    const PreserveSourceProtection& protection = protected_pair.second;

    // The logged line ends in an empty line after the prompt.
    console::out("[translate] system_prompt:\n{}\n", system_prompt);

    infra::LlmTranslationRequest request;
    request.role = infra::LlmRole::Speak;
    request.kind = infra::TranslationKind::SpeakSend;
    request.source_language = source_lang;
    request.target_language = target_lang;
    request.input_text = protected_text;
    request.context_pack_prompt = pack;
    request.system_prompt = system_prompt;
    Result<std::string> answer = co_await llm->translate_text(std::move(request));
    if (!answer) co_return std::unexpected(answer.error());

    std::string translation = apply_context_pack_fixed_replacements(*answer, system_prompt);
    // The test gets prepared, which holds the real terms, because rules are matched against the
    // source wording and not against placeholders.
    std::vector<std::string> reasons =
        translation_retry_reasons_for_source(translation, target_lang, protection, prepared, system_prompt);
    if (!reasons.empty()) {
        // Either condition rules out a second request; the first answer then goes on to the
        // repairs below, with its broken rules logged.
        if (llm->routes_translation_remotely() || glossary_transport) {
            log_translation_retry_skip("translate", target_lang, translation, "remote_translation_route", reasons);
        } else {
            log_translation_retry("translate", target_lang, translation, reasons);
            std::string user = command_retry_prompt(target_lang, reasons, protected_text, translation);
            Result<std::string> retry = co_await llm->complete(system_prompt, std::move(user));
            // A failed or blank retry keeps the first translation, so the second request cannot
            // turn an answer into an error. A retry with text replaces it without being tested
            // again.
            if (!retry) {
                console::error("[translate] retry after translation constraint miss failed: {}", retry.error());
            } else if (!trim(*retry).empty()) {
                translation = apply_context_pack_fixed_replacements(*retry, system_prompt);
            }
        }
    }
    // Fixed writings are repaired while placeholders still stand, so these replacements cannot
    // alter the preserved terms behind them.
    std::string repaired = repair_context_pack_fixed_writing_for_source(translation, prepared, system_prompt);
    co_return restore_and_repair_preserve_sources(repaired, protection);
}

}  // namespace parlanto::text
