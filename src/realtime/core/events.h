#pragma once
// The events the realtime side sends to the windows: one record per family,
// one writer (to_payload) per record, and emit() to send it through a
// pipeline's EventSink. A payload's keys are written in alphabetical order,
// the order the windows have always received them in.
//
// Adding an event: a record here (or a kind of an existing family when the
// fields are the same), its to_payload and event_name in events.cpp, its rows
// in the event table (src/commands/wire_tables.cpp, from which the page's
// event map is generated), and a case in
// tests/realtime/core/realtime_units_test.cpp's payload table, which pins its
// bytes and holds the writer to its row.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"
#include "text/reading_captions.h"

namespace parlanto::realtime {

using EventPayload = nlohmann::ordered_json;

// Where a pipeline's events go (every window). Handed to a pipeline at launch.
using EventSink = std::function<void(std::string_view event, const EventPayload& payload)>;

// ---- captions: "realtime-segment", "realtime-segment-pending",
// "realtime-segment-failed", "realtime-draft-translation" ----

enum class CaptionEventKind { Segment, Pending, Failed, DraftTranslation };

// One caption as the windows hear of it. Each kind writes its own fields:
//  Segment           id, original, revision, sourceLang, targetLang, translated
//                    (id and revision null for a hand-recorded segment)
//  Pending           id, original, revision
//  Failed            id, message, original, revision, stage
//  DraftTranslation  id, late, original, revision, sourceLang, targetLang, translated
struct CaptionEvent {
    CaptionEventKind kind = CaptionEventKind::Segment;
    std::optional<std::string> id{};
    std::optional<std::uint64_t> revision{};
    std::string original{};
    std::string translated{};
    std::string source_lang{};
    std::string target_lang{};
    bool late = false;
    std::string stage{};
    std::string message{};
};

// ---- "realtime-caption-drafts": the open reading captions ----
struct CaptionDraftsEvent {
    std::vector<text::Caption> segments{};
    // Absent when the drafts are cleared ({"segments":[]}).
    std::optional<std::pair<std::string, std::string>> languages{};  // source, target
};

// ---- "realtime-detected-language-candidate" ----
struct DetectedLanguageEvent {
    std::string language{};
};

// ---- "subtitle-source-matches-target" ----
struct SourceMatchesTargetEvent {
    std::string detected_lang{};
    std::string target_lang{};
};

// ---- "realtime-stopped" and "realtime-resumed" ----
struct PipelineStoppedEvent {
    std::string direction{};
    // The listen stop command lists the captions it saved as unconfirmed.
    std::optional<std::vector<text::Caption>> unfinished{};
};
struct PipelineResumedEvent {
    std::string direction{};
};

// ---- "realtime-error" ----
struct RealtimeErrorEvent {
    std::string direction{};
    std::string stage{};
    Error message{};  // with its catalogue code and details, when it has one
};
// The speak stream's "realtime-error": what it can tell of a sentence that
// failed. Its keys keep the order direction ("speak"), stage, service, code,
// serverCode, message, retryable, personText; the optional ones only when known.
struct SpeakStreamErrorEvent {
    std::string stage{};
    std::optional<std::string> service{};
    std::optional<std::string> code{};
    std::optional<std::string> server_code{};
    std::string message{};
    std::optional<bool> retryable{};
    // The sentence's error as it came: its keys (a service reply's status and
    // code, a catalogue row), when it has any, as "personText".
    Error error{};
};

// ---- "realtime-speak-interrupted": the live speak road stopped on its own.
// Its keys keep the order direction, stage, message. ----
struct SpeakInterruptedEvent {
    std::string stage{};
    std::string message{};
};

// ---- "transcript-save-error" (payload null) and "auto-save-changed" ----
struct TranscriptSaveErrorEvent {};
struct AutoSaveChangedEvent {
    bool enabled = false;
};

// ---- "speak-voice-level" ----
struct VoiceLevelEvent {
    float level = 0;
};

// ---- "speak-transcript-interim" and "speak-transcript-review" ----
enum class SpeakTextKind { Interim, Review };
struct SpeakTextEvent {
    SpeakTextKind kind = SpeakTextKind::Interim;
    std::string original{};
    std::string source_lang{};
    std::string target_lang{};
};

// ---- "speak-transcript-segment" ----
struct SpeakSegmentEvent {
    std::string original{};
    std::string translated{};
    std::string mode{};
    std::string source_lang{};
    std::string target_lang{};
};

std::string_view event_name(const CaptionEvent& e);
std::string_view event_name(const CaptionDraftsEvent&);
std::string_view event_name(const DetectedLanguageEvent&);
std::string_view event_name(const SourceMatchesTargetEvent&);
std::string_view event_name(const PipelineStoppedEvent&);
std::string_view event_name(const PipelineResumedEvent&);
std::string_view event_name(const RealtimeErrorEvent&);
std::string_view event_name(const SpeakStreamErrorEvent&);
std::string_view event_name(const SpeakInterruptedEvent&);
std::string_view event_name(const TranscriptSaveErrorEvent&);
std::string_view event_name(const AutoSaveChangedEvent&);
std::string_view event_name(const VoiceLevelEvent&);
std::string_view event_name(const SpeakTextEvent& e);
std::string_view event_name(const SpeakSegmentEvent&);

EventPayload to_payload(const CaptionEvent& e);
EventPayload to_payload(const CaptionDraftsEvent& e);
EventPayload to_payload(const DetectedLanguageEvent& e);
EventPayload to_payload(const SourceMatchesTargetEvent& e);
EventPayload to_payload(const PipelineStoppedEvent& e);
EventPayload to_payload(const PipelineResumedEvent& e);
EventPayload to_payload(const RealtimeErrorEvent& e);
EventPayload to_payload(const SpeakStreamErrorEvent& e);
EventPayload to_payload(const SpeakInterruptedEvent& e);
EventPayload to_payload(const TranscriptSaveErrorEvent& e);
EventPayload to_payload(const AutoSaveChangedEvent& e);
EventPayload to_payload(const VoiceLevelEvent& e);
EventPayload to_payload(const SpeakTextEvent& e);
EventPayload to_payload(const SpeakSegmentEvent& e);

template <class Event>
void emit(const EventSink& sink, const Event& event) {
    if (sink) sink(event_name(event), to_payload(event));
}

}  // namespace parlanto::realtime
