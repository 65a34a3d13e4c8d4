#pragma once
// The structured glossary of a meeting and its transport text: a fixed header
// line "PARLANTO_GLOSSARY_V1" followed by the JSON of one GlossaryContext.
// The web UI writes the transport; the native side only recognises it, reads
// it strictly and writes the record back into service requests.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace parlanto::infra {

struct LanguagePair {
    std::string a;
    std::string b;
    bool operator==(const LanguagePair&) const = default;
};

struct Variant {
    std::string text;
    std::vector<std::string> aliases;
    bool operator==(const Variant&) const = default;
};

struct CustomRule {
    std::string id;
    std::string scope;
    std::map<std::string, Variant> variants;                // keyed by language code
    std::map<std::string, std::vector<std::string>> avoid;  // keyed by language code
    bool operator==(const CustomRule&) const = default;
};

struct GlossaryContext {
    std::string library_version;
    std::string library_hash;
    LanguagePair language_pair;
    std::vector<std::string> module_ids;
    std::vector<CustomRule> custom_rules;
    std::string topic;
    std::optional<std::string> session_expires_at;
    bool operator==(const GlossaryContext&) const = default;
};

namespace glossary_context {

inline constexpr std::string_view kHeader = "PARLANTO_GLOSSARY_V1\n";  // 21 bytes
inline constexpr std::size_t kMaxTransportBytes = 131072;
inline constexpr std::string_view kTooLarge = "glossary context exceeds 128 KiB";
inline constexpr std::string_view kInvalid = "invalid glossary context transport";

// True when the raw text starts with the 21-byte header line.
bool is_glossary_transport(std::string_view text);

// No text or free text: an empty optional. A transport: the record, or one of
// the two error texts above.
Result<std::optional<GlossaryContext>> parse_transport(const std::optional<std::string>& text);
Result<std::optional<GlossaryContext>> parse_transport(std::string_view text);
inline Result<std::optional<GlossaryContext>> parse_transport(const std::string& text) {
    return parse_transport(std::string_view(text));
}
inline Result<std::optional<GlossaryContext>> parse_transport(const char* text) {
    return parse_transport(std::string_view(text));
}

// The prompt without its first "Glossary: ...." sentence.
std::string without_builtin_glossary(std::string_view system_prompt);

// The record as a JSON value tree in its fixed key order.
nlohmann::ordered_json to_json(const GlossaryContext& context);
// The same as compact JSON bytes.
std::string to_compact_json(const GlossaryContext& context);
// The transport text the web UI would write for this record.
std::string to_transport(const GlossaryContext& context);

}  // namespace glossary_context

using glossary_context::is_glossary_transport;

}  // namespace parlanto::infra
