/*
 * Parses the UI's caption languages, replaces listen start tokens and answers whether the realtime
 * record holds the inputs. The language update takes just the transcript's mutex and the input
 * check just the record's, so neither nests the two.
 */
#include "realtime/core/realtime_state.h"

#include "support/json_strict.h"

namespace parlanto::realtime {

Result<TranscriptLanguages> parse_transcript_languages(const nlohmann::json& v) {
    TranscriptLanguages out;
    json::RecordReader r(v, "TranscriptLanguages",
                         {"listenSource", "listenTarget", "speakSource", "speakTarget", "headerLang"},
                         json::Unknown::Ignore);
    r.required("listenSource", out.listen_source, json::as_string);
    r.required("listenTarget", out.listen_target, json::as_string);
    r.required("speakSource", out.speak_source, json::as_string);
    r.required("speakTarget", out.speak_target, json::as_string);
    r.required("headerLang", out.header_lang, json::as_string);
    if (auto st = r.finish(); !st) return err(st.error());
    return out;
}

std::shared_ptr<std::atomic<bool>> ListenStarts::begin() {
    // Raising the old token before replacing it tells whoever still holds it that a newer start
    // took over. Nothing here locks, so callers must not run begin() concurrently.
    if (active_start) active_start->store(true, std::memory_order_release);
    active_start = std::make_shared<std::atomic<bool>>(false);
    return active_start;
}

void update_transcript_languages(SharedRealtimeState& shared, TranscriptLanguages languages) {
    std::lock_guard lock(shared.transcript->mu);
    auto& st = shared.transcript->saved;
    // These copies must come before the move below, which empties the languages.
    st.source_lang = languages.listen_source;
    st.target_lang = languages.listen_target;
    st.header_lang = languages.header_lang;
    st.transcript_languages = std::move(languages);
}

std::shared_ptr<audio::InputClaims> input_claims(std::weak_ptr<SharedRealtimeState> shared) {
    return std::make_shared<audio::InputClaims>(audio::InputClaims{[shared = std::move(shared)] {
        // The weak reference lets the check outlive the record without keeping it alive; once the
        // record is gone, nothing holds the inputs.
        auto state = shared.lock();
        if (!state) return false;
        std::lock_guard lock(state->mu);
        const auto& st = state->state;
        return st.listen_pipeline.has_value() || st.speak_pipeline.has_value() || st.speak_voice_session.has_value();
    }});
}

}  // namespace parlanto::realtime
