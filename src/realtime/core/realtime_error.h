#pragma once
// "realtime-error": a stage of a direction failed. Every window gets it.
#include <string_view>

#include "realtime/core/events.h"

namespace parlanto::realtime {

// {"direction","message","stage"} (direction "listen" or "speak"; stage
// "asr", "capture", "llm", "tts", ...).
// A message made from the catalogue of person-facing texts also carries its
// code and details ("personText").
void emit_realtime_error(const EventSink& events, std::string_view direction, std::string_view stage,
                         const Error& message);

}  // namespace parlanto::realtime
