#pragma once
// A translated speak segment reaching the user: "speak-transcript-segment" to
// every window, then the auto-saved transcript (direction "speak").
#include <string_view>

#include "realtime/core/outlets.h"

namespace parlanto::realtime {

// A failed append prints "[transcript] append speak failed: {}" and emits
// "transcript-save-error"; the segment event has already been sent. The
// append takes the transcript lock only.
void emit_speak_segment(const PipelineOutlets& outlets, std::string_view original, std::string_view translated,
                        std::string_view mode, std::string_view source_lang, std::string_view target_lang);

}  // namespace parlanto::realtime
