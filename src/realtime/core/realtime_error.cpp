/*
 * Copies the borrowed direction and stage texts into an owning event, so the event does not depend
 * on the caller's buffers.
 */
#include "realtime/core/realtime_error.h"

namespace parlanto::realtime {

void emit_realtime_error(const EventSink& events, std::string_view direction, std::string_view stage,
                         const Error& message) {
    emit(events, RealtimeErrorEvent{std::string(direction), std::string(stage), message});
}

}  // namespace parlanto::realtime
