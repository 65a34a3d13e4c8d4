/*
 * Publishes listen captions and writes segments to the auto-saved transcript. emit_listen_caption
 * completes the caption, emits its event and then appends to the saved transcript, while the
 * TranscriptAppends methods take the transcript lock themselves and append without an event. These
 * paths meet in append_auto_saved_segment, which opens the session when first needed and relies on
 * its caller to hold that lock.
 */
#include "realtime/listen/caption_publish.h"

#include <mutex>

#include "support/console.h"
#include "text/unicode.h"
#include "transcript/labels.h"
#include "transcript/storage.h"

namespace parlanto::realtime {

void emit_listen_caption(const PipelineOutlets& outlets, SharedReadingCaptions* captions, std::string_view original,
                         std::string_view translated, const std::optional<text::Caption>& caption,
                         std::string_view source_lang, std::string_view target_lang) {
    const auto& appends = outlets.transcript;
    std::unique_lock<std::mutex> transcript_lock;
    // Held until the function returns, so events and transcript segments keep the same order when
    // callers overlap. The captions lock is taken inside this one; keep that nesting.
    if (appends.transcript) transcript_lock = std::unique_lock(appends.transcript->mu);
    if (caption) {
        if (!captions) return;
        std::lock_guard captions_lock(captions->mu);
        // The captions lock ends with this block, before the event goes out. A caption that
        // complete() refuses leaves neither an event nor a transcript segment.
        if (!captions->captions.complete(*caption)) return;
    }
    CaptionEvent event{.kind = CaptionEventKind::Segment,
                       .original = std::string(original),
                       .translated = std::string(translated),
                       .source_lang = std::string(source_lang),
                       .target_lang = std::string(target_lang)};
    if (caption) {
        event.id = caption->id;
        event.revision = caption->revision;
    }
    outlets.emit(event);

    if (appends.transcript && appends.config) {
        // Goes to the saved transcript directly, because TranscriptAppends::append would lock the
        // same mutex again on this thread.
        if (auto saved = appends.transcript->saved.append_auto_saved_segment(*appends.config, "listen", std::nullopt,
                                                                             original, translated);
            !saved) {
            console::error("[transcript] append failed: {}", saved.error());
            outlets.emit(TranscriptSaveErrorEvent{});
        }
    }
}

Status TranscriptAppends::append(std::string_view direction, std::optional<std::string_view> mode,
                                 std::string_view original, std::string_view translated) const {
    // With no transcript or no config there is nowhere to write, and that counts as success.
    if (!transcript || !config) return {};
    std::lock_guard lock(transcript->mu);
    return transcript->saved.append_auto_saved_segment(*config, direction, mode, original, translated);
}

Status TranscriptAppends::append_unconfirmed(std::string_view caption_text) const {
    if (!transcript || !config) return {};
    std::lock_guard lock(transcript->mu);
    return transcript->saved.append_auto_saved_unconfirmed_segment(*config, caption_text);
}

Status AutoSavedTranscript::append_auto_saved_segment(const transcript::TranscriptConfig& config,
                                                      std::string_view direction, std::optional<std::string_view> mode,
                                                      std::string_view original, std::string_view translated) {
    // A segment is skipped only when both sides are blank; one side is enough, which unconfirmed
    // segments need since their translation is empty.
    if (!auto_save || (text::trim(original).empty() && text::trim(translated).empty())) return {};
    if (!transcript_session) {
        std::string source, target, header;
        if (transcript_languages) {
            // The segment that opens the session decides its language pair. Later segments of the
            // other direction go into the same session.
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
        // The session stays unset on failure, so the next segment tries to create it again.
        if (!session) return err(std::move(session.error()));
        transcript_session = std::move(*session);
    }
    return transcript::append_directional_segment_with_mode(*transcript_session, direction, mode, original, translated);
}

Status AutoSavedTranscript::append_auto_saved_unconfirmed_segment(const transcript::TranscriptConfig& config,
                                                                  std::string_view caption_text) {
    const std::string& header = transcript_languages ? transcript_languages->header_lang : header_lang;
    const std::string label = transcript::unconfirmed_original(header, caption_text);
    return append_auto_saved_segment(config, "listen", std::nullopt, label, "");
}

}  // namespace parlanto::realtime
