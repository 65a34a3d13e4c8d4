// The glossary transport reader: any input either is free text, parses, or
// gives one of the two error texts; a parsed record written back reads back
// as the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "infra/glossary_context.h"

using namespace parlanto::infra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    // Half the inputs get the header so the JSON reader is reached.
    std::string text = (size > 0 && data[0] & 1) ? std::string(glossary_context::kHeader) + std::string(raw.substr(1))
                                                 : std::string(raw);
    auto r = glossary_context::parse_transport(text);
    if (!r) {
        if (r.error() != glossary_context::kInvalid && r.error() != glossary_context::kTooLarge) std::abort();
        return 0;
    }
    if (!*r) {
        if (is_glossary_transport(text)) std::abort();
        return 0;
    }
    auto again = glossary_context::parse_transport(glossary_context::to_transport(**r));
    if (!again || !*again || **again != **r) std::abort();
    (void)glossary_context::without_builtin_glossary(text);
    return 0;
}
