/*
 * Translates sentences while holding the model to the context pack's rules. Preserved terms become
 * placeholders before a request; the answer then gets its fixed writings, is checked against the
 * rules, may be asked for once more, and is repaired with the placeholders turned back. A batch
 * call picks its route before the first request: one numbered request for all sentences, or the
 * single-sentence chain for each. A failed first request ends the call with its error, while a
 * failed or blank retry leaves the earlier answer in place. Coroutines take setup and sentences by
 * value, so both outlive each suspension.
 */
#include "text/constrained_translate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "infra/glossary_context.h"
#include "support/console.h"
#include "text/unicode.h"

namespace parlanto::text {
namespace latency = diagnostics::latency;

namespace {

constexpr std::string_view kSkipReason = "remote_translation_route";

// Takes the protected text, not the original sentence, because the answer is later restored with
// the same protection object and so must carry the same placeholders.
std::string single_retry_prompt(const std::string& target_language, const std::vector<std::string>& reasons,
                                const std::string& protected_text) {
    return fmt::format(
        "The previous translation broke the context pack rules ({}). Translate the text below into {} again. "
        "Keep every {}N__ placeholder exactly as written and use every fixed writing. "
        "Answer with the translation only.\n\n{}",
        fmt::join(reasons, ", "), target_language, kPlaceholderPrefix, protected_text);
}

// Repeats the whole numbered input, not just the lines that broke a rule, because the reply
// replaces the full list of entries.
std::string batch_retry_prompt(const std::string& target_language, const std::vector<std::string>& reasons,
                               const std::string& numbered, const std::vector<std::string>& entries) {
    return fmt::format(
        "The previous answer broke the context pack rules ({}). Translate every numbered line below into {} "
        "again, one numbered line per input line. Keep every {}N__ placeholder exactly as written and use every "
        "fixed writing. Answer with the numbered lines only.\n\n{}\n\nPrevious answer:\n{}",
        fmt::join(reasons, ", "), target_language, kPlaceholderPrefix, numbered, fmt::join(entries, "\n"));
}

// A kept answer line: fixed writings, then the placeholders of its sentence.
std::vector<std::string> batch_entries(std::string_view answer, const std::string& system_prompt,
                                       const std::vector<PreserveSourceProtection>& protections) {
    // Entries are matched to sentences by position alone; the numbers printed in the answer are
    // already gone. If the model returns four lines for three sentences, the fourth has no
    // protection to restore from and only gets its fixed writings, hence the bound on k.
    std::vector<std::string> entries = parse_numbered_batch_answer(answer);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        entries[k] = apply_context_pack_fixed_replacements(entries[k], system_prompt);
        if (k < protections.size()) entries[k] = protections[k].restore(entries[k]);
    }
    return entries;
}

runtime::Task<Result<std::string>> single_chain(TranslationSetup setup, std::string sentence,
                                                latency::TaskTraces traces) {
    // The pair must stay alive to the end of the coroutine, since the two references below point
    // into it and are used again after both requests.
    std::pair<std::string, PreserveSourceProtection> protected_pair =
        protect_preserve_source_terms(sentence, setup.system_prompt);
    const std::string& protected_text = protected_pair.first;
    const PreserveSourceProtection& protection = protected_pair.second;

    infra::LlmTranslationRequest request;
    request.role = setup.role;
    request.kind = setup.kind;
    request.source_language = setup.source_language;
    request.target_language = setup.target_language;
    request.input_text = protected_text;
    request.context_pack_prompt = setup.context_pack;
    request.system_prompt = setup.system_prompt;
    request.traces = traces;
    // Only this first request carries role, kind, languages and traces. The retry further down
    // goes through complete with just the system prompt and a user text.
    Result<std::string> answer = co_await setup.llm->translate_text(std::move(request));
    if (!answer) co_return std::unexpected(answer.error());

    std::string translation = apply_context_pack_fixed_replacements(*answer, setup.system_prompt);
    // The check runs while the placeholders are still in the translation, and compares it with the
    // original sentence as well as with the protection.
    std::vector<std::string> reasons = translation_retry_reasons_for_source(translation, setup.target_language,
                                                                            protection, sentence, setup.system_prompt);
    if (!reasons.empty()) {
        // On the service route a broken rule costs no second request: the reasons are logged and
        // the first translation goes on to the repairs below.
        if (uses_remote_translation_route(*setup.llm, setup.context_pack)) {
            log_translation_retry_skip("realtime_single", setup.target_language, translation, kSkipReason, reasons);
        } else {
            log_translation_retry("realtime_single", setup.target_language, translation, reasons);
            std::string user = single_retry_prompt(setup.target_language, reasons, protected_text);
            // At most one retry is made, and its answer is not checked again. An error or a blank
            // answer keeps the first translation, so a failing retry never turns a usable result
            // into an error.
            Result<std::string> retry = co_await setup.llm->complete(setup.system_prompt, std::move(user));
            if (!retry) {
                console::error("[realtime] retry after translation constraint miss failed: {}", retry.error());
            } else if (!trim(*retry).empty()) {
                translation = apply_context_pack_fixed_replacements(*retry, setup.system_prompt);
            }
        }
    }
    // Fixed writings are repaired before the placeholders are turned back, so this step works on
    // text whose preserved terms are still hidden.
    std::string repaired = repair_context_pack_fixed_writing_for_source(translation, sentence, setup.system_prompt);
    co_return restore_and_repair_preserve_sources(trim(repaired), protection);
}

runtime::Task<Result<std::vector<std::string>>> numbered_batch(TranslationSetup setup,
                                                               std::vector<std::string> sentences) {
    // Both vectors run parallel to the sentences: index k means the same sentence in each, and the
    // later loops rely on that.
    std::vector<std::string> protected_texts;
    std::vector<PreserveSourceProtection> protections;
    for (const std::string& s : sentences) {
        std::pair<std::string, PreserveSourceProtection> p = protect_preserve_source_terms(s, setup.system_prompt);
        protected_texts.push_back(std::move(p.first));
        protections.push_back(std::move(p.second));
    }
    std::string numbered = numbered_batch_text(protected_texts);

    // The numbered text is passed without a move because the retry prompt needs it again.
    Result<std::string> answer = co_await setup.llm->complete(setup.system_prompt, numbered);
    if (!answer) co_return std::unexpected(answer.error());
    std::vector<std::string> entries = batch_entries(*answer, setup.system_prompt, protections);

    std::vector<std::string> batch_reasons;
    // The answer may hold fewer or more lines than were sent, so the loop stops at the shorter
    // list before indexing protections and sentences.
    for (std::size_t k = 0; k < entries.size() && k < sentences.size(); ++k) {
        auto reasons = translation_retry_reasons_for_source(entries[k], setup.target_language, protections[k],
                                                            sentences[k], setup.system_prompt);
        // Reasons of one line are joined with a plus sign and prefixed with its position counted
        // from one: reasons a and b on the second entry give "line2:a+b".
        if (!reasons.empty()) batch_reasons.push_back(fmt::format("line{}:{}", k + 1, fmt::join(reasons, "+")));
    }
    if (!batch_reasons.empty()) {
        log_translation_retry("realtime_batch", setup.target_language, fmt::to_string(fmt::join(entries, "\n")),
                              batch_reasons);
        std::string user = batch_retry_prompt(setup.target_language, batch_reasons, numbered, entries);
        Result<std::string> retry = co_await setup.llm->complete(setup.system_prompt, std::move(user));
        if (!retry) {
            console::error("[realtime] batch retry after translation constraint miss failed: {}", retry.error());
        } else if (!trim(*retry).empty()) {
            // The retry replaces every entry, including those that had passed, and the length of
            // the list may change with it. That is why the repair loop below checks both sizes
            // again.
            entries = batch_entries(*retry, setup.system_prompt, protections);
        }
    }
    for (std::size_t k = 0; k < entries.size() && k < sentences.size(); ++k) {
        entries[k] = restore_and_repair_preserve_sources(
            repair_context_pack_fixed_writing_for_source(entries[k], sentences[k], setup.system_prompt),
            protections[k]);
    }
    // The result has one entry per non-empty line the model returned, which need not equal the
    // number of sentences.
    co_return entries;
}

}  // namespace

bool passes_glossary_transport_test(const std::optional<std::string>& pack) {
    return pack && pack->size() > 20 && infra::is_glossary_transport(*pack);
}

bool uses_remote_translation_route(const infra::LLMProvider& llm, const std::optional<std::string>& pack) {
    return llm.routes_translation_remotely() || passes_glossary_transport_test(pack);
}

std::string numbered_batch_text(const std::vector<std::string>& protected_sentences) {
    std::string out;
    for (std::size_t i = 0; i < protected_sentences.size(); ++i) {
        if (i) out += '\n';
        out += fmt::format("{}. {}", i + 1, protected_sentences[i]);
    }
    return out;
}

// For "12. 3 cats" the digit loop drops "12", the next loop drops the dot and stops at the space,
// and the trim leaves "3 cats". Digits are not stripped a second time, so a number that opens the
// sentence after the space survives.
std::vector<std::string> parse_numbered_batch_answer(std::string_view answer_in) {
    std::string storage;
    std::string_view answer = ensure_valid(answer_in, storage);
    std::vector<std::string> entries;
    std::size_t start = 0;
    // The condition allows start to equal the size, so an answer ending in a newline yields one
    // last empty line, which is dropped, and the loop then ends through the npos break.
    while (start <= answer.size()) {
        std::size_t nl = answer.find('\n', start);
        std::string_view line =
            answer.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        while (!line.empty() && line.front() >= '0' && line.front() <= '9') line.remove_prefix(1);
        while (!line.empty()) {
            if (line.front() == ')' || line.front() == '.') {
                line.remove_prefix(1);
                continue;
            }
            // The two wide marks take several bytes in UTF-8, so they are decoded and removed by
            // their full length; removing one byte would leave a broken sequence.
            Utf8Char c = decode_at(line, 0);
            if (c.cp == 0xFF0E || c.cp == 0x3001) {
                line.remove_prefix(c.len);
                continue;
            }
            break;
        }
        line = trim(line);
        if (!line.empty()) entries.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return entries;
}

runtime::Task<Result<std::string>> translate_single_sentence_with_constraint_retry(TranslationSetup setup,
                                                                                   std::string sentence,
                                                                                   latency::TaskTraces traces) {
    co_return co_await latency::measure(traces, "llm", single_chain(std::move(setup), std::move(sentence), traces));
}

runtime::Task<Result<std::vector<std::string>>> batch_translate_inner_with_constraint_retry(
    TranslationSetup setup, std::vector<std::string> sentences, latency::TaskTraces traces) {
    if (sentences.empty()) co_return std::vector<std::string>{};
    // A lone sentence takes this path on either route, so it is never numbered. Setup and sentence
    // can be moved because this branch returns.
    if (sentences.size() == 1) {
        Result<std::string> one =
            co_await translate_single_sentence_with_constraint_retry(std::move(setup), std::move(sentences[0]), traces);
        if (!one) co_return std::unexpected(one.error());
        co_return std::vector<std::string>{std::move(*one)};
    }
    if (!uses_remote_translation_route(*setup.llm, setup.context_pack))
        co_return co_await numbered_batch(std::move(setup), std::move(sentences));

    // Service route: one request per sentence, each recorded on its own trace.
    std::vector<latency::LatencyTrace> current = latency::current(traces);
    // Sentences run one after another, so the output keeps their order. Setup is copied for each
    // call because the next round needs it again.
    std::vector<std::string> out;
    out.reserve(sentences.size());
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        // Traces pair with sentences by index; a sentence beyond the last trace runs with an empty
        // set.
        latency::TaskTraces own = i < current.size() ? latency::TaskTraces(current[i]) : latency::TaskTraces();
        Result<std::string> one = co_await translate_single_sentence_with_constraint_retry(setup, sentences[i], own);
        // The first failure ends the batch: if the second of three sentences fails, the first
        // translation is discarded and the third is never requested.
        if (!one) co_return std::unexpected(one.error());
        out.push_back(std::move(*one));
    }
    co_return out;
}

runtime::Task<Result<std::vector<std::string>>> batch_translate_inner_for_remote(TranslationSetup setup,
                                                                                 std::vector<std::string> sentences,
                                                                                 latency::TaskTraces traces) {
    co_return co_await batch_translate_inner_with_constraint_retry(std::move(setup), std::move(sentences),
                                                                   std::move(traces));
}

}  // namespace parlanto::text
