/*
 * Keeps the event and record rows as constant tables and checks a JSON value against a row's type
 * expression by reading the expression and walking the value together. type_mismatch() starts a
 * Reader on the text; check_type, check_member, check_primary and check_keys then call one another
 * by the grammar, going back to check_type for the type of a key. Two failures are kept apart:
 * `why` says how the value differs, while Reader::error says the type text itself can't be read
 * and ends the check. After a mere difference the reading goes on, so that the position ends up
 * behind the type.
 */
#include "commands/event_table.h"

#include <array>
#include <cctype>
#include <vector>

namespace parlanto::commands {

namespace {

// The records, each with its keys as the writer builds them.
constexpr std::array kRecords = std::to_array<EventRecordRow>({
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
    {"RealtimeErrorEvent", "direction: \"listen\" | \"speak\"; message: string; stage: string"},
    {"SpeakStreamErrorEvent",
     "direction: \"speak\"; stage: string; service?: string; code?: string; serverCode?: string; message: string; "
     "retryable?: boolean"},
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
});

// The record names in a payload are looked up in kRecords only when a value is checked, so a
// misspelt one compiles and shows up then as "unknown record".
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
//   primary := string | number | boolean | null | "text" | { key[?]: type; ... }
//            | Record<string, never> | RecordName

using Json = nlohmann::ordered_json;

// A position in a type text it does not own, so the text must outlive it. Once `error` is set the
// position means nothing, and callers return without reading further.
struct Reader {
    std::string_view s;
    std::size_t i = 0;
    std::string error{};

    void blanks() {
        while (i < s.size() && s[i] == ' ') ++i;
    }
    // Takes `word` if it comes next. Blanks are skipped even when it doesn't, and the match is by
    // prefix with no check for a word's end. `i` never passes the end of the text, which keeps
    // substr from throwing.
    bool eat(std::string_view word) {
        blanks();
        if (s.substr(i, word.size()) != word) return false;
        i += word.size();
        return true;
    }
    // Empty when the next character can't be part of a name; callers use that to notice a
    // malformed type.
    std::string_view name() {
        blanks();
        const std::size_t j = i;
        while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
        return s.substr(j, i - j);
    }
};

// Record names must match exactly, case included; the pointer leads into the constant table and
// stays valid.
const EventRecordRow* find_record(std::string_view name) {
    for (const auto& r : kRecords)
        if (r.name == name) return &r;
    return nullptr;
}

bool check_type(Reader& in, const Json& v, std::string& why);

// The keys of an object type up to `end` (or the end of the text): every key
// written is declared, every declared key that is not optional is written.
bool check_keys(Reader& in, const Json& v, char end, std::string& why) {
    if (!v.is_object()) {
        why = v.dump() + " is not an object";
        // Skip the keys so the caller can read on.
    }
    std::vector<std::string> declared;
    // Once this is false the loop only skips: later types are still read, but no longer compared,
    // so `why` keeps the first difference.
    bool ok = v.is_object();
    while (true) {
        in.blanks();
        // A record row is read with '\0' as its end, which does not occur in the rows, so there
        // only the end of the text stops the loop. An inline object stops at its "}", left for the
        // caller to take.
        if (in.i >= in.s.size() || in.s[in.i] == end) break;
        const std::string key(in.name());
        const bool optional = in.eat("?");
        if (key.empty() || !in.eat(":")) {
            in.error = "a key without a type at " + std::to_string(in.i);
            return false;
        }
        declared.push_back(key);
        if (ok && v.contains(key)) {
            std::string inner;
            if (!check_type(in, v.at(key), inner)) {
                // False has two meanings here: an unreadable type ends the whole check, a
                // differing value is noted and the remaining keys are read past.
                if (!in.error.empty()) return false;
                why = "key `" + key + "`: " + inner;
                ok = false;
            }
        } else {
            // The null value will usually not match, which doesn't matter: only the position and a
            // possible error count. Skipping also reads through record names, so a record must not
            // contain itself, directly or through another, or the reading would not end.
            Json skip;  // read past the type
            std::string ignored;
            (void)check_type(in, skip, ignored);
            if (!in.error.empty()) return false;
            if (ok && !optional) {
                why = "key `" + key + "` is missing";
                ok = false;
            }
        }
        in.blanks();
        // A semicolon after the last key is accepted, because the next round finds the end at
        // once.
        if (!in.eat(";")) break;
    }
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
        // The text runs to the next quote; there are no escapes, so a literal can't contain a
        // quote itself.
        const std::string_view literal = in.s.substr(in.i + 1, close - in.i - 1);
        in.i = close + 1;
        if (v.is_string() && v.get_ref<const std::string&>() == literal) return true;
        why = v.dump() + " is not \"" + std::string(literal) + "\"";
        return false;
    }
    if (in.eat("{")) {
        const bool ok = check_keys(in, v, '}', why);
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
    if (word == "string") return is(v.is_string(), word);
    if (word == "number") return is(v.is_number(), word);
    if (word == "boolean") return is(v.is_boolean(), word);
    if (word == "null") return is(v.is_null(), word);
    if (word == "Record") {
        if (!in.eat("<") || !in.eat("string") || !in.eat(",") || !in.eat("never") || !in.eat(">")) {
            in.error = "only Record<string, never> is known";
            return false;
        }
        return is(v.is_object() && v.empty(), "an empty object");
    }
    const EventRecordRow* record = find_record(word);
    if (!record) {
        in.error = "unknown record `" + std::string(word) + "`";
        return false;
    }
    // The row's keys get a Reader of their own, so `in` stays just behind the record's name. An
    // error is copied back with that name in front, since its offset counts within the row's keys
    // and not in the outer text.
    Reader keys{record->keys};
    const bool ok = check_keys(keys, v, '\0', why);
    if (!keys.error.empty()) in.error = std::string(word) + ": " + keys.error;
    return ok && keys.error.empty();
}

bool check_member(Reader& in, const Json& v, std::string& why) {
    // The array marks come after the element type: read the element type once
    // for each element (or once to skip it), then count the marks.
    const std::size_t start = in.i;
    // A null value drives the first reading, whose verdict is dropped. Its purpose is to find
    // where the element type ends and to catch an unreadable one even when the list is empty.
    Json none;
    std::string ignored;
    (void)check_primary(in, none, ignored);
    if (!in.error.empty()) return false;
    std::size_t depth = 0;
    while (in.eat("[]")) ++depth;
    const std::size_t end = in.i;
    // Checks `value` against the element type nested `level` arrays deep.
    auto check = [&](auto& self, const Json& value, std::size_t level, std::string& out) -> bool {
        if (level == 0) {
            // Each element starts again at the element type with a fresh Reader, leaving `in`
            // behind the array marks.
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
                // Prefixes are added on the way out, so the outermost index comes first. For
                // "string[]" and ["a", 3] the text is "item 1: 3 is not string".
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
    // Members after a match are read too, otherwise the position would stop in the middle of the
    // union and the rest would look like surplus text.
    do {
        std::string one;
        if (check_member(in, v, one)) ok = true;
        if (!in.error.empty()) return false;
        whys.push_back(std::move(one));
    } while (in.eat("|"));
    if (!ok) {
        why.clear();
        // Only reached when no member matched, so each one has given its reason: 5 against "string
        // | null" gives "5 is not string, or 5 is not null".
        for (const auto& w : whys) why += (why.empty() ? "" : ", or ") + w;
    }
    return ok;
}

}  // namespace

// The span covers a constant array with static storage, so it may be kept for the life of the
// program.
std::span<const EventRow> event_table() { return kEvents; }

std::span<const EventRecordRow> event_records() { return kRecords; }

const EventRow* find_event(std::string_view name) {
    for (const auto& e : kEvents)
        if (e.name == name) return &e;
    return nullptr;
}

std::optional<std::string> type_mismatch(std::string_view type, const nlohmann::ordered_json& value) {
    Reader in{type};
    std::string why;
    const bool ok = check_type(in, value, why);
    // An unreadable type is reported before any difference in the value, as the verdict means
    // nothing without a complete reading.
    if (!in.error.empty()) return "the type `" + std::string(type) + "` cannot be read: " + in.error;
    in.blanks();
    // Catches text behind a complete type: "null x" stops at offset 5, short of its length 6.
    if (in.i != in.s.size()) return "the type `" + std::string(type) + "` has more after " + std::to_string(in.i);
    if (!ok) return why;
    return std::nullopt;
}

// Puts the event's name before the reason: "auto-save-changed" with {"enabled":1} gives
// "auto-save-changed: key `enabled`: 1 is not boolean".
std::optional<std::string> payload_mismatch(std::string_view event, const nlohmann::ordered_json& payload) {
    const EventRow* row = find_event(event);
    if (!row) return "`" + std::string(event) + "` is not in the event table";
    if (auto why = type_mismatch(row->payload, payload)) return std::string(event) + ": " + *why;
    return std::nullopt;
}

}  // namespace parlanto::commands
