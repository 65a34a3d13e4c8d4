#pragma once
// The fixed vocabulary of transcript files and exports: header labels,
// segment headings (direction and send mode), the unconfirmed-caption marker
// and language display names. Everything here is pure and never fails.
//
// Label languages are compared exactly (case-sensitive); an unknown one falls
// back to English. The header labels and the language names exist for
// "zh", "ja" and "de" (else English); the headings and the unconfirmed marker
// for en, zh, ja, ko, es, de, fr, pt ("zh-Hans" is English for headings but
// Chinese for the unconfirmed marker).
//
// Readers of session files (the transcript listing, the recap parser) use the
// lookups at the end to recognise headings in any label language.
#include <optional>
#include <string>
#include <string_view>

namespace parlanto::transcript {

// The eleven labels of a transcript header, in this order.
struct HeaderLabels {
    std::string_view title;
    std::string_view date;
    std::string_view source_language;
    std::string_view target_language;
    std::string_view meeting_source;
    std::string_view time;
    std::string_view privacy;
    std::string_view privacy_notice;
    std::string_view language_changed;
    std::string_view segments;
    std::string_view duration;
};

// The set of "zh", "ja" or "de", else the English one.
const HeaderLabels& header_labels(std::string_view label_lang);

// "Other person", "Me", or "Me · Live send" (" · " with U+00B7): the mode
// shows only for direction exactly "speak" and a mode that is exactly one of
// "live", "confirm", "safe", "type".
std::string segment_heading(std::string_view label_lang, std::string_view direction,
                            std::optional<std::string_view> mode);

// "[Unconfirmed] {text}" in the label language; the text is kept as is.
std::string unconfirmed_original(std::string_view label_lang, std::string_view text);

// The display name of a language code in the label language ("English",
// "Auto-detect", "Multiple languages" for "mul", "Unspecified" for a blank
// code); an unknown code comes back trimmed, in its own letter case.
std::string display_language_label(std::string_view code, std::string_view label_lang);

// ---- Lookups shared by the readers of session files ----

// One of the sixteen direction labels (listen and speak, eight languages).
bool is_direction_label(std::string_view text);
// One of the eight speak-direction labels ("Me", "我说", ...).
bool is_speak_label(std::string_view text);
// The mode code ("live", "confirm", "safe", "type") whose label, in any of
// the eight languages, is exactly `text`.
std::optional<std::string_view> mode_code_for_label(std::string_view text);

}  // namespace parlanto::transcript
