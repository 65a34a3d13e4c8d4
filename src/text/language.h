#pragma once
// Language families (the primary subtag, lower case: "en" for "en-US") and
// the detector that offers a spoken language once recognition names it
// steadily.
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlanto::text {

std::optional<std::string> normalize_language_family(std::string_view code);
// The first detected code (trimmed, lower-cased) of the target's family.
std::optional<std::string> detected_language_matches_target(std::span<const std::string> detected,
                                                            std::string_view target);

// The fields of a recognition result the detector reads.
struct LanguageObservation {
    bool is_final = false;
    double word_confidence = 0.0;
    std::string_view text;
    std::span<const std::string> detected_languages;
};

class StableLanguageDetector {
public:
    static constexpr std::size_t kWindow = 3;

    // The family to offer, if this result makes one stable.
    std::optional<std::string> observe(const LanguageObservation& result);

    // Any recognition result with is_final, word_confidence, text and
    // detected_languages.
    template <class R>
    requires requires(const R& r) {
        r.is_final;
        r.word_confidence;
        r.text;
        r.detected_languages;
    }
    std::optional<std::string> observe(const R& r) {
        return observe(LanguageObservation{static_cast<bool>(r.is_final), static_cast<double>(r.word_confidence),
                                           std::string_view(r.text),
                                           std::span<const std::string>(r.detected_languages)});
    }

    void reset() {
        window_.clear();
        last_candidate_.reset();
    }
    const std::deque<std::string>& window() const { return window_; }
    const std::optional<std::string>& last_candidate() const { return last_candidate_; }

private:
    std::deque<std::string> window_;
    std::optional<std::string> last_candidate_;
};

namespace realtime {
using text::detected_language_matches_target;
using text::normalize_language_family;
}  // namespace realtime

}  // namespace parlanto::text
