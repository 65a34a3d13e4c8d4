#pragma once
// Translation of recognised sentences through the language-model client with
// the context pack's rules (text/translation_rules.h): preserved terms are
// hidden behind placeholders, fixed writings enforced, and an answer that
// breaks a rule is asked for once more, but only on the local route: on the
// service route the break is logged and the translation kept.
//
// Routes of a batch call, chosen once before its first request:
//   no sentences           -> empty list, no request
//   one sentence           -> the single-sentence chain (`translate_text`)
//   several, service route -> one single-sentence chain per sentence, in turn
//   several, local route   -> one numbered `complete` request for all
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/latency.h"
#include "infra/llm.h"
#include "runtime/runtime.h"
#include "support/result.h"
#include "text/translation_rules.h"

namespace parlanto::text {

// What every translation of one call shares.
struct TranslationSetup {
    std::shared_ptr<infra::LLMProvider> llm;
    // Sent with every request, and the text the rule lines are read from.
    std::string system_prompt;
    std::string source_language;  // may be "auto"
    std::string target_language;
    // A plain context pack or a glossary transport; travels into the request.
    std::optional<std::string> context_pack;
    infra::LlmRole role = infra::LlmRole::Listen;
    infra::TranslationKind kind = infra::TranslationKind::Final;
};

// The context pack is a glossary transport (given, longer than 20 bytes,
// starting with the transport header).
bool passes_glossary_transport_test(const std::optional<std::string>& pack);
// Translations go to the service, or the pack is a glossary transport.
bool uses_remote_translation_route(const infra::LLMProvider& llm, const std::optional<std::string>& pack);

// "1. first\n2. second": one line per protected sentence, no final newline.
std::string numbered_batch_text(const std::vector<std::string>& protected_sentences);

// The entries of a numbered answer, in answer order: each line trimmed, its
// leading digits and then any run of ")", ".", U+FF0E and U+3001 dropped,
// trimmed again; empty rests are dropped. No rule is applied here.
std::vector<std::string> parse_numbered_batch_answer(std::string_view answer);

// Every route above. The listen provisional translation and the push-to-talk
// draft call it directly.
runtime::Task<Result<std::vector<std::string>>> batch_translate_inner_with_constraint_retry(
    TranslationSetup setup, std::vector<std::string> sentences, diagnostics::latency::TaskTraces traces = {});

// The same; its callers run it inside latency::measure with stage "llm_batch".
runtime::Task<Result<std::vector<std::string>>> batch_translate_inner_for_remote(
    TranslationSetup setup, std::vector<std::string> sentences, diagnostics::latency::TaskTraces traces = {});

// One sentence, timed as stage "llm" on `traces`.
runtime::Task<Result<std::string>> translate_single_sentence_with_constraint_retry(
    TranslationSetup setup, std::string sentence, diagnostics::latency::TaskTraces traces = {});

}  // namespace parlanto::text
