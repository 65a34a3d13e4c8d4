/*
 * Turns event records into a wire name and a JSON payload, through overloads picked by the
 * record's type. emit() calls both overloads for one record, so a kind must mean the same in each.
 * The payload type keeps insertion order, so the order of the assignments in a writer is the order
 * of the keys on the wire. A missing optional value goes out either as an explicit null, through
 * or_null, or as an absent key, depending on the writer. Nothing is kept between calls.
 */
#include "realtime/core/events.h"

#include <span>

#include "support/error_keys.h"

namespace parlanto::realtime {

namespace {

// Tests presence, not content: an empty string goes out as "" and only a missing value as null, so
// the key is there either way.
EventPayload or_null(const std::optional<std::string>& v) { return v ? EventPayload(*v) : EventPayload(nullptr); }
// A revision of 0 is a real value and stays 0.
EventPayload or_null(const std::optional<std::uint64_t>& v) { return v ? EventPayload(*v) : EventPayload(nullptr); }

// The keys a command's error answer carries beside its text (the catalogue
// row, the kind, a service reply's status and code), as "personText", when
// the error has any.
void put_person_text(EventPayload& out, const Error& error) {
    EventPayload text = EventPayload::object();
    write_error_keys(text, error);
    // Leaves the key out when write_error_keys added nothing, so a plain error carries no empty
    // object.
    if (!text.empty()) out["personText"] = std::move(text);
}

}  // namespace

std::string_view event_name(const CaptionEvent& e) {
    switch (e.kind) {
        case CaptionEventKind::Segment: return "realtime-segment";
        case CaptionEventKind::Pending: return "realtime-segment-pending";
        case CaptionEventKind::Failed: return "realtime-segment-failed";
        case CaptionEventKind::DraftTranslation: return "realtime-draft-translation";
    }
    // Reached only by a value outside the enumerators; to_payload then writes just the id.
    return "realtime-segment";
}
std::string_view event_name(const CaptionDraftsEvent&) { return "realtime-caption-drafts"; }
std::string_view event_name(const DetectedLanguageEvent&) { return "realtime-detected-language-candidate"; }
std::string_view event_name(const SourceMatchesTargetEvent&) { return "subtitle-source-matches-target"; }
std::string_view event_name(const PipelineStoppedEvent&) { return "realtime-stopped"; }
std::string_view event_name(const PipelineResumedEvent&) { return "realtime-resumed"; }
std::string_view event_name(const RealtimeErrorEvent&) { return "realtime-error"; }
// Shares its name with RealtimeErrorEvent though the keys differ, so a listener must accept both
// shapes.
std::string_view event_name(const SpeakStreamErrorEvent&) { return "realtime-error"; }
std::string_view event_name(const SpeakInterruptedEvent&) { return "realtime-speak-interrupted"; }
std::string_view event_name(const TranscriptSaveErrorEvent&) { return "transcript-save-error"; }
std::string_view event_name(const AutoSaveChangedEvent&) { return "auto-save-changed"; }
std::string_view event_name(const VoiceLevelEvent&) { return "speak-voice-level"; }
// The kind travels only in this name; the payload is the same for both.
std::string_view event_name(const SpeakTextEvent& e) {
    return e.kind == SpeakTextKind::Review ? "speak-transcript-review" : "speak-transcript-interim";
}
std::string_view event_name(const SpeakSegmentEvent&) { return "speak-transcript-segment"; }

EventPayload to_payload(const CaptionEvent& e) {
    EventPayload out = EventPayload::object();
    out["id"] = or_null(e.id);
    // Only the fields of the kind at hand are written; others set on the record are dropped
    // silently.
    switch (e.kind) {
        case CaptionEventKind::Segment:
            out["original"] = e.original;
            out["revision"] = or_null(e.revision);
            out["sourceLang"] = e.source_lang;
            out["targetLang"] = e.target_lang;
            out["translated"] = e.translated;
            break;
        case CaptionEventKind::Pending:
            out["original"] = e.original;
            out["revision"] = or_null(e.revision);
            break;
        case CaptionEventKind::Failed:
            out["message"] = e.message;
            out["original"] = e.original;
            out["revision"] = or_null(e.revision);
            out["stage"] = e.stage;
            break;
        case CaptionEventKind::DraftTranslation:
            out["late"] = e.late;
            out["original"] = e.original;
            out["revision"] = or_null(e.revision);
            out["sourceLang"] = e.source_lang;
            out["targetLang"] = e.target_lang;
            out["translated"] = e.translated;
            break;
    }
    return out;
}

EventPayload to_payload(const CaptionDraftsEvent& e) {
    EventPayload out = EventPayload::object();
    out["segments"] = text::to_json(std::span<const text::Caption>(e.segments));
    // The two languages come as one pair, so the payload has both keys or neither.
    if (e.languages) {
        out["sourceLang"] = e.languages->first;
        out["targetLang"] = e.languages->second;
    }
    return out;
}

EventPayload to_payload(const DetectedLanguageEvent& e) { return EventPayload{{"language", e.language}}; }

EventPayload to_payload(const SourceMatchesTargetEvent& e) {
    EventPayload out = EventPayload::object();
    out["detectedLang"] = e.detected_lang;
    out["targetLang"] = e.target_lang;
    return out;
}

EventPayload to_payload(const PipelineStoppedEvent& e) {
    EventPayload out = EventPayload::object();
    out["direction"] = e.direction;
    // Tests the optional, not the list: an empty list that was set still writes the key, while an
    // unset one leaves it out.
    if (e.unfinished) out["unfinished"] = text::to_json(std::span<const text::Caption>(*e.unfinished));
    return out;
}

EventPayload to_payload(const PipelineResumedEvent& e) { return EventPayload{{"direction", e.direction}}; }

EventPayload to_payload(const RealtimeErrorEvent& e) {
    EventPayload out = EventPayload::object();
    out["direction"] = e.direction;
    out["message"] = e.message.text();
    // Called between message and stage because the helper appends its key at the point of the
    // call, which keeps the keys alphabetical.
    put_person_text(out, e.message);
    out["stage"] = e.stage;
    return out;
}

EventPayload to_payload(const SpeakStreamErrorEvent& e) {
    EventPayload out = EventPayload::object();
    out["direction"] = "speak";
    out["stage"] = e.stage;
    if (e.service) out["service"] = *e.service;
    if (e.code) out["code"] = *e.code;
    if (e.server_code) out["serverCode"] = *e.server_code;
    out["message"] = e.message;
    // Presence decides here, so a known false is written as false and differs from an absent key,
    // which means not known.
    if (e.retryable) out["retryable"] = *e.retryable;
    // The message above is the record's own string; this reads the separate error field, so the
    // two must be filled independently.
    put_person_text(out, e.error);
    return out;
}

EventPayload to_payload(const SpeakInterruptedEvent& e) {
    EventPayload out = EventPayload::object();
    out["direction"] = "speak";
    out["stage"] = e.stage;
    out["message"] = e.message;
    return out;
}

// The payload is JSON null itself, not an empty object.
EventPayload to_payload(const TranscriptSaveErrorEvent&) { return EventPayload(nullptr); }

EventPayload to_payload(const AutoSaveChangedEvent& e) { return EventPayload{{"enabled", e.enabled}}; }

EventPayload to_payload(const VoiceLevelEvent& e) {
    EventPayload out = EventPayload::object();
    // The float widens to the double that JSON numbers are stored in, so 0.1f prints as
    // 0.10000000149011612.
    out["level"] = e.level;
    return out;
}

EventPayload to_payload(const SpeakTextEvent& e) {
    EventPayload out = EventPayload::object();
    out["original"] = e.original;
    out["sourceLang"] = e.source_lang;
    out["targetLang"] = e.target_lang;
    return out;
}

EventPayload to_payload(const SpeakSegmentEvent& e) {
    EventPayload out = EventPayload::object();
    out["mode"] = e.mode;
    out["original"] = e.original;
    out["sourceLang"] = e.source_lang;
    out["targetLang"] = e.target_lang;
    out["translated"] = e.translated;
    return out;
}

}  // namespace parlanto::realtime
