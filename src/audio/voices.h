#pragma once
// The voice selection: which synthesis voice the user picked per language,
// the preferred gender, and whose choice it was. The UI replaces it as a
// whole; the speak direction asks it on every synthesis request.
//
// A selection applies only to the identity it was made under: the signed-in
// user (the subject of the current server token) or the very token current
// when it was made. Signing out or another user signing in hides it; the same
// user signing in again, even with a new token, sees it again.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace parlanto::audio::voices {

struct Selection {
    std::optional<std::string> user_id;
    std::optional<std::string> token;
    std::optional<std::string> gender;
    std::map<std::string, std::string> voices;  // language key -> voice id
};

// Replaces the selection; the token is the server token current now.
void set_voice_selection(std::optional<std::string> user_id, std::map<std::string, std::string> voices,
                         std::optional<std::string> gender);

// The voice id for `language` when the selection belongs to the current
// identity; the key is the language up to its first "_" or "-".
std::optional<std::string> selected(std::string_view language);

// The stored gender, whoever made the selection.
std::optional<std::string> current_gender();

// The "sub" text of a token's payload (second "."-separated piece, URL-safe
// Base64 without padding, a JSON object); nothing when any step fails. The
// signature is not checked: the subject only tells whose choice applies.
std::optional<std::string> token_subject(std::string_view token);

// The language key: `language` up to its first "_" or "-".
std::string_view language_key(std::string_view language);

}  // namespace parlanto::audio::voices
