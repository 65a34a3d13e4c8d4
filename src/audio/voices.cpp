/*
 * Keeps one process-wide voice selection behind a shared mutex, stamped with the server token
 * current when it was stored. Lookups by language compare that stamp and the stored user id with
 * the present token before answering, so a selection that no longer applies is hidden rather than
 * erased. The token's subject is read by decoding its payload locally.
 */
#include "audio/voices.h"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "infra/server_auth.h"
#include "support/codec.h"

namespace parlanto::audio::voices {

namespace {

struct Store {
    std::shared_mutex mu;
    Selection selection;
};

Store& store() {
    static Store s;
    return s;
}

std::optional<std::string> current_token() { return infra::ServerAuth::shared()->token(); }

// URL-safe Base64 without padding, strictly: no "=", no characters of the
// standard alphabet's "+" and "/", no stray bits in the last group.
std::optional<std::vector<std::uint8_t>> decode_url_safe(std::string_view text) {
    std::string standard;
    standard.reserve(text.size() + 3);
    for (char c : text) {
        // The standard characters are refused here because, after the mapping below, they could
        // not be told from translated ones.
        if (c == '+' || c == '/' || c == '=') return std::nullopt;
        standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    // A single leftover character holds only 6 bits, less than a byte, so no valid text has this
    // length. Two leftover characters get two "=", three get one.
    if (standard.size() % 4 == 1) return std::nullopt;
    while (standard.size() % 4 != 0) standard.push_back('=');
    auto bytes = support::base64_decode(standard);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Signed out, a selection is hidden only if it has both a user id and a token. With a readable
// subject, either the user id or the exact token must match: a choice by "u1" under an older token
// still applies when the subject is "u1", but not when it is "u2". With an unreadable subject, a
// selection without a user id also applies.
bool belongs_to_current_identity(const Selection& s, const std::optional<std::string>& token) {
    if (!token) return !s.user_id || !s.token;
    const bool same_token = s.token && *s.token == *token;
    if (auto subject = token_subject(*token)) return (s.user_id && *s.user_id == *subject) || same_token;
    return !s.user_id || same_token;
}

}  // namespace

std::optional<std::string> token_subject(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view payload = token.substr(first + 1);
    // A token with only one "." also passes, its payload then being everything after that dot.
    payload = payload.substr(0, payload.find('.'));
    auto bytes = decode_url_safe(payload);
    if (!bytes) return std::nullopt;
    // Parsing with exceptions turned off gives a discarded value for bad JSON, which the next
    // check turns into no subject.
    auto doc = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto sub = doc.find("sub");
    if (sub == doc.end() || !sub->is_string()) return std::nullopt;
    return sub->get<std::string>();
}

// "pt-BR" and "pt_BR" both give "pt"; without a separator the whole text is the key. The result
// points into the argument's characters and must not outlive them.
std::string_view language_key(std::string_view language) { return language.substr(0, language.find_first_of("_-")); }

void set_voice_selection(std::optional<std::string> user_id, std::map<std::string, std::string> voices,
                         std::optional<std::string> gender) {
    // Built before locking, so the token lookup does not hold up readers and the exclusive lock
    // covers only the move.
    Selection next{std::move(user_id), current_token(), std::move(gender), std::move(voices)};
    auto& s = store();
    std::unique_lock lock(s.mu);
    s.selection = std::move(next);
}

std::optional<std::string> selected(std::string_view language) {
    auto& s = store();
    std::shared_lock lock(s.mu);
    if (!belongs_to_current_identity(s.selection, current_token())) return std::nullopt;
    auto it = s.selection.voices.find(std::string(language_key(language)));
    if (it == s.selection.voices.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> current_gender() {
    auto& s = store();
    std::shared_lock lock(s.mu);
    return s.selection.gender;
}

}  // namespace parlanto::audio::voices
