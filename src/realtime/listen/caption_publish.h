#pragma once
// Publication of a translated listen caption: it leaves the reading captions,
// goes to every window as "realtime-segment" and, with transcript auto-save
// on, is appended to the open transcript file. The auto-save operations of
// AutoSavedTranscript and TranscriptAppends (declared in outlets.h) are
// defined here.
#include <optional>
#include <string_view>

#include "realtime/core/outlets.h"
#include "realtime/core/pipeline.h"
#include "text/reading_captions.h"

namespace parlanto::realtime {

// Publishes one caption (or, without a caption, a hand-recorded segment).
// Under the transcript lock (not the app-wide one): a caption must still be
// open in `captions`, the pipeline's own reading captions, so it is
// published at most once; then "realtime-segment" and the transcript append,
// in that order. A failed append prints "[transcript] append failed: {}" and
// emits "transcript-save-error". Without reading captions a caption is not
// published.
void emit_listen_caption(const PipelineOutlets& outlets, SharedReadingCaptions* captions, std::string_view original,
                         std::string_view translated, const std::optional<text::Caption>& caption,
                         std::string_view source_lang, std::string_view target_lang);

}  // namespace parlanto::realtime
