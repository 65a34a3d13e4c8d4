/*
 * Publishes one translated sentence as an event and then, where a transcript is kept, appends the
 * same pair to it.
 */
#include "realtime/speak/speak_segment.h"

#include "support/console.h"

namespace parlanto::realtime {

void emit_speak_segment(const PipelineOutlets& outlets, std::string_view original, std::string_view translated,
                        std::string_view mode, std::string_view source_lang, std::string_view target_lang) {
    outlets.emit(SpeakSegmentEvent{std::string(original), std::string(translated), std::string(mode),
                                   std::string(source_lang), std::string(target_lang)});
    // Appending needs both the transcript and its configuration; with either absent only the
    // segment event goes out and no save error is raised.
    if (!outlets.transcript.transcript || !outlets.transcript.config) return;
    if (auto saved = outlets.transcript.append("speak", mode, original, translated); !saved) {
        console::error("[transcript] append speak failed: {}", saved.error());
        outlets.emit(TranscriptSaveErrorEvent{});
    }
}

}  // namespace parlanto::realtime
