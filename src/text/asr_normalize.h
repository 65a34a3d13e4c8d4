#pragma once
// Repairs of recognised text with the context pack: English terms the
// recogniser mangled in a non-English stream, leading words a final lost
// against its interim, and pack terms a final dropped.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlanto::text {

// "source=", "fixed=" and "preserve_exact=" values of a pack, in order.
std::vector<std::string> context_pack_term_values(std::string_view pack);

bool is_asr_ascii_correction_term(std::string_view value);
std::vector<std::string> parse_context_pack_asr_recovery_terms(std::string_view pack);

std::string normalize_asr_text_with_context_pack(std::string_view text, std::string_view language,
                                                 const std::optional<std::string>& pack);
void push_normalized_asr_token(std::string& out, std::string_view token, std::span<const std::string> terms);

std::string prefer_interim_prefix_when_final_loses_leading_words(std::string_view interim, std::string_view final_text);

std::optional<std::pair<std::size_t, std::size_t>> find_context_pack_recovery_term(std::string_view text,
                                                                                   std::string_view term);
std::string join_recovered_context_term(std::string_view prefix, std::string_view term, std::string_view rest);
std::string recover_context_pack_terms_deleted_from_interim(std::string_view interim, std::string_view final_text,
                                                            std::string_view language,
                                                            const std::optional<std::string>& pack);

}  // namespace parlanto::text
