/*
 * Cleans context packs for use in system prompts, reads term lists for import, and parses the rule
 * lines and glossary of a prompt into lists for the translation steps. The public prompt functions
 * share two helpers and differ in the truncation note they pass. The parsers share another path:
 * text is made valid UTF-8, split into lines, stripped of leading dashes, then cut at semicolons
 * into key=value fields. Rule and allowed-term lists come back longest first. No state is kept
 * between calls.
 */
#include "text/context_pack.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "infra/glossary_context.h"
#include "support/lines.h"
#include "support/stored_file.h"
#include "text/unicode.h"

namespace parlanto::text {

namespace {

// A missing pack stays missing, and a glossary transport is returned unchanged, with no trimming
// or length limit. Other text is reduced to its trimmed non-blank lines, so "  a \n\n b" becomes
// "a\nb".
std::optional<std::string> sanitize_with_note(const std::optional<std::string>& pack, std::string_view note) {
    if (!pack) return std::nullopt;
    if (infra::is_glossary_transport(*pack)) return *pack;
    std::string storage;
    std::string_view text = ensure_valid(*pack, storage);
    std::string joined;
    for (std::string_view line : support::split_lines(text)) {
        std::string_view t = trim(line);
        if (t.empty()) continue;
        if (!joined.empty()) joined.push_back('\n');
        joined.append(t);
    }
    // A pack of nothing but blank lines counts as no pack, which keeps build_prompt from adding an
    // empty context_pack block.
    if (joined.empty()) return std::nullopt;
    // The limit counts characters, but resize needs bytes, so the byte length of the allowed
    // characters is looked up first; this keeps the cut from splitting a multi-byte character. The
    // note is added after the cut, so a shortened pack exceeds the limit by the length of the
    // note.
    std::size_t cut = byte_len_of_chars(joined, kContextPackMaxChars);
    if (cut < joined.size()) {
        joined.resize(cut);
        joined.append(note);
    }
    return joined;
}

std::string build_prompt(std::string_view system_prompt, const std::optional<std::string>& pack,
                         std::string_view note) {
    // A transport's content is not written into the prompt. The system prompt alone is returned,
    // after passing through without_builtin_glossary.
    if (pack && infra::is_glossary_transport(*pack))
        return infra::glossary_context::without_builtin_glossary(system_prompt);
    auto sanitized = sanitize_with_note(pack, note);
    if (!sanitized) return std::string(system_prompt);
    return fmt::format("{}\n<context_pack>\n{}\n</context_pack>", system_prompt, *sanitized);
}

// One field of a rule line: the value after `key`, when the field starts with it.
std::optional<std::string_view> field_value(std::string_view field, std::string_view key) {
    // The key includes its equals sign and is matched exactly, with case: "source = x" does not
    // match "source=". A matching field with nothing after the key yields an empty value, not
    // nullopt, and callers deal with that.
    if (!field.starts_with(key)) return std::nullopt;
    return trim(field.substr(key.size()));
}

// Calls f for each part between semicolons in line order, trimmed, including empty parts. There is
// no escape, so a value cannot contain a semicolon.
template <class F>
void for_each_field(std::string_view content, F&& f) {
    std::size_t start = 0;
    while (true) {
        std::size_t semi = content.find(';', start);
        std::string_view field =
            content.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
        f(trim(field));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
}

// Each added item is at once part of the list being searched, so repeats within items are dropped
// too. The first spelling wins: adding "foo" to a list with "Foo" changes nothing.
void add_unique_ascii_ci(std::vector<std::string>& list, const std::vector<std::string>& items) {
    for (const std::string& item : items) {
        bool present =
            std::any_of(list.begin(), list.end(), [&](const std::string& x) { return ascii_iequal(x, item); });
        if (!present) list.push_back(item);
    }
}

// Length is counted in characters, not bytes. With the longest first, a caller walking the list
// meets "New York City" before "New York"; the stable sort leaves equal lengths in their order of
// appearance.
template <class T, class Key>
void sort_longest_first(std::vector<T>& items, Key key) {
    std::stable_sort(items.begin(), items.end(),
                     [&](const T& a, const T& b) { return char_count(key(a)) > char_count(key(b)); });
}

constexpr std::string_view kPreserveMarker = "preserve_source=true";

}  // namespace

// Drops the whole run of leading dashes, so "-- source=a" gives "source=a". Dashes after a space
// or inside the value stay.
std::string_view rule_line_content(std::string_view line) {
    std::string_view t = trim(line);
    while (t.starts_with('-')) t.remove_prefix(1);
    return trim(t);
}

std::optional<std::string> sanitize_context_pack_prompt(const std::optional<std::string>& pack) {
    return sanitize_with_note(pack, kTruncationNote);
}

std::string base_system_prompt() { return fmt::format("Glossary: {}.", kBuiltinGlossary); }

std::string append_context_pack_to_system_prompt(std::string_view system_prompt,
                                                 const std::optional<std::string>& pack) {
    return build_prompt(system_prompt, pack, kTruncationNote);
}

namespace realtime {

std::optional<std::string> sanitize_context_pack_prompt(const std::optional<std::string>& pack) {
    return sanitize_with_note(pack, kRealtimeTruncationNote);
}

std::string build_system_prompt_for_pipeline_with_context(const std::optional<std::string>& pack) {
    return build_prompt(base_system_prompt(), pack, kRealtimeTruncationNote);
}

}  // namespace realtime

Result<std::string> read_context_pack_import_file(std::string_view path_text) {
    namespace fs = std::filesystem;
    const std::string kUnreadable = "Unable to read the selected file.";
    fs::path path{std::string(path_text)};
    // The extension is compared without its dot and in lower case, so "List.CSV" passes. A file
    // named just ".csv" has no extension for std::filesystem and is refused.
    std::string ext = path.extension().string();
    if (ext.starts_with('.')) ext.erase(0, 1);
    ext = ascii_lower(ext);
    if (ext != "csv" && ext != "tsv") return err("Only CSV or TSV files can be imported.");
    // An embedded NUL would make the system calls below see a different path
    // than the one checked above.
    if (path_text.find('\0') != std::string_view::npos) return err(kUnreadable);

    struct stat st {};
    // Checking the path first lets a missing or unreachable file get its own message; failures of
    // the read below are reported as wrong type, too large or not readable as text.
    if (::stat(path.c_str(), &st) != 0) return err(kUnreadable);
    // A file the person chose: a link to it is followed.
    const std::string kNotText = "Unable to read the selected file as text.";
    auto body = support::read_stored_file(path, kImportMaxBytes, support::Links::Follow);
    if (!body) {
        switch (body.error().fault) {
            case support::ReadFault::NotRegular: return err("The selected path is not a file.");
            case support::ReadFault::TooLarge: return err("The selected file is too large.");
            default: return err(kNotText);
        }
    }
    // Invalid UTF-8 refuses the whole file, unlike the parsers below, which work on a validated
    // copy of their input where needed.
    if (!is_valid_utf8(*body)) return err(kNotText);
    return std::move(*body);
}

// Empty items vanish but repeats stay: "a| |b|a" gives a, b, a. Removing duplicates is left to the
// callers.
std::vector<std::string> parse_context_pack_list_value(std::string_view value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t bar = value.find('|', start);
        std::string_view item =
            trim(value.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (!item.empty()) out.emplace_back(item);
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return out;
}

std::vector<FixedWritingRule> parse_context_pack_fixed_writing_rules(std::string_view context_in) {
    std::string storage;
    std::string_view context = ensure_valid(context_in, storage);
    std::vector<FixedWritingRule> rules;
    for (std::string_view line : support::split_lines(context)) {
        std::string_view content = rule_line_content(line);
        if (content.empty()) continue;
        // The marker is looked for anywhere in the line, not as a separate field, and decides
        // below whether a differing fixed writing is accepted.
        bool marked = content.find(kPreserveMarker) != std::string_view::npos;
        FixedWritingRule rule;
        for_each_field(content, [&](std::string_view field) {
            // If a key appears twice in one line, the later source or fixed value replaces the
            // earlier one, while aliases and forbidden items add up.
            if (auto v = field_value(field, "source="))
                rule.source = std::string(*v);
            else if (auto v = field_value(field, "fixed="))
                rule.fixed = std::string(*v);
            else if (auto v = field_value(field, "aliases=")) {
                auto items = parse_context_pack_list_value(*v);
                rule.aliases.insert(rule.aliases.end(), items.begin(), items.end());
            } else if (auto v = field_value(field, "forbidden=")) {
                auto items = parse_context_pack_list_value(*v);
                rule.forbidden.insert(rule.forbidden.end(), items.begin(), items.end());
            }
        });
        if (rule.source.empty() || rule.fixed.empty()) continue;
        // A line marked to preserve its source cannot also demand another writing here: source=A
        // with fixed=B is skipped, while fixed=A goes on to the next test.
        if (marked && rule.fixed != rule.source) continue;
        // A term fixed to itself says something only through its aliases or forbidden forms;
        // without either there is nothing to replace, so no rule is made.
        if (rule.fixed == rule.source && rule.aliases.empty() && rule.forbidden.empty()) continue;
        // Lines with the same source and fixed writing become one rule with merged lists. This
        // comparison is case-sensitive, so "Foo" and "foo" remain separate rules, though the
        // merged list items are compared without ASCII case.
        auto same = std::find_if(rules.begin(), rules.end(), [&](const FixedWritingRule& r) {
            return r.source == rule.source && r.fixed == rule.fixed;
        });
        if (same != rules.end()) {
            add_unique_ascii_ci(same->aliases, rule.aliases);
            add_unique_ascii_ci(same->forbidden, rule.forbidden);
        } else {
            rules.push_back(std::move(rule));
        }
    }
    sort_longest_first(rules, [](const FixedWritingRule& r) -> std::string_view { return r.source; });
    return rules;
}

std::vector<PreserveSourceRule> parse_context_pack_preserve_rules(std::string_view context_in) {
    std::string storage;
    std::string_view context = ensure_valid(context_in, storage);
    std::vector<PreserveSourceRule> rules;
    for (std::string_view line : support::split_lines(context)) {
        // Only marked lines count here, so a line with source= and preserve_exact= but no marker
        // gives no rule.
        if (line.find(kPreserveMarker) == std::string_view::npos) continue;
        std::string_view content = rule_line_content(line);
        PreserveSourceRule rule;
        for_each_field(content, [&](std::string_view field) {
            if (auto v = field_value(field, "source="))
                rule.source = std::string(*v);
            else if (auto v = field_value(field, "preserve_exact="))
                rule.exact = std::string(*v);
            else if (auto v = field_value(field, "forbidden=")) {
                auto items = parse_context_pack_list_value(*v);
                rule.forbidden.insert(rule.forbidden.end(), items.begin(), items.end());
            }
        });
        if (rule.source.empty()) continue;
        // Without preserve_exact= the source itself is the exact form: "source=Foo;
        // preserve_source=true" yields Foo for both. This must precede the duplicate search, which
        // compares the exact form.
        if (rule.exact.empty()) rule.exact = rule.source;
        auto same = std::find_if(rules.begin(), rules.end(), [&](const PreserveSourceRule& r) {
            return r.source == rule.source && r.exact == rule.exact;
        });
        if (same != rules.end())
            add_unique_ascii_ci(same->forbidden, rule.forbidden);
        else
            rules.push_back(std::move(rule));
    }
    sort_longest_first(rules, [](const PreserveSourceRule& r) -> std::string_view { return r.source; });
    return rules;
}

std::vector<std::string> parse_glossary_target_terms(std::string_view context_in) {
    std::string storage;
    std::string_view context = ensure_valid(context_in, storage);
    std::vector<std::string> out;
    std::size_t at = context.find("Glossary:");
    if (at == std::string_view::npos) return out;
    // Nine is the length of "Glossary:". Only the first such heading is read, and the section runs
    // to the text's end unless one of the two cuts below finds its mark.
    std::string_view section = context.substr(at + 9);
    if (std::size_t m = section.find(". 3."); m != std::string_view::npos) section = section.substr(0, m);
    if (std::size_t m = section.find(" 3."); m != std::string_view::npos) section = section.substr(0, m);
    std::size_t start = 0;
    while (true) {
        std::size_t comma = section.find(',', start);
        std::string_view item =
            trim(section.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        std::optional<std::string_view> target;
        // The ASCII arrow is tried first and takes two bytes; U+2192 takes three in UTF-8, hence
        // the different offsets. An item with neither arrow contributes nothing.
        if (std::size_t a = item.find("->"); a != std::string_view::npos)
            target = item.substr(a + 2);
        else if (std::size_t b = item.find("\u2192"); b != std::string_view::npos)
            target = item.substr(b + 3);
        if (target) {
            // The last item of a glossary sentence carries its full stop, so "foo -> Bar." gives
            // "Bar". A target made only of dots ends up empty and is dropped.
            std::string_view t = trim(*target);
            while (t.ends_with('.')) t.remove_suffix(1);
            if (!t.empty()) out.emplace_back(t);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::vector<std::string> parse_context_pack_allowed_target_terms(std::string_view context_in) {
    std::string storage;
    std::string_view context = ensure_valid(context_in, storage);
    std::vector<std::string> out;
    // Duplicates are compared exactly, so spellings that differ in case are each kept as allowed
    // terms.
    auto add = [&](std::string_view v) {
        if (v.empty()) return;
        if (std::find(out.begin(), out.end(), v) == out.end()) out.emplace_back(v);
    };
    for (const std::string& t : parse_glossary_target_terms(context)) add(t);
    for (std::string_view line : support::split_lines(context)) {
        std::string_view content = rule_line_content(line);
        if (content.empty()) continue;
        // A value counts even when its line has no source=, so this list can hold terms for which
        // the rule parsers make no rule. A preserved source without preserve_exact= is not added,
        // because the fallback to the source belongs to the preserve parser alone.
        for_each_field(content, [&](std::string_view field) {
            if (auto v = field_value(field, "fixed="))
                add(*v);
            else if (auto v = field_value(field, "preserve_exact="))
                add(*v);
        });
    }
    sort_longest_first(out, [](const std::string& s) -> std::string_view { return s; });
    return out;
}

}  // namespace parlanto::text
