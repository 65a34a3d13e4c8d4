#include "realtime/listen/caption_publish.h"

#include <nlohmann/json.hpp>

#include "realtime/core/realtime_state.h"
#include "support/console.h"
#include "text/unicode.h"
#include "transcript/labels.h"
#include "transcript/storage.h"

namespace parlanto::realtime {

void emit_listen_caption(platform::shell::App& app, std::string_view original, std::string_view translated,
                         const std::optional<text::Caption>& caption, std::string_view source_lang,
                         std::string_view target_lang) {
    auto shared = app.try_state<SharedRealtimeState>();
    if (!shared) return;
    std::lock_guard lock(shared->mu);
    auto& st = shared->state;
    if (caption) {
        if (!st.listen_pipeline || !st.listen_pipeline->reading_captions) return;
        auto& rc = *st.listen_pipeline->reading_captions;
        std::lock_guard captions_lock(rc.mu);
        if (!rc.captions.complete(*caption)) return;
    }
    nlohmann::json payload;
    payload["id"] = caption ? nlohmann::json(caption->id) : nlohmann::json(nullptr);
    payload["revision"] = caption ? nlohmann::json(caption->revision) : nlohmann::json(nullptr);
    payload["sourceLang"] = source_lang;
    payload["targetLang"] = target_lang;
    payload["original"] = original;
    payload["translated"] = translated;
    (void)app.emit("realtime-segment", payload);

    if (auto config = app.try_state<transcript::TranscriptConfig>()) {
        if (auto saved = st.append_auto_saved_segment(*config, "listen", std::nullopt, original, translated); !saved) {
            console::error("[transcript] append failed: {}", saved.error());
            (void)app.emit("transcript-save-error", nlohmann::json(nullptr));
        }
    }
}

Status RealtimeState::append_auto_saved_segment(const transcript::TranscriptConfig& config,
                                                std::string_view direction, std::optional<std::string_view> mode,
                                                std::string_view original, std::string_view translated) {
    if (!auto_save || (text::trim(original).empty() && text::trim(translated).empty())) return {};
    if (!transcript_session) {
        std::string source, target, header;
        if (transcript_languages) {
            const bool speak = direction == "speak";
            source = speak ? transcript_languages->speak_source : transcript_languages->listen_source;
            target = speak ? transcript_languages->speak_target : transcript_languages->listen_target;
            header = transcript_languages->header_lang;
        } else {
            source = source_lang;
            target = target_lang;
            header = header_lang;
        }
        if (source.empty()) source = "auto";
        if (target.empty()) target = "unknown";
        auto session = transcript::create_session(config.dir, source, target, header);
        if (!session) return err(std::move(session.error()));
        transcript_session = std::move(*session);
    }
    return transcript::append_directional_segment_with_mode(*transcript_session, direction, mode, original,
                                                            translated);
}

Status RealtimeState::append_auto_saved_unconfirmed_segment(const transcript::TranscriptConfig& config,
                                                            std::string_view caption_text) {
    const std::string& header = transcript_languages ? transcript_languages->header_lang : header_lang;
    const std::string label = transcript::unconfirmed_original(header, caption_text);
    return append_auto_saved_segment(config, "listen", std::nullopt, label, "");
}

}  // namespace parlanto::realtime
