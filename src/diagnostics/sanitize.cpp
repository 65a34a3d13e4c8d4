/*
 * Turns arbitrary text and event metadata into a form fit for the diagnostics store. Text runs
 * through a fixed chain in sanitize_text: repair of the UTF-8, redaction of credentials, masking
 * of paths, folding of white space and a length cap. Each step takes the result of the one before,
 * so their order matters. Metadata is filtered by an allow list first, and its strings then go
 * through the same chain, except for file names, which are cut to their last component. The UTF-8
 * and white space helpers work on bytes and are shared by these steps.
 */
#include "diagnostics/sanitize.h"

#include <array>
#include <cstdlib>

namespace parlanto::diagnostics {

namespace {

using json = nlohmann::json;

// The trailing space is part of the prefix, so the value starts right after the match.
constexpr std::array<std::string_view, 2> kBearerPrefixes = {"Bearer ", "Token "};

// Keys must be in lower case, because they are searched for in a lowered copy of the text.
struct SecretKey {
    std::string_view key;
    bool url_parameter;  // the value also ends at '&' and '#'
};

// Generic credential carriers first, then this product's own: its token
// headers, OAuth tokens, the upload token and pre-signed URL parameters.
constexpr std::array<SecretKey, 23> kSecretKeys = {{
    {"authorization", false},
    {"api_key", false},
    {"api-key", false},
    {"x-api-key", false},
    {"set-cookie", false},
    {"cookie", false},
    {"password", false},
    {"email", false},
    {"x-parlanto-auth-token", true},
    {"x-diagnostic-upload-token", true},
    {"refresh_token", true},
    {"refresh-token", true},
    {"refreshtoken", true},
    {"access_token", true},
    {"access-token", true},
    {"accesstoken", true},
    {"id_token", true},
    {"idtoken", true},
    {"upload_token", true},
    {"uploadtoken", true},
    {"x-amz-signature", true},
    {"x-amz-credential", true},
    {"x-amz-security-token", true},
}};

// Matching is exact and case-sensitive; entries under other keys are dropped by sanitize_metadata.
constexpr std::array<std::string_view, 17> kAllowedMetadataKeys = {"line",
                                                                   "file",
                                                                   "stage",
                                                                   "source",
                                                                   "column",
                                                                   "service",
                                                                   "provider",
                                                                   "exitCode",
                                                                   "direction",
                                                                   "requestId",
                                                                   "httpStatus",
                                                                   "retryCount",
                                                                   "windowLabel",
                                                                   "previousPid",
                                                                   "providerRequestId",
                                                                   "previousStartedAt",
                                                                   "rendererGeneration"};

// Changes ASCII letters only and does not depend on the locale, so multi-byte characters stay
// intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The copy has the same length as the input, so an index found in it is valid in the original text
// too. Both redaction functions rely on this.
std::string lower_copy(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

// Length of the UTF-8 sequence at `pos` when valid, else 0.
std::size_t utf8_seq_len(std::string_view s, std::size_t pos) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t n = s.size();
    unsigned char c = b(pos);
    if (c < 0x80) return 1;
    // The bounds check makes a sequence cut off by the end of the text invalid instead of reading
    // past it.
    auto cont = [&](std::size_t i) { return i < n && (b(i) & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) return cont(pos + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(pos + 1) || !cont(pos + 2)) return 0;
        unsigned char c1 = b(pos + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(pos + 1) || !cont(pos + 2) || !cont(pos + 3)) return 0;
        unsigned char c1 = b(pos + 1);
        // Below 0x90 the form is overlong; in the next check, above 0x8F after 0xF4 the value
        // would exceed U+10FFFF.
        if (c == 0xF0 && c1 < 0x90) return 0;
        if (c == 0xF4 && c1 > 0x8F) return 0;
        return 4;
    }
    return 0;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

bool ends_bearer_value(std::string_view s, std::size_t i) {
    char c = s[i];
    return c == '"' || c == '\'' || c == ',' || c == ';' || white_space_len(s, i) > 0;
}

// The URL rule keeps the other parameters readable: "access_token=abc&x=1" becomes
// "access_token=[REDACTED]&x=1". For keys without the flag, '&' and '#' count as part of the
// value.
bool ends_secret_value(std::string_view s, std::size_t i, bool url_parameter) {
    char c = s[i];
    if (c == '"' || c == '\'' || c == ',' || c == ';' || c == '}') return true;
    if (url_parameter && (c == '&' || c == '#')) return true;
    return white_space_len(s, i) > 0;
}

// One pass for a bearer prefix. The search restarts after each value, so a
// single forward walk gives the same result as searching the edited text.
std::string redact_bearer(const std::string& text, std::string_view prefix) {
    std::string lower = lower_copy(text);
    std::string lower_prefix = lower_copy(prefix);
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t pos = 0;
    while (true) {
        std::size_t idx = lower.find(lower_prefix, pos);
        if (idx == std::string::npos) break;
        std::size_t vstart = idx + prefix.size();
        std::size_t vend = vstart;
        while (vend < text.size() && !ends_bearer_value(text, vend)) ++vend;
        // Copies the text since the last value together with the prefix in its original case; the
        // value itself is skipped by moving pos to its end.
        out.append(text, pos, vstart - pos);
        out.append(kRedacted);
        pos = vend;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// Redacts the value after each occurrence of the key, wherever the key stands in a word. For the
// key "password", the text "password": "abc" keeps its quotes, colon and space, and only abc is
// replaced. Running over an already redacted value does no harm, since the marker contains no
// ending character and is replaced as a whole by itself. This happens with "set-cookie", which
// also matches "cookie".
std::string redact_secret_key(const std::string& text, const SecretKey& key) {
    std::string lower = lower_copy(text);
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t idx = lower.find(key.key, pos);
        if (idx == std::string::npos) break;
        std::size_t sep = text.find_first_of("=:", idx + key.key.size());
        // With no separator in the rest of the text, later occurrences of the key cannot have one
        // either, so the search can stop.
        if (sep == std::string::npos) break;
        std::size_t vstart = sep + 1;
        // Skips opening quotes and white space in any mix. Without this the value scan would stop
        // at once on the quote and leave the secret in place.
        while (vstart < text.size()) {
            if (is_quote(text[vstart])) {
                ++vstart;
                continue;
            }
            std::size_t w = white_space_len(text, vstart);
            if (w == 0) break;
            vstart += w;
        }
        std::size_t vend = vstart;
        while (vend < text.size() && !ends_secret_value(text, vend, key.url_parameter)) ++vend;
        out.append(text, pos, vstart - pos);
        out.append(kRedacted);
        pos = vend;
    }
    // A replacement moves pos past the separator, so zero means that nothing was found.
    if (pos == 0) return text;
    out.append(text, pos, std::string::npos);
    return out;
}

std::string replace_all(const std::string& text, std::string_view from, std::string_view to) {
    // An empty search string would match at pos without advancing it, and the loop would never
    // end.
    if (from.empty()) return text;
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t idx = text.find(from, pos);
        if (idx == std::string::npos) break;
        out.append(text, pos, idx - pos);
        out.append(to);
        // Continues behind the match in the source text, so inserted labels are not searched
        // again.
        pos = idx + from.size();
    }
    if (pos == 0) return text;
    out.append(text, pos, std::string::npos);
    return out;
}

// Trailing separators are removed from the path first, so "/home/u/" also masks a bare "/home/u",
// and "/home/u/a.txt" becomes "[HOME]/a.txt". A path made only of separators ends up empty and is
// skipped; otherwise a root directory would replace every slash.
std::string mask_paths(std::string text, const PathMasks& masks) {
    for (const auto& [raw, label] : masks) {
        std::string path = raw;
        while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
        if (path.empty()) continue;
        if (path.find('\\') == std::string::npos) {
            text = replace_all(text, path, label);
            continue;
        }
        std::string doubled;
        std::string slashed;
        for (char c : path) {
            if (c == '\\') {
                doubled += "\\\\";
                slashed += '/';
            } else {
                doubled += c;
                slashed += c;
            }
        }
        text = replace_all(text, doubled, label);
        text = replace_all(text, path, label);
        text = replace_all(text, slashed, label);
    }
    return text;
}

std::string fold_white_space(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t w = white_space_len(text, i);
        if (w > 0) {
            // A run of white space is only noted here and written as one space before the next
            // visible byte. Leading runs are dropped because out is still empty, trailing ones
            // because no byte follows.
            pending_space = !out.empty();
            i += w;
            continue;
        }
        if (pending_space) {
            out += ' ';
            pending_space = false;
        }
        out += text[i];
        ++i;
    }
    return out;
}

// Counts characters by their first bytes and cuts only in front of one, so no character is split.
// With a limit of 2, "aéb" is cut at byte 3 and gives "aé", which is three bytes long.
std::string cap_chars(std::string text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == max_chars) {
            text.resize(i);
            break;
        }
        ++chars;
    }
    return text;
}

// The last component of a '/'-separated path, or "unknown".
std::string file_base_name(std::string_view path) {
    std::string_view last;
    bool have = false;
    std::size_t i = 0;
    // Runs up to and including path.size(), so the part after the last slash is handled too. Empty
    // and "." parts are passed over: "src/a.cpp/." gives "a.cpp".
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") {
            last = part;
            have = true;
        }
        i = j + 1;
    }
    if (!have || last == "..") return "unknown";
    return std::string(last);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_seq_len(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_seq_len(text, i);
        // A broken sequence gives one replacement character: the bytes 'a', 0xE2, 0x82, 'z' become
        // 'a', U+FFFD, 'z'.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            // Skip the rest of a broken sequence's continuation bytes.
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::size_t white_space_len(std::string_view s, std::size_t pos) {
    // Reads past the end yield 0, which matches no pattern below, so a truncated character is
    // simply not white space.
    auto b = [&](std::size_t i) -> unsigned { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    unsigned c = b(pos);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // U+0085 and U+00A0.
    if (c == 0xC2 && (b(pos + 1) == 0x85 || b(pos + 1) == 0xA0)) return 2;
    if (c == 0xE1 && b(pos + 1) == 0x9A && b(pos + 2) == 0x80) return 3;  // U+1680
    if (c == 0xE2) {
        unsigned c1 = b(pos + 1), c2 = b(pos + 2);
        // U+2000 to U+200A, U+2028, U+2029 and U+202F.
        if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
        if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    }
    if (c == 0xE3 && b(pos + 1) == 0x80 && b(pos + 2) == 0x80) return 3;  // U+3000
    return 0;
}

// Returns a view into the argument, so the result must not outlive the text it was cut from.
std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t w = white_space_len(text, start);
        if (w == 0) break;
        start += w;
    }
    // Stays behind the last visible byte seen so far; if the rest is white space, it does not move
    // again.
    std::size_t end = start;
    for (std::size_t i = start; i < text.size();) {
        std::size_t w = white_space_len(text, i);
        if (w > 0) {
            i += w;
            continue;
        }
        ++i;
        end = i;
    }
    // `end` may sit inside a multi-byte character; extend to its end.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return text.substr(start, end - start);
}

// The order counts, as masks are applied one after another: for a temporary directory inside the
// home directory, masking the home first would change the text so that the longer path no longer
// matched.
PathMasks path_masks_from(const support::EnvFn& env) {
    PathMasks masks;
    auto tmp = env("TMPDIR");
    std::string temp = tmp ? *tmp : std::string("/tmp");
    if (is_valid_utf8(temp)) masks.emplace_back(temp, "[TEMP]");
    for (const char* name : {"HOME", "USERPROFILE"}) {
        auto v = env(name);
        if (v && is_valid_utf8(*v)) masks.emplace_back(*v, "[HOME]");
    }
    return masks;
}

std::string sanitize_text(std::string_view text) {
    return sanitize_text(text, path_masks_from(support::process_env()));
}

// Bearer prefixes go before the keys: in "Authorization: Bearer abc" the key pass ends its value
// at the space and would replace only the word Bearer, leaving abc. The cap comes last because
// labels and markers change the length.
std::string sanitize_text(std::string_view input, const PathMasks& masks) {
    std::string text = utf8_lossy(input);
    for (auto& c : text)
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    for (auto prefix : kBearerPrefixes) text = redact_bearer(text, prefix);
    for (const auto& key : kSecretKeys) text = redact_secret_key(text, key);
    text = mask_paths(std::move(text), masks);
    text = fold_white_space(text);
    return cap_chars(std::move(text), kSanitizedMaxChars);
}

std::optional<json> sanitize_metadata(const std::optional<json>& metadata) {
    return sanitize_metadata(metadata, path_masks_from(support::process_env()));
}

std::optional<json> sanitize_metadata(const std::optional<json>& metadata, const PathMasks& masks) {
    if (!metadata || !metadata->is_object()) return std::nullopt;
    json out = json::object();
    for (auto it = metadata->begin(); it != metadata->end(); ++it) {
        const std::string& key = it.key();
        bool allowed = false;
        for (auto k : kAllowedMetadataKeys)
            if (k == key) allowed = true;
        if (!allowed) continue;
        const json& v = it.value();
        // Scalars other than strings are copied unchanged. Arrays and nested objects match neither
        // branch and are dropped, even under an allowed key.
        if (v.is_null() || v.is_boolean() || v.is_number()) {
            out[key] = v;
        } else if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            out[key] = key == "file" ? file_base_name(utf8_lossy(s)) : sanitize_text(s, masks);
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace parlanto::diagnostics
