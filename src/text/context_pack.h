#pragma once
// Context packs: the user's guidance for one meeting. A pack is either a
// glossary transport (passed on whole) or free text, which is sanitised,
// capped and put into the system prompt of every translation. Free text may
// hold rule lines ("- source=...; fixed=...; aliases=a|b") that the
// translation checks read back from the prompt.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace parlanto::text {

inline constexpr std::string_view kBuiltinGlossary =
    "CCv2->SAP Commerce Cloud v2, pod->Kubernetes Pod, bug->Issue/Defect";
inline constexpr std::size_t kContextPackMaxChars = 2400;
inline constexpr std::string_view kTruncationNote = "\n[Context pack truncated by server limit.]";
inline constexpr std::string_view kRealtimeTruncationNote = "\n[Context pack truncated by realtime server limit.]";
inline constexpr std::uintmax_t kImportMaxBytes = 5 * 1024 * 1024;

struct FixedWritingRule {
    std::string source;
    std::string fixed;
    std::vector<std::string> aliases;
    std::vector<std::string> forbidden;
    bool operator==(const FixedWritingRule&) const = default;
};

struct PreserveSourceRule {
    std::string source;
    std::string exact;
    std::vector<std::string> forbidden;
    bool operator==(const PreserveSourceRule&) const = default;
};

// The sanitiser of the translate command and of
// append_context_pack_to_system_prompt.
std::optional<std::string> sanitize_context_pack_prompt(const std::optional<std::string>& pack);

// "Glossary: <built-in glossary>."
std::string base_system_prompt();

// `system_prompt`, then the sanitised pack between context-pack tags; with a
// glossary transport the prompt loses its glossary sentence.
std::string append_context_pack_to_system_prompt(std::string_view system_prompt,
                                                 const std::optional<std::string>& pack);

namespace realtime {
// The pipeline sanitiser (its own truncation note).
std::optional<std::string> sanitize_context_pack_prompt(const std::optional<std::string>& pack);
// The system prompt of pipeline translations.
std::string build_system_prompt_for_pipeline_with_context(const std::optional<std::string>& pack);
}  // namespace realtime

// Body of the synchronous command `read_context_pack_import_file` (argument
// key "path"): the text of a CSV or TSV file, or one of five English errors.
Result<std::string> read_context_pack_import_file(std::string_view path);

// Rule-line readers over a whole context text (in practice the system prompt).
std::vector<std::string> parse_context_pack_list_value(std::string_view value);
std::vector<FixedWritingRule> parse_context_pack_fixed_writing_rules(std::string_view context);
std::vector<PreserveSourceRule> parse_context_pack_preserve_rules(std::string_view context);
std::vector<std::string> parse_glossary_target_terms(std::string_view context);
std::vector<std::string> parse_context_pack_allowed_target_terms(std::string_view context);

// A rule line's content: trimmed, leading "-" removed, trimmed again.
std::string_view rule_line_content(std::string_view line);

}  // namespace parlanto::text
