// The numbered batch answer reader and the rule functions that run on every
// entry: any model answer yields entries that are valid UTF-8, non-empty,
// trimmed and free of line breaks (a number or mark after the first numbering
// is text of the entry); protecting, checking and restoring an entry never
// fails.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/constrained_translate.h"
#include "text/translation_rules.h"
#include "text/unicode.h"

using namespace parlanto::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view answer(reinterpret_cast<const char*>(data), size);
    static const std::string context =
        "Glossary: CCv2->SAP Commerce Cloud v2.\n<context_pack>\n"
        "- source=Apollo; preserve_source=true; forbidden=阿波罗\n"
        "- source=P; preserve_source=true\n"
        "- source=Project Apollo; fixed=Apollo项目; aliases=apollo project\n"
        "</context_pack>";
    auto protection = protect_preserve_source_terms("Project Apollo P plan", context);
    for (const std::string& entry : parse_numbered_batch_answer(answer)) {
        if (entry.empty() || !is_valid_utf8(entry)) std::abort();
        if (entry.find('\n') != std::string::npos) std::abort();
        if (trim(entry).size() != entry.size()) std::abort();
        std::string fixed = apply_context_pack_fixed_replacements(entry, context);
        (void)translation_retry_reasons_for_source(fixed, "zh", protection.second, "Project Apollo P plan", context);
        (void)translation_retry_reasons_for_source(fixed, "en", protection.second, "Project Apollo P plan", context);
        std::string repaired = repair_context_pack_fixed_writing_for_source(fixed, "Project Apollo P plan", context);
        if (!is_valid_utf8(restore_and_repair_preserve_sources(repaired, protection.second))) std::abort();
    }
    return 0;
}
