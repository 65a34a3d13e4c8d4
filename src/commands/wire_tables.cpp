/*
 * Describes event payloads and record shapes as short TypeScript-like texts and checks JSON values
 * against them. A payload check looks up the event's row, then walks its type text with a
 * recursive reader: unions split into members, members into an element type and array marks, and a
 * record name leads to that record's own row. There is no parsed form, so the text is read again
 * for every value checked. Two kinds of failure stay apart throughout: a value that does not fit,
 * and a type text that cannot be read. The other queries list a record's keys or the record names
 * a type mentions. The tables are constants and each call makes its own reader, so calls share no
 * changing state.
 */
#include "commands/wire_tables.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cctype>
#include <vector>

#include "support/error_kinds.h"

namespace parlanto::commands {

namespace {

// The kinds of failure the page handles apart, as a type of the table:
// "= \"target_exited\" | \"cancelled\" | ...", one literal per row of
// kErrorKinds, in its order.
constexpr std::size_t error_kind_type_size() {
    // Counts the characters the builder below writes, because an array's size must be known before
    // it is filled. It starts at 1 for the "=".
    std::size_t n = 1;
    // Each name costs its own length, two quotes and a separator: one blank before the first, " |
    // " before the others. Names "a" and "bc" give 1 + (1+1+2) + (3+2+2) = 12, the length of `=
    // "a" | "bc"`.
    for (std::size_t i = 0; i < kErrorKinds.size(); ++i) n += (i == 0 ? 1 : 3) + kErrorKinds[i].name.size() + 2;
    return n;
}
// Builds the text during compilation, so the row can be a constant like the others. The pieces put
// here must add up to error_kind_type_size(): a write past the end does not compile, and a count
// that is too large would leave zero characters at the end of the type text. A name must not
// contain a quote, as the reader knows no escapes.
constexpr auto kErrorKindTypeChars = [] {
    std::array<char, error_kind_type_size()> out{};
    std::size_t at = 0;
    auto put = [&](std::string_view part) {
        for (char c : part) out[at++] = c;
    };
    put("=");
    for (std::size_t i = 0; i < kErrorKinds.size(); ++i) {
        put(i == 0 ? " \"" : " | \"");
        put(kErrorKinds[i].name);
        put("\"");
    }
    return out;
}();
// The length is passed explicitly because the array has no terminating zero. The view points into
// the static array above, so it stays valid for the whole run.
constexpr std::string_view kErrorKindType(kErrorKindTypeChars.data(), kErrorKindTypeChars.size());

// The records, each with its keys as the writer builds them or the reader
// takes them.
constexpr std::array kRecords = std::to_array<RecordRow>({
    // realtime (src/realtime/core/events.h)
    {"CaptionRecord", "id: string; original: string; revision: number"},
    {"RealtimeSegmentEvent",
     "id: string | null; original: string; revision: number | null; sourceLang: string; targetLang: string; "
     "translated: string"},
    {"RealtimeSegmentPendingEvent", "id: string; original: string; revision: number"},
    {"RealtimeSegmentFailedEvent", "id: string; message: string; original: string; revision: number; stage: string"},
    {"RealtimeDraftTranslationEvent",
     "id: string; late: boolean; original: string; revision: number; sourceLang: string; targetLang: string; "
     "translated: string"},
    {"RealtimeCaptionDraftsEvent", "segments: CaptionRecord[]; sourceLang?: string; targetLang?: string"},
    {"DetectedLanguageEvent", "language: string"},
    {"SourceMatchesTargetEvent", "detectedLang: string; targetLang: string"},
    {"RealtimeStoppedEvent", "direction: \"listen\" | \"speak\"; unfinished?: CaptionRecord[]"},
    {"RealtimeResumedEvent", "direction: \"listen\" | \"speak\""},
    {"RealtimeErrorEvent",
     "direction: \"listen\" | \"speak\"; message: string; personText?: ErrorRecord; stage: string"},
    {"ErrorRecord",
     "code?: string; details?: string[]; reasons?: string[]; kind?: ErrorKind; httpStatus?: number; "
     "serverCode?: string"},
    {"ErrorKind", kErrorKindType},
    {"SpeakStreamErrorEvent",
     "direction: \"speak\"; stage: string; service?: string; code?: string; serverCode?: string; message: string; "
     "retryable?: boolean; personText?: ErrorRecord"},
    {"SpeakInterruptedEvent", "direction: \"speak\"; stage: string; message: string"},
    {"AutoSaveChangedEvent", "enabled: boolean"},
    {"VoiceLevelEvent", "level: number"},
    {"SpeakTranscriptTextEvent", "original: string; sourceLang: string; targetLang: string"},
    {"SpeakTranscriptSegmentEvent",
     "mode: string; original: string; sourceLang: string; targetLang: string; translated: string"},
    // audio (src/audio/playback_manager.h)
    {"PlaybackDoneEvent",
     "playbackId: number; owner: \"typeQueue\" | \"speakVoice\" | \"speakPipeline\" | \"debug\"; "
     "reason: \"completed\" | \"interrupted\""},
    // shell (src/platform/shell/plugins.cpp)
    {"UpdateDownloadStarted", "id: number; event: \"Started\"; data: { contentLength: number | null }"},
    {"UpdateDownloadProgress", "id: number; event: \"Progress\"; data: { chunkLength: number }"},
    {"UpdateDownloadFinished", "id: number; event: \"Finished\"; data: Record<string, never>"},

    // ---- the commands' arguments and answers ----
    // application (src/app/deployment_config.h)
    {"DeploymentConfig",
     "schemaVersion: u32; revision: u64; apiBaseUrl: string; websiteUrl: string; "
     "identity: { issuer: string; clientId: string }"},
    // diagnostics (src/diagnostics/)
    {"ClientDiagnosticEventInput",
     "eventType: string; severity?: string | null; feature?: string | null; code?: string | null; "
     "message?: string | null; fingerprint?: string | null; metadata?: unknown"},
    // Stored telemetry events, oldest first, as the service takes them.
    {"TelemetryBatch", "= Record<string, unknown>[]"},
    {"DiagnosticUploadBundle",
     "bundleId: string; bundleSha256: string; bundleSizeBytes: number; occurrenceId: string; appVersion: string; "
     "os: string; architecture: string"},
    // audio (src/audio/, src/audio_platform/)
    {"LevelSource", "= \"microphone\" | \"meeting\""},
    {"LevelResult", "peak: number; rms: number; samples: number; sampleRate: number"},
    {"AudioDeviceInfo", "name: string; id: string; isVirtual: boolean; transportType: string"},
    {"ListenAudioBackend", "= \"processTap\" | \"applicationLoopback\""},
    {"SpeakAudioBackend", "= \"processTapAggregate\" | \"usbMicrophone\""},
    {"AudioBackendConfig", "listen: ListenAudioBackend; speak: SpeakAudioBackend"},
    {"AudioPlatformCapabilities",
     "platform: \"macos\" | \"windows\" | \"other\"; listenBackend: ListenAudioBackend; "
     "listenUnsupportedReason: null | \"notImplemented\"; speakBackend: SpeakAudioBackend; "
     "speakUnsupportedReason: null | \"notImplemented\"; requiresExternalDriver: boolean; "
     "meetingMicDeviceName: string; speakOutputDeviceName: string | null"},
    {"SpeakOutputStatus",
     "ready: boolean; name: string; uid: string; monitorEnabled: boolean; rendererPid: number | null"},
    {"ListenSourceInfo",
     "id: string; name: string; bundleId: string; pid: number; available: boolean; runningOutput: boolean; "
     "meetingSpeakerDeviceName?: string"},
    {"CaptureDeviceInfo", "name: string; id: string"},
    // realtime (src/realtime/)
    {"ListenConfig",
     "source_lang: string; target_lang: string; capture_device?: string | null; backend?: ListenAudioBackend; "
     "start_processing?: boolean | null; transcript_header_lang?: string | null; "
     "context_pack_prompt?: string | null; asr_keyterms?: string[]"},
    {"SpeakConfig",
     "source_lang: string; target_lang: string; capture_device?: string | null; voice_gender: string; "
     "voice_speed: string; virtual_device?: string | null; monitor_speaker: boolean; "
     "context_pack_prompt?: string | null; asr_keyterms?: string[]"},
    {"TranscriptLanguages",
     "listenSource: string; listenTarget: string; speakSource: string; speakTarget: string; headerLang: string"},
    {"PipelineStatus", "listen_active: boolean; speak_active: boolean"},
    {"SpeakVoiceCaptureConfig",
     "request_id?: u64 | null; source_lang: string; target_lang: string; capture_device?: string | null; "
     "send_mode?: string | null; context_pack_prompt?: string | null; asr_keyterms?: string[]"},
    {"SpeakVoiceRequestConfig", "request_id?: u64 | null; transcribe_only?: boolean"},
    {"SpeakVoiceTranslationConfig",
     "original_text: string; source_lang: string; target_lang: string; safety_review: boolean; "
     "context_pack_prompt?: string | null"},
    {"SpeakVoiceSendConfig",
     "request_id?: u64 | null; original_text?: string | null; translated_text: string; send_mode?: string | null; "
     "target_lang: string; voice_gender: string; voice_speed: string; monitor_speaker: boolean"},
    {"SpeakVoiceSafetyItem", "kind: string; source: string[]; translated: string[]"},
    {"SpeakVoiceDraft", "original_text: string; translated_text: string; safety_items: SpeakVoiceSafetyItem[]"},
    {"SpeakVoiceSendResult", "playbackId: number; durationSec: number"},
    // transcripts (src/transcript/, src/recap/transcript_parse.h)
    {"SessionMeta",
     "file_name: string; created_at: string; source_lang: string; target_lang: string; segment_count: number"},
    {"ParsedTranscriptSegment",
     "id: number; session_file: string; index: number; direction: string; mode: string | null; speaker: string; "
     "time: string | null; original: string; translated: string"},
    {"ParsedTranscriptSession",
     "file_name: string; created_at: string; source_lang: string; target_lang: string; segment_count: number; "
     "segments: ParsedTranscriptSegment[]"},
    {"ParsedTranscriptBundle",
     "sessions: ParsedTranscriptSession[]; segments: ParsedTranscriptSegment[]; segment_count: number"},
    {"AutoSaveStatus", "enabled: boolean; is_saving: boolean; session_file: string | null; segment_count: number"},
    {"SegmentPair",
     "original: string; translated: string; direction?: string | null; mode?: string | null; "
     "timestamp?: number | null"},
    {"TranscriptExportOptions",
     "content?: \"both\" | \"source\" | \"translation\"; direction?: \"all\" | \"listen\" | \"speak\""},
    // meeting recap (src/recap/recap_answer.h); the sections in the order the
    // recap window shows them
    {"RecapSectionKey",
     "= \"decisions\" | \"action_items\" | \"numbers\" | \"dates\" | \"commitments\" | \"unconfirmed_terms\""},
    {"RecapEvidence",
     "segment_id: number; direction: string; time: string | null; original: string; translated: string"},
    {"RecapQualityFlag", "kind: string; count: number | null"},
    {"RecapItem",
     "id: string; category: string; source: string; target: string; owner: string | null; "
     "due_date: string | null; value: string | null; term: string | null; observed_variants: string[]; "
     "evidence_segment_ids: number[]; evidence: RecapEvidence[]; confidence: number | null; "
     "quality_flags: RecapQualityFlag[]"},
    {"MeetingRecapStats",
     "selected_session_count: number; evidence_segment_count: number; decision_count: number; "
     "action_item_count: number; number_count: number; date_count: number; commitment_count: number; "
     "unconfirmed_term_count: number; low_confidence_count: number; needs_confirmation_count: number; "
     "term_drift_count: number"},
    {"MeetingRecap",
     "source_sessions: SessionMeta[]; evidence_segments: ParsedTranscriptSegment[]; "
     "sections: Record<RecapSectionKey, RecapItem[]>; stats: MeetingRecapStats"},
});

// Each row gives the event name, the type expression of its payload and a group word. The payload
// is read by the grammar below and has no leading "=", which belongs to alias rows only. A record
// name used here needs a row in kRecords, otherwise checking the event reports an unknown record.
// An event without data has the payload "null", so a JSON null is what fits it.
constexpr std::array kEvents = std::to_array<EventRow>({
    {"realtime-segment", "RealtimeSegmentEvent", "realtime"},
    {"realtime-segment-pending", "RealtimeSegmentPendingEvent", "realtime"},
    {"realtime-segment-failed", "RealtimeSegmentFailedEvent", "realtime"},
    {"realtime-draft-translation", "RealtimeDraftTranslationEvent", "realtime"},
    {"realtime-caption-drafts", "RealtimeCaptionDraftsEvent", "realtime"},
    {"realtime-detected-language-candidate", "DetectedLanguageEvent", "realtime"},
    {"realtime-error", "RealtimeErrorEvent | SpeakStreamErrorEvent", "realtime"},
    {"realtime-speak-interrupted", "SpeakInterruptedEvent", "realtime"},
    {"realtime-resumed", "RealtimeResumedEvent", "realtime"},
    {"realtime-stopped", "RealtimeStoppedEvent", "realtime"},
    {"subtitle-source-matches-target", "SourceMatchesTargetEvent", "realtime"},
    {"speak-transcript-segment", "SpeakTranscriptSegmentEvent", "realtime"},
    {"speak-transcript-review", "SpeakTranscriptTextEvent", "realtime"},
    {"speak-transcript-interim", "SpeakTranscriptTextEvent", "realtime"},
    {"speak-voice-level", "VoiceLevelEvent", "realtime"},
    {"auto-save-changed", "AutoSaveChangedEvent", "realtime"},
    {"transcript-save-error", "null", "realtime"},
    {"playback-done", "PlaybackDoneEvent", "audio"},
    {"server-auth-refresh-required", "null", "infra"},
    {"deep-link://new-url", "string[]", "shell"},
    {"updater://download", "UpdateDownloadStarted | UpdateDownloadProgress | UpdateDownloadFinished", "shell"},
    {"window://focus", "null", "shell"},
    {"window://blur", "null", "shell"},
    {"window://moved", "{ x: number; y: number }", "shell"},
    {"window://resized", "{ width: number; height: number }", "shell"},
    {"window://close-requested", "null", "shell"},
});

// ---- the type expressions: a small part of TypeScript's ----
//   type    := member ("|" member)*
//   member  := primary ("[]")*
//   primary := string | number | boolean | null | unknown | never | u32 | u64
//            | usize | channel | "text" | { key[?]: type; ... } | Record<type, type>
//            | RecordName

using Json = nlohmann::ordered_json;

// A cursor over one type text. `i` only moves forward and never passes the end of `s`, which keeps
// the substr calls valid. The text is a view and must outlive the reader.
struct Reader {
    std::string_view s;
    std::size_t i = 0;
    // Empty as long as the text can be read. Once set, callers give up at once, and the position
    // and any mismatch text no longer mean anything.
    std::string error{};

    void blanks() {
        while (i < s.size() && s[i] == ' ') ++i;
    }
    // Takes `word` if it comes next. Blanks are passed even when it does not match, so a failed
    // try can still move `i`; record_keys trims its slices for that reason. This compares a
    // prefix, not a whole word, which is enough for the punctuation it is used with.
    bool eat(std::string_view word) {
        blanks();
        if (s.substr(i, word.size()) != word) return false;
        i += word.size();
        return true;
    }
    // Reads letters, digits and underscores. The result is empty when something else comes next,
    // and callers use that to detect a missing key or type name.
    std::string_view name() {
        blanks();
        const std::size_t j = i;
        while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
        return s.substr(j, i - j);
    }
};

// Declared early because types nest: keys, array elements and record rows lead back here. The
// contract for all the check functions is that false with an empty in.error means the value does
// not fit and `why` says so, while a set in.error means the text is unreadable. Without an error,
// in.i ends behind the type whether or not the value fitted, and callers rely on that to read on.
bool check_type(Reader& in, const Json& v, std::string& why);

// Reads past one type; false when it cannot be read (in.error says why).
bool skip_type(Reader& in) {
    // A null value serves as a dummy. Whether it fits is ignored; only the new position and
    // in.error count. Record names are followed even here, so rows must not refer back to
    // themselves, directly or through others, or the descent would not end.
    Json none;
    std::string ignored;
    (void)check_type(in, none, ignored);
    return in.error.empty();
}

// Checks `v` against the type that starts at `at` of the reader's text.
bool check_type_at(Reader& in, std::size_t at, const Json& v, std::string& why) {
    // A second reader leaves the caller's position alone, so the same piece of text can be checked
    // again for each entry. Only an error is carried back.
    Reader again{in.s, at};
    const bool ok = check_type(again, v, why);
    if (!again.error.empty()) in.error = again.error;
    return ok && again.error.empty();
}

// The keys of an object type up to `end` (or the end of the text): every key
// written is declared, every declared key that is not optional is written.
bool check_keys(Reader& in, const Json& v, char end, std::string& why) {
    if (!v.is_object()) {
        why = v.dump() + " is not an object";
        // Skip the keys so the caller can read on.
    }
    std::vector<std::string> declared;
    // Starts false for a value that is not an object, which sends every key below into the
    // skipping branch and keeps the first reason in `why`.
    bool ok = v.is_object();
    while (true) {
        in.blanks();
        // A named row passes '\0' as `end` and stops at the end of its text, an inline object
        // stops before its "}". The "}" is left for the caller. This also allows an empty key list
        // and a ";" after the last key.
        if (in.i >= in.s.size() || in.s[in.i] == end) break;
        const std::string key(in.name());
        const bool optional = in.eat("?");
        if (key.empty() || !in.eat(":")) {
            in.error = "a key without a type at " + std::to_string(in.i);
            return false;
        }
        declared.push_back(key);
        // After the first mismatch `ok` is false and the remaining types are only read past, so
        // `why` keeps the first problem and the reader still reaches the end of the keys.
        if (ok && v.contains(key)) {
            std::string inner;
            if (!check_type(in, v.at(key), inner)) {
                // An unreadable type also makes check_type return false, so this must be asked
                // before the result is treated as a mismatch.
                if (!in.error.empty()) return false;
                why = "key `" + key + "`: " + inner;
                ok = false;
            }
        } else {
            Json skip;  // read past the type
            std::string ignored;
            (void)check_type(in, skip, ignored);
            if (!in.error.empty()) return false;
            // "?" only allows the key to be absent. When it is present its value must fit, so
            // `sourceLang?: string` rejects a null, while `string | null` accepts it.
            if (ok && !optional) {
                why = "key `" + key + "` is missing";
                ok = false;
            }
        }
        in.blanks();
        // Without a ";" the list ends here. Whatever follows is judged by the caller, which
        // expects "}" or the end of the row.
        if (!in.eat(";")) break;
    }
    // Undeclared keys are looked for last, since `declared` is complete only after the whole row
    // was read. An object that already failed keeps its earlier reason.
    if (ok)
        for (const auto& [key, value] : v.items()) {
            bool known = false;
            for (const auto& d : declared) known = known || d == key;
            if (!known) {
                why = "key `" + key + "` is not in its row";
                ok = false;
                break;
            }
        }
    return ok;
}

// Checks one type without its array marks. Every branch consumes its text before it returns a
// plain mismatch, so the reader can go on to the next union member.
bool check_primary(Reader& in, const Json& v, std::string& why) {
    in.blanks();
    if (in.i >= in.s.size()) {
        in.error = "a type is missing";
        return false;
    }
    if (in.s[in.i] == '"') {
        const std::size_t close = in.s.find('"', in.i + 1);
        if (close == std::string_view::npos) {
            in.error = "an unclosed text";
            return false;
        }
        const std::string_view literal = in.s.substr(in.i + 1, close - in.i - 1);
        // The position moves behind the closing quote before the comparison, so a literal that
        // does not match is still read past. The text runs to the next quote, without escapes.
        in.i = close + 1;
        if (v.is_string() && v.get_ref<const std::string&>() == literal) return true;
        why = v.dump() + " is not \"" + std::string(literal) + "\"";
        return false;
    }
    if (in.eat("{")) {
        const bool ok = check_keys(in, v, '}', why);
        // An error inside the keys comes first; otherwise the missing "}" would replace the more
        // exact message.
        if (!in.error.empty()) return false;
        if (!in.eat("}")) {
            in.error = "an unclosed object type";
            return false;
        }
        return ok;
    }
    const std::string_view word = in.name();
    auto is = [&](bool ok, std::string_view what) {
        if (!ok) why = v.dump() + " is not " + std::string(what);
        return ok;
    };
    // JSON numbers may be stored as signed or unsigned, depending on how the value was made, so
    // both forms are accepted if they are not negative. The signed value is cast only after the
    // test for zero or more. Fractions are refused, even 1.0.
    auto whole = [&](std::uint64_t max) {
        return v.is_number_unsigned() ? v.get<std::uint64_t>() <= max
                                      : v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
                                            static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max;
    };
    if (word == "string" || word == "channel") return is(v.is_string(), word);
    if (word == "number") return is(v.is_number(), word);
    // The limit is inclusive: 4294967295 fits, while 4294967296 and -1 do not. "number" above
    // takes any JSON number, including negative ones and fractions.
    if (word == "u32") return is(whole(0xffffffffull), word);
    if (word == "u64" || word == "usize") return is(whole(~0ull), word);
    if (word == "boolean") return is(v.is_boolean(), word);
    if (word == "null") return is(v.is_null(), word);
    if (word == "unknown") return true;
    // No value fits, which is useful as a Record's value type: `Record<string, never>` accepts
    // only an object without entries.
    if (word == "never") return is(false, word);
    if (word == "Record") {
        // Record<K, V>: an object whose every key is a K and every value a V.
        if (!in.eat("<")) {
            in.error = "Record without <K, V>";
            return false;
        }
        // The places of K and V are remembered while both are read past once. The whole Record
        // text is thus consumed and checked for errors even if the value is not an object or has
        // no entries.
        const std::size_t key_at = in.i;
        if (!skip_type(in)) return false;
        if (!in.eat(",")) {
            in.error = "Record without its value type";
            return false;
        }
        const std::size_t value_at = in.i;
        if (!skip_type(in)) return false;
        if (!in.eat(">")) {
            in.error = "an unclosed Record";
            return false;
        }
        if (!is(v.is_object(), "an object")) return false;
        // Only the keys that are present are checked; a K made of literals does not require each
        // of them. With `Record<RecapSectionKey, RecapItem[]>` an object holding just "dates"
        // passes if its list fits, while a key "other" fails.
        for (const auto& [key, value] : v.items()) {
            std::string inner;
            // The key is wrapped as a JSON string so that K can be checked like any other type,
            // including an alias of literals.
            if (!check_type_at(in, key_at, Json(key), inner)) {
                if (in.error.empty()) why = "key `" + key + "`: " + inner;
                return false;
            }
            if (!check_type_at(in, value_at, value, inner)) {
                if (in.error.empty()) why = "key `" + key + "`: " + inner;
                return false;
            }
        }
        return true;
    }
    // Reached only when the word is none of the built-in ones, so a record row with a built-in
    // name would never be found. An empty word, from an unexpected character, also ends up here as
    // an unknown record.
    const RecordRow* record = find_record(word);
    if (!record) {
        in.error = "unknown record `" + std::string(word) + "`";
        return false;
    }
    // The row's text gets its own reader, because the caller's position must stay just behind the
    // record name. An alias row is read as a type, any other row as a bare key list without
    // braces.
    Reader keys{record->alias() ? record->aliased() : record->keys};
    const bool ok = record->alias() ? check_type(keys, v, why) : check_keys(keys, v, '\0', why);
    keys.blanks();
    // The row must be used up completely. Otherwise a missing ";" would silently drop the keys
    // behind it.
    if (keys.error.empty() && keys.i != keys.s.size()) keys.error = "more after " + std::to_string(keys.i);
    // Each record on the way down puts its name in front, so an error in a nested row shows the
    // path to it.
    if (!keys.error.empty()) in.error = std::string(word) + ": " + keys.error;
    return ok && keys.error.empty();
}

bool check_member(Reader& in, const Json& v, std::string& why) {
    // The array marks come after the element type: read the element type once
    // for each element (or once to skip it), then count the marks.
    const std::size_t start = in.i;
    // The first pass reads the element type with a dummy null to find where it ends and whether it
    // can be read. An empty list would otherwise hide an error in its element type.
    Json none;
    std::string ignored;
    (void)check_primary(in, none, ignored);
    if (!in.error.empty()) return false;
    // The marks belong to the single member before them: in `string | number[]` only number is a
    // list. A list of a union needs an alias row, as the grammar has no parentheses.
    std::size_t depth = 0;
    while (in.eat("[]")) ++depth;
    const std::size_t end = in.i;
    // Checks `value` against the element type nested `level` arrays deep.
    auto check = [&](auto& self, const Json& value, std::size_t level, std::string& out) -> bool {
        if (level == 0) {
            // Every element starts a fresh reader at the element type, since the previous one has
            // already consumed it.
            Reader element{in.s, start};
            const bool ok = check_primary(element, value, out);
            if (!element.error.empty()) in.error = element.error;
            return ok;
        }
        if (!value.is_array()) {
            out = value.dump() + " is not a list";
            return false;
        }
        for (std::size_t k = 0; k < value.size(); ++k)
            if (!self(self, value[k], level - 1, out)) {
                out = "item " + std::to_string(k) + ": " + out;
                return false;
            }
        return true;
    };
    const bool ok = check(check, v, depth, why);
    in.i = end;
    return ok;
}

bool check_type(Reader& in, const Json& v, std::string& why) {
    bool ok = false;
    std::vector<std::string> whys;
    // All members are read even after one has fitted, because the reader must end behind the whole
    // union.
    do {
        std::string one;
        if (check_member(in, v, one)) ok = true;
        if (!in.error.empty()) return false;
        whys.push_back(std::move(one));
    } while (in.eat("|"));
    if (!ok) {
        // The reasons are joined only when no member fitted, so each entry then comes from a
        // failed one. The value 3 against `string | null` gives "3 is not string, or 3 is not
        // null".
        why.clear();
        for (const auto& w : whys) why += (why.empty() ? "" : ", or ") + w;
    }
    return ok;
}

}  // namespace

// The span refers to a constant of static lifetime, so callers may keep it and the row pointers
// taken from it. The same holds for wire_records.
std::span<const EventRow> event_table() { return kEvents; }

std::span<const RecordRow> wire_records() { return kRecords; }

std::string_view RecordRow::aliased() const {
    // Only alias rows have a type of their own; for a key list the answer is empty. For the others
    // the first character, "=", and the blanks after it are dropped, so `= "microphone" |
    // "meeting"` starts at the first quote.
    if (!alias()) return {};
    std::string_view type = keys.substr(1);
    while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
    return type;
}

// Searches row by row, so if a name stood twice the first row would win. Returns null for an
// unknown name, which check_primary turns into a read error.
const RecordRow* find_record(std::string_view name) {
    for (const auto& r : kRecords)
        if (r.name == name) return &r;
    return nullptr;
}

// Splits a row into its keys with the same reader the checks use. A row like `id: string | null;
// late?: boolean` gives id with type "string | null" and late, optional, with type "boolean".
// Types stay as written; record names are not expanded.
std::vector<RecordKey> record_keys(const RecordRow& row) {
    std::vector<RecordKey> out;
    // An alias has no keys of its own, so the list is empty.
    if (row.alias()) return out;
    Reader in{row.keys};
    while (true) {
        in.blanks();
        if (in.i >= in.s.size()) break;
        RecordKey key;
        key.name = std::string(in.name());
        key.optional = in.eat("?");
        // A key that cannot be read ends the list without a report: the keys found so far are
        // returned. An unreadable type below does the same.
        if (key.name.empty() || !in.eat(":")) break;
        in.blanks();
        const std::size_t at = in.i;
        if (!skip_type(in)) break;
        // The type is cut out of the row between the two positions. Looking for "[]" or "|" behind
        // it may have passed blanks, hence the trimming.
        std::string_view type = in.s.substr(at, in.i - at);
        while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
        key.type = std::string(type);
        out.push_back(std::move(key));
        if (!in.eat(";")) break;
    }
    return out;
}

// Collects the record names mentioned in a type or a key list, each once and in order of first
// appearance. It scans words instead of parsing, so it also takes alias texts with their "=" and
// does not notice unknown names. Names inside the mentioned records are not followed.
std::vector<std::string> type_records(std::string_view type) {
    // These must be the same words check_primary handles itself. One missing here would be
    // returned as if it were a record.
    static constexpr std::string_view kBuiltIn[] = {"Record", "string", "number", "boolean", "null",   "unknown",
                                                    "never",  "u32",    "u64",    "usize",   "channel"};
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < type.size()) {
        // Literals are skipped whole, so the Started in `event: "Started"` is not taken for a
        // record. An unclosed quote ends the scan.
        if (type[i] == '"') {
            const std::size_t close = type.find('"', i + 1);
            i = close == std::string_view::npos ? type.size() : close + 1;
            continue;
        }
        if (!std::isalpha(static_cast<unsigned char>(type[i]))) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < type.size() && (std::isalnum(static_cast<unsigned char>(type[j])) || type[j] == '_')) ++j;
        const std::string_view word = type.substr(i, j - i);
        // A key ("name:" or "name?:") is not a type.
        std::size_t k = j;
        while (k < type.size() && type[k] == ' ') ++k;
        // Looking past the word tells keys from types: in `segments: CaptionRecord[]` the first
        // word is followed by ":" and dropped, the second is kept.
        const bool key = k < type.size() && (type[k] == ':' || type[k] == '?');
        bool built_in = false;
        for (auto b : kBuiltIn) built_in = built_in || b == word;
        if (!key && !built_in && std::find(out.begin(), out.end(), word) == out.end()) out.emplace_back(word);
        i = j;
    }
    return out;
}

const EventRow* find_event(std::string_view name) {
    for (const auto& e : kEvents)
        if (e.name == name) return &e;
    return nullptr;
}

// Returns nothing when the value fits, otherwise a message. Problems of the type text are reported
// before those of the value, because a verdict from a text that was not fully read means little.
std::optional<std::string> type_mismatch(std::string_view type, const nlohmann::ordered_json& value) {
    Reader in{type};
    std::string why;
    const bool ok = check_type(in, value, why);
    if (!in.error.empty()) return "the type `" + std::string(type) + "` cannot be read: " + in.error;
    in.blanks();
    // Text left over is an error too: `string string` stops after the first word and is reported
    // as having more after 7, the place of the second.
    if (in.i != in.s.size()) return "the type `" + std::string(type) + "` has more after " + std::to_string(in.i);
    if (!ok) return why;
    return std::nullopt;
}

// Checks a payload against its event's row and puts the event name in front of the reason. For
// "auto-save-changed" with {"enabled": 1} the result is "auto-save-changed: key `enabled`: 1 is
// not boolean". An event without a row is a mismatch as well, so a new event needs its row in
// kEvents before it can pass.
std::optional<std::string> payload_mismatch(std::string_view event, const nlohmann::ordered_json& payload) {
    const EventRow* row = find_event(event);
    if (!row) return "`" + std::string(event) + "` is not in the event table";
    if (auto why = type_mismatch(row->payload, payload)) return std::string(event) + ": " + *why;
    return std::nullopt;
}

}  // namespace parlanto::commands
