/*
 * Reduces language codes to their primary subtag and decides when a spoken language is steady
 * enough to offer. The detector turns each usable final result into one family, keeps the latest
 * three in a window and offers a family that fills two of those places. The window and the last
 * offer persist between calls, so the order of results matters.
 */
#include "text/language.h"

#include <algorithm>
#include <cmath>

#include "text/unicode.h"

namespace parlanto::text {

std::optional<std::string> normalize_language_family(std::string_view code) {
    std::string storage;
    std::string lower = unicode_lower(trim(ensure_valid(code, storage)));
    std::replace(lower.begin(), lower.end(), '_', '-');
    if (lower.empty()) return std::nullopt;
    std::string family = lower.substr(0, lower.find('-'));
    // A code such as "-us" has no primary subtag and counts as unusable; "EN_us" gives "en".
    if (family.empty()) return std::nullopt;
    return family;
}

std::optional<std::string> detected_language_matches_target(std::span<const std::string> detected,
                                                            std::string_view target) {
    auto t = normalize_language_family(target);
    // Without this return, an unusable detected code would compare equal to an unusable target.
    if (!t) return std::nullopt;
    for (const std::string& code : detected) {
        if (normalize_language_family(code) == t) {
            std::string storage;
            return unicode_lower(trim(ensure_valid(code, storage)));
        }
    }
    return std::nullopt;
}

std::optional<std::string> StableLanguageDetector::observe(const LanguageObservation& r) {
    if (!r.is_final) return std::nullopt;
    // NaN is not below the threshold.
    if (r.word_confidence < 0.6) return std::nullopt;

    std::string storage;
    std::string_view text = ensure_valid(r.text, storage);
    std::size_t alnum = 0;
    for (std::size_t i = 0; i < text.size() && alnum < 3;) {
        Utf8Char d = decode_at(text, i);
        if (is_alphabetic(d.cp) || is_numeric(d.cp)) ++alnum;
        i += d.len;
    }
    if (alnum < 3) return std::nullopt;

    std::optional<std::string> family;
    for (const std::string& code : r.detected_languages) {
        auto f = normalize_language_family(code);
        if (!f) continue;
        // Codes of mixed families reject the result before it touches the window.
        if (family && *family != *f) return std::nullopt;
        family = std::move(f);
    }
    if (!family) return std::nullopt;

    window_.push_back(*family);
    while (window_.size() > kWindow) window_.pop_front();
    if (std::count(window_.begin(), window_.end(), *family) < 2) return std::nullopt;
    // A family is not offered twice in a row; another offer or reset() must come between.
    if (last_candidate_ == family) return std::nullopt;
    last_candidate_ = family;
    return family;
}

}  // namespace parlanto::text
