#pragma once
// The context pack's translation rules applied around one language-model
// call: preserved terms hidden behind placeholders and put back, fixed
// writings enforced and repaired, and the reasons that justify one retry.
//
// "source" is the text sent for translation before protection, "output" the
// model's answer (still holding placeholders until restored) and "context"
// the system prompt, from which the rule lines are read on every call.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/context_pack.h"

namespace parlanto::text {

inline constexpr std::string_view kPlaceholderPrefix = "__MVP_CONTEXT_PACK_PRESERVE_";

// Placeholders of one protected source text and the rules it was protected with.
struct PreserveSourceProtection {
    // (placeholder, required writing) in protection order.
    std::vector<std::pair<std::string, std::string>> placeholders;
    // Every preserve rule of the context, longest source first.
    std::vector<PreserveSourceRule> rules;
    // Allowed target terms of the context, longest first.
    std::vector<std::string> allowed_target_terms;

    // Every placeholder replaced by its required writing.
    std::string restore(std::string_view text) const;
    // Required writings of which neither the placeholder nor the writing is in `text`.
    std::vector<std::string> missing_sources(std::string_view text) const;
    // Required writings present both as placeholder and written out.
    std::vector<std::string> duplicated_sources(std::string_view text) const;
};

// Matching: ASCII terms ignore ASCII case and need word boundaries on their
// word-character sides; other terms match as exact substrings.
bool has_ascii_word_boundary_at(std::string_view text, std::size_t start, std::string_view term);
bool contains_context_pack_term(std::string_view text, std::string_view term);
std::string replace_fixed_source_with_boundaries(std::string_view text, std::string_view source,
                                                 std::string_view replacement);
std::string remove_allowed_target_terms(std::string_view text, const std::vector<std::string>& terms);
void push_unique_ignore_case(std::vector<std::string>& list, std::string_view item);

// Protection and restoring.
std::pair<std::string, PreserveSourceProtection> protect_preserve_source_terms(std::string_view source,
                                                                               std::string_view context);
std::string restore_and_repair_preserve_sources(std::string_view output, const PreserveSourceProtection& protection);

// Fixed writings.
std::string apply_context_pack_fixed_replacements(std::string_view output, std::string_view context);
std::string repair_context_pack_fixed_writing_for_source(std::string_view output, std::string_view source,
                                                         std::string_view context);
std::vector<std::string> fixed_rule_repair_candidates(const FixedWritingRule& rule);
void push_context_term_spacing_variants(std::vector<std::string>& list, std::string_view term);
void push_project_source_translation_variants(std::vector<std::string>& list, std::string_view source);

// Retry reasons, in their fixed order.
std::vector<std::string> translation_retry_reasons_for_source(std::string_view output, std::string_view target_language,
                                                              const PreserveSourceProtection& protection,
                                                              std::string_view source, std::string_view context);
bool target_language_allows_cjk_or_hangul(std::string_view language);
bool has_at_least_two_ascii_words(std::string_view text);
std::string compact_log_value(std::string_view text);
bool is_likely_preserved_ascii_proper_phrase(std::string_view phrase, std::string_view source);
std::vector<std::string> missing_context_pack_fixed_reasons(const std::vector<FixedWritingRule>& rules,
                                                            std::string_view source, std::string_view restored);
// Code points that count as a source-language leak into a non-CJK target.
bool is_cjk_or_hangul_leak(char32_t cp);

// "[llm:retry] ..." and "[llm:retry:skip] ..." on standard output.
void log_translation_retry(std::string_view context_label, std::string_view target_language, std::string_view output,
                           const std::vector<std::string>& reasons);
void log_translation_retry_skip(std::string_view context_label, std::string_view target_language,
                                std::string_view output, std::string_view skip_reason,
                                const std::vector<std::string>& reasons);

}  // namespace parlanto::text
