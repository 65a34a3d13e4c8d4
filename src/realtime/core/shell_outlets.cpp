/*
 * Connects the pipelines to the shell by looking up shared state in its registry and wrapping its
 * services in callbacks. The callbacks copy the App pointer rather than capture the host, so they
 * may outlive the RealtimeHost but not the App.
 */
#include "realtime/core/shell_outlets.h"

#include "audio/host.h"
#include "realtime/core/realtime_state.h"
#include "transcript/storage.h"

namespace parlanto::realtime {

std::shared_ptr<SharedRealtimeState> RealtimeHost::realtime() const { return state<SharedRealtimeState>(); }

void RealtimeHost::emit(std::string_view event, const EventPayload& payload) const { (void)app_->emit(event, payload); }

PipelineOutlets RealtimeHost::outlets() const {
    platform::shell::App* app = app_;
    PipelineOutlets out;
    out.events = [app](std::string_view event, const EventPayload& payload) { (void)app->emit(event, payload); };
    auto shared = realtime();
    // With no record registered the outlets are still made, but fail_listen_session then finds no
    // record and stops the session without any event.
    if (shared) {
        out.realtime = shared;
        out.transcript.transcript = shared->transcript;
    }
    out.transcript.config = state<transcript::TranscriptConfig>();
    out.microphone = [app](std::uint32_t max_rate) { return audio::microphone_capture(*app, max_rate); };
    out.stream_playback =
        [app](const infra::tts::TtsPcm& first, bool monitor,
              diagnostics::latency::LatencyTrace trace) -> Result<std::unique_ptr<audio::SentencePlayback>> {
        auto made = audio::StreamPlayback::create(*app, first, monitor, std::move(trace));
        if (!made) return err(std::move(made.error()));
        // Handed on as the base type, so callers depend on SentencePlayback alone.
        return std::unique_ptr<audio::SentencePlayback>(std::move(*made));
    };
    return out;
}

}  // namespace parlanto::realtime
