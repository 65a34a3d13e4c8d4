#pragma once
// The one place src/realtime meets the shell. The realtime commands are
// called with a RealtimeHost (made from the shell's App): it finds what they
// need in the shell's state registry at the time of the call, and makes the
// outlets a pipeline is launched with. Nothing below the commands sees the
// App.
#include <memory>
#include <string_view>

#include "platform/shell/app.h"
#include "realtime/core/outlets.h"

namespace parlanto::realtime {

class RealtimeHost {
public:
    // Implicit: command bodies are called with the shell's App.
    RealtimeHost(platform::shell::App& app) : app_(&app) {}  // NOLINT(google-explicit-constructor)

    // What the shell's registry holds for T now; null when nothing is
    // registered.
    template <class T>
    std::shared_ptr<T> state() const {
        return app_->try_state<T>();
    }
    std::shared_ptr<SharedRealtimeState> realtime() const;

    // Events to every window, the transcript of the registered realtime
    // record, the microphone and the streamed playback of the audio host.
    PipelineOutlets outlets() const;
    void emit(std::string_view event, const EventPayload& payload) const;
    template <class Event>
    void emit(const Event& event) const {
        emit(event_name(event), to_payload(event));
    }

    // For the audio module's own calls (playback, meeting capture).
    platform::shell::App& app() const { return *app_; }

private:
    platform::shell::App* app_;
};

}  // namespace parlanto::realtime
