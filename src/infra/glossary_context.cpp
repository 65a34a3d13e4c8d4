/*
 * Recognises a glossary transport by its header line, reads its JSON strictly into a
 * GlossaryContext and writes such a record back as JSON or transport text. Reading goes from
 * parse_transport through the JSON parser to read_context, whose helpers throw Invalid at the
 * first wrong shape; parse_transport turns that into one fixed error text. Text without the header
 * is not an error but yields an empty optional. Writing builds an ordered tree in to_json, on
 * which the compact and transport forms rest.
 */
#include "infra/glossary_context.h"

#include "support/json_strict.h"

namespace parlanto::infra::glossary_context {

namespace {

using parlanto::json::Json;

// Any shape failure ends the read; the reader's own texts are not shown.
struct Invalid {};

// Returns a reference into `v`, so the JSON value must outlive its use.
const std::string& want_string(const Json& v) {
    if (!v.is_string()) throw Invalid{};
    return v.get_ref<const std::string&>();
}

std::vector<std::string> want_strings(const Json& v) {
    if (!v.is_array()) throw Invalid{};
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const Json& item : v) out.push_back(want_string(item));
    return out;
}

// Looks up the record's keys; unlisted keys are refused.
struct Fields {
    const Json& obj;
    // Refuses a non-object and unlisted keys before a field is read: a variant with "text" and
    // "alias" fails here, not later with its aliases missing.
    Fields(const Json& v, std::initializer_list<std::string_view> allowed) : obj(v) {
        if (!v.is_object()) throw Invalid{};
        for (auto it = v.begin(); it != v.end(); ++it) {
            bool known = false;
            for (std::string_view k : allowed) known = known || it.key() == k;
            if (!known) throw Invalid{};
        }
    }
    // A null pointer means the key is absent; a key holding JSON null still gives a pointer.
    const Json* get(std::string_view key) const {
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    }
    const Json& req(std::string_view key) const {
        const Json* v = get(key);
        if (!v) throw Invalid{};
        return *v;
    }
};

Variant read_variant(const Json& v) {
    Fields f(v, {"text", "aliases"});
    Variant out;
    out.text = want_string(f.req("text"));
    // Aliases may be left out, but if present must be an array of strings; JSON null is refused.
    if (const Json* a = f.get("aliases")) out.aliases = want_strings(*a);
    return out;
}

CustomRule read_rule(const Json& v) {
    Fields f(v, {"id", "scope", "variants", "avoid"});
    CustomRule out;
    out.id = want_string(f.req("id"));
    out.scope = want_string(f.req("scope"));
    const Json& variants = f.req("variants");
    if (!variants.is_object()) throw Invalid{};
    // The keys are language codes, which are data, so they are not held against a list as Fields
    // does.
    for (auto it = variants.begin(); it != variants.end(); ++it) out.variants.emplace(it.key(), read_variant(*it));
    const Json& avoid = f.req("avoid");
    if (!avoid.is_object()) throw Invalid{};
    for (auto it = avoid.begin(); it != avoid.end(); ++it) out.avoid.emplace(it.key(), want_strings(*it));
    return out;
}

GlossaryContext read_context(const Json& v) {
    Fields f(
        v, {"libraryVersion", "libraryHash", "languagePair", "moduleIds", "customRules", "topic", "sessionExpiresAt"});
    GlossaryContext out;
    out.library_version = want_string(f.req("libraryVersion"));
    out.library_hash = want_string(f.req("libraryHash"));
    Fields pair(f.req("languagePair"), {"a", "b"});
    out.language_pair.a = want_string(pair.req("a"));
    out.language_pair.b = want_string(pair.req("b"));
    out.module_ids = want_strings(f.req("moduleIds"));
    const Json& rules = f.req("customRules");
    if (!rules.is_array()) throw Invalid{};
    out.custom_rules.reserve(rules.size());
    for (const Json& r : rules) out.custom_rules.push_back(read_rule(r));
    out.topic = want_string(f.req("topic"));
    // Unlike the other fields, an explicit null here counts as absent.
    if (const Json* e = f.get("sessionExpiresAt"); e && !e->is_null()) out.session_expires_at = want_string(*e);
    return out;
}

}  // namespace

bool is_glossary_transport(std::string_view text) { return text.starts_with(kHeader); }

Result<std::optional<GlossaryContext>> parse_transport(const std::optional<std::string>& text) {
    if (!text) return std::optional<GlossaryContext>{};
    return parse_transport(std::string_view(*text));
}

Result<std::optional<GlossaryContext>> parse_transport(std::string_view text) {
    // The header test comes first, so free text of any length passes as "no glossary" and only a
    // transport can be too large.
    if (!is_glossary_transport(text)) return std::optional<GlossaryContext>{};
    // The limit includes the header: 131072 - 21 leaves 131051 bytes for the JSON.
    if (text.size() > kMaxTransportBytes) return err(std::string(kTooLarge));
    std::string_view body = text.substr(kHeader.size());
    // The JSON reader would skip a byte-order mark; only white space may
    // precede the object.
    if (body.starts_with("\xEF\xBB\xBF")) return err(std::string(kInvalid));
    auto parsed = parlanto::json::parse_strict(body);
    if (!parsed) return err(std::string(kInvalid));
    try {
        return std::optional<GlossaryContext>(read_context(*parsed));
    } catch (const Invalid&) {
        return err(std::string(kInvalid));
    }
}

// Cuts from the marker through the next full stop and keeps the blanks on both sides: "A.
// Glossary: x=y. B" becomes "A.  B". Without a marker or a closing full stop the prompt comes back
// whole.
std::string without_builtin_glossary(std::string_view prompt) {
    constexpr std::string_view kMarker = "Glossary: ";
    std::size_t start = prompt.find(kMarker);
    if (start == std::string_view::npos) return std::string(prompt);
    std::size_t dot = prompt.find('.', start);
    if (dot == std::string_view::npos) return std::string(prompt);
    std::string out(prompt.substr(0, start));
    out.append(prompt.substr(dot + 1));
    return out;
}

// An ordered tree keeps keys as inserted, so the order of the assignments below is the order in
// the output.
nlohmann::ordered_json to_json(const GlossaryContext& c) {
    using OJ = nlohmann::ordered_json;
    OJ root = OJ::object();
    root["libraryVersion"] = c.library_version;
    root["libraryHash"] = c.library_hash;
    OJ pair = OJ::object();
    pair["a"] = c.language_pair.a;
    pair["b"] = c.language_pair.b;
    root["languagePair"] = std::move(pair);
    root["moduleIds"] = c.module_ids;
    OJ rules = OJ::array();
    for (const CustomRule& r : c.custom_rules) {
        OJ rule = OJ::object();
        rule["id"] = r.id;
        rule["scope"] = r.scope;
        OJ variants = OJ::object();
        for (const auto& [lang, v] : r.variants) {  // std::map: byte-wise key order
            OJ variant = OJ::object();
            variant["text"] = v.text;
            // Written even when empty, so a variant read without aliases comes back with an empty
            // array.
            variant["aliases"] = v.aliases;
            variants[lang] = std::move(variant);
        }
        rule["variants"] = std::move(variants);
        OJ avoid = OJ::object();
        for (const auto& [lang, list] : r.avoid) avoid[lang] = list;
        rule["avoid"] = std::move(avoid);
        rules.push_back(std::move(rule));
    }
    root["customRules"] = std::move(rules);
    root["topic"] = c.topic;
    // Left out when unset, so a null that was read is not written back.
    if (c.session_expires_at) root["sessionExpiresAt"] = *c.session_expires_at;
    return root;
}

std::string to_compact_json(const GlossaryContext& c) {
    // Records built in code may hold ill-formed UTF-8; it is written as U+FFFD
    // rather than failing the request.
    return to_json(c).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_transport(const GlossaryContext& c) {
    std::string out(kHeader);
    out += to_compact_json(c);
    return out;
}

}  // namespace parlanto::infra::glossary_context
