#pragma once
// Publication of a translated listen caption: it leaves the reading captions,
// goes to every window as "realtime-segment" and, with transcript auto-save
// on, is appended to the open transcript file. The two auto-save operations
// of RealtimeState (declared in realtime_state.h) are defined here.
#include <optional>
#include <string_view>

#include "platform/shell/app.h"
#include "text/reading_captions.h"

namespace parlanto::realtime {

// Publishes one caption (or, without a caption, a hand-recorded segment).
// Under the RealtimeState lock: a caption must still be open in the listen
// pipeline's reading captions, so it is published at most once; then
// "realtime-segment" and the transcript append, in that order. A failed
// append prints "[transcript] append failed: {}" and emits
// "transcript-save-error".
void emit_listen_caption(platform::shell::App& app, std::string_view original, std::string_view translated,
                         const std::optional<text::Caption>& caption, std::string_view source_lang,
                         std::string_view target_lang);

}  // namespace parlanto::realtime
