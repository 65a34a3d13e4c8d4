#pragma once
// What a running pipeline reaches outside itself, handed to it at launch:
// the windows (an event sink), the auto-save transcript (appends under the
// transcript's own lock), the application-wide realtime record (only to
// settle whether a failing session is still the current one), the
// microphone and the streamed playback. No pipeline task looks anything up in
// the shell; the shell adapter (shell_outlets.h) fills these in, and checks
// fill them with their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/capture.h"
#include "audio/stream_playback.h"
#include "diagnostics/latency.h"
#include "infra/tts.h"
#include "realtime/core/events.h"
#include "support/result.h"
#include "transcript/session.h"

namespace parlanto::transcript {
struct TranscriptConfig;
}

namespace parlanto::realtime {

struct SharedRealtimeState;

// The caption languages the UI shows; all five keys are required.
struct TranscriptLanguages {
    std::string listen_source;
    std::string listen_target;
    std::string speak_source;
    std::string speak_target;
    std::string header_lang;
};

// The auto-save transcript: the switch, the languages a new file is opened
// with, and the open file, written only through the session operations of
// the transcript module.
struct AutoSavedTranscript {
    bool auto_save = false;
    std::string source_lang;
    std::string target_lang;
    std::string header_lang = "en";
    std::optional<TranscriptLanguages> transcript_languages;
    std::optional<transcript::TranscriptSession> transcript_session;

    // Auto-save of one transcript segment (caption_publish.cpp): nothing with
    // auto-save off or both texts blank; the file is opened on the first
    // segment. Call with the transcript locked.
    Status append_auto_saved_segment(const transcript::TranscriptConfig& config, std::string_view direction,
                                     std::optional<std::string_view> mode, std::string_view original,
                                     std::string_view translated);
    Status append_auto_saved_unconfirmed_segment(const transcript::TranscriptConfig& config,
                                                 std::string_view caption_text);
};

// The transcript behind its own lock (see SharedRealtimeState for the order).
struct SharedTranscript {
    std::mutex mu;
    AutoSavedTranscript saved;
};

// A pipeline's transcript outlet. Without a configuration (no transcript
// folder registered) nothing is appended.
struct TranscriptAppends {
    std::shared_ptr<SharedTranscript> transcript;
    std::shared_ptr<const transcript::TranscriptConfig> config;

    // Each takes the transcript lock only.
    Status append(std::string_view direction, std::optional<std::string_view> mode, std::string_view original,
                  std::string_view translated) const;
    Status append_unconfirmed(std::string_view caption_text) const;
};

// Opens the microphone at a rate ceiling, as the audio host gives it.
using MicrophoneSource = std::function<std::unique_ptr<audio::AudioCapture>(std::uint32_t max_rate)>;
// Registers one streamed sentence playback (audio::StreamPlayback::create).
using StreamPlaybackSource = std::function<Result<std::unique_ptr<audio::SentencePlayback>>(
    const infra::tts::TtsPcm& first, bool monitor, diagnostics::latency::LatencyTrace trace)>;

struct PipelineOutlets {
    EventSink events;
    TranscriptAppends transcript;
    std::weak_ptr<SharedRealtimeState> realtime;
    MicrophoneSource microphone;
    StreamPlaybackSource stream_playback;

    template <class Event>
    void emit(const Event& event) const {
        realtime::emit(events, event);
    }
    // A payload already built (the speak stream's error forms).
    void emit_payload(std::string_view event, const EventPayload& payload) const {
        if (events) events(event, payload);
    }
};

}  // namespace parlanto::realtime
