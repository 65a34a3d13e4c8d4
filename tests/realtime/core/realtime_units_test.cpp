// Records, the processing gate, forward statistics, the forwarder's signal
// work and the process-tap callback, as tables of cases.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <set>

#include "audio_platform/macos/process_tap.h"
#include "commands/wire_tables.h"
#include "realtime/core/events.h"
#include "realtime/core/forward_timing.h"
#include "realtime/listen/listen_forwarder.h"
#include "realtime/core/pipeline.h"
#include "realtime/core/processing_gate.h"
#include "realtime/core/records.h"
#include "support/console.h"

// Allocation counting on the current thread (tests/support/alloc_hook.cpp).
void alloc_counting(bool on);
std::size_t alloc_count();

namespace parlanto::realtime {
namespace {

using infra::asr::AsrWordTiming;
using nlohmann::json;

// ---------------------------------------------------------------------------
// event payloads: each family's writer, byte for byte as the windows have
// always received it (the expected texts were taken from the payloads the
// emitting code built by hand, passed through App::emit).

TEST(EventPayloads, BytesOfEachWriter) {
    const text::Caption c{.id = "cap-7", .original = "你好 \"world\"", .revision = 3};
    const text::Caption b{.id = "cap-8", .original = "b", .revision = 1};
    // The actual name and payload are owned strings because the event they come from is a
    // temporary that dies once its row is built. The expected texts can be views, since they point
    // at string literals.
    struct Case {
        std::string name;
        std::string payload;
        std::string_view expected_name;
        std::string_view expected;
    };
    // Events of different types become one `Case` type here, so a single table can hold them all.
    // Both the name lookup and the dump run while the event is still alive.
    auto row = [](const auto& event, std::string_view name, std::string_view bytes) {
        return Case{std::string(event_name(event)), to_payload(event).dump(), name, bytes};
    };
    // The comparison is on dumped text, so key order counts. Most rows expect alphabetical keys,
    // but the SpeakStreamErrorEvent and SpeakInterruptedEvent rows expect direction, stage,
    // message. Absent values differ by event: a Segment without an id writes null for `id` and
    // `revision`, whereas drafts without languages omit both language keys. For stopped events an
    // empty caption list gives [] and nullopt gives no `unfinished` key. The level 0.1f prints as
    // 0.10000000149011612 because the float is widened to double, while 0.25f is exact.
    const std::vector<Case> cases = {
        row(CaptionEvent{.kind = CaptionEventKind::Segment,
                         .id = c.id,
                         .revision = c.revision,
                         .original = "hello",
                         .translated = "你好",
                         .source_lang = "en",
                         .target_lang = "zh"},
            "realtime-segment",
            R"({"id":"cap-7","original":"hello","revision":3,"sourceLang":"en","targetLang":"zh","translated":"你好"})"),
        row(CaptionEvent{.kind = CaptionEventKind::Segment,
                         .original = "hello",
                         .translated = "你好",
                         .source_lang = "en",
                         .target_lang = "zh"},
            "realtime-segment",
            R"({"id":null,"original":"hello","revision":null,"sourceLang":"en","targetLang":"zh","translated":"你好"})"),
        row(CaptionEvent{.kind = CaptionEventKind::Pending, .id = c.id, .revision = c.revision, .original = c.original},
            "realtime-segment-pending", R"({"id":"cap-7","original":"你好 \"world\"","revision":3})"),
        row(CaptionEvent{.kind = CaptionEventKind::Failed,
                         .id = c.id,
                         .revision = c.revision,
                         .original = "text",
                         .stage = "llm",
                         .message = "boom"},
            "realtime-segment-failed",
            R"({"id":"cap-7","message":"boom","original":"text","revision":3,"stage":"llm"})"),
        row(CaptionEvent{.kind = CaptionEventKind::DraftTranslation,
                         .id = c.id,
                         .revision = c.revision,
                         .original = c.original,
                         .translated = "t",
                         .source_lang = "en",
                         .target_lang = "zh",
                         .late = true},
            "realtime-draft-translation",
            R"({"id":"cap-7","late":true,"original":"你好 \"world\"","revision":3,"sourceLang":"en","targetLang":"zh","translated":"t"})"),
        row(CaptionDraftsEvent{.segments = {c, b}, .languages = std::pair{std::string("en"), std::string("zh")}},
            "realtime-caption-drafts",
            R"({"segments":[{"id":"cap-7","original":"你好 \"world\"","revision":3},{"id":"cap-8","original":"b","revision":1}],"sourceLang":"en","targetLang":"zh"})"),
        row(CaptionDraftsEvent{}, "realtime-caption-drafts", R"({"segments":[]})"),
        row(DetectedLanguageEvent{"ja"}, "realtime-detected-language-candidate", R"({"language":"ja"})"),
        row(SourceMatchesTargetEvent{"zh", "zh"}, "subtitle-source-matches-target",
            R"({"detectedLang":"zh","targetLang":"zh"})"),
        row(PipelineStoppedEvent{"listen", std::vector<text::Caption>{c}}, "realtime-stopped",
            R"({"direction":"listen","unfinished":[{"id":"cap-7","original":"你好 \"world\"","revision":3}]})"),
        row(PipelineStoppedEvent{"listen", std::vector<text::Caption>{}}, "realtime-stopped",
            R"({"direction":"listen","unfinished":[]})"),
        row(PipelineStoppedEvent{"speak", std::nullopt}, "realtime-stopped", R"({"direction":"speak"})"),
        row(PipelineResumedEvent{"listen"}, "realtime-resumed", R"({"direction":"listen"})"),
        row(RealtimeErrorEvent{"listen", "asr", "m"}, "realtime-error",
            R"({"direction":"listen","message":"m","stage":"asr"})"),
        // A message made from the catalogue carries its code and details, a
        // capture failure its kind, and a system reason its errno's name.
        row(RealtimeErrorEvent{"listen", "capture", audio_platform::macos::kTargetExitedText}, "realtime-error",
            R"({"direction":"listen","message":"AUDIO_CAPTURE_ERROR: target_exited: 所选软件已退出，请重新选择并启动听译",)"
            R"("personText":{"code":"MEETING_APP_EXITED","details":[],"kind":"target_exited"},"stage":"capture"})"),
        row(RealtimeErrorEvent{"listen", "transcript",
                               commands::person_error("TRANSCRIPT_CREATE_FAILED", "/n/Notes: Q3/s.md",
                                                      system_reason(ENOSPC))},
            "realtime-error",
            R"({"direction":"listen","message":"创建字幕文件失败 /n/Notes: Q3/s.md: No space left on device",)"
            R"("personText":{"code":"TRANSCRIPT_CREATE_FAILED","details":["/n/Notes: Q3/s.md","No space left on device"],)"
            R"("reasons":["","ENOSPC"]},"stage":"transcript"})"),
        // A message that reports a service's reply carries its status and code the same way.
        row(RealtimeErrorEvent{"listen", "llm",
                               [] {
                                   // The reply has to be set on a named Error, so a lambda called
                                   // on the spot builds one inside the initializer. The status and
                                   // code come back as `httpStatus` and `serverCode`, while
                                   // `message` keeps the text unchanged.
                                   Error e("PROVIDER_RATE_LIMIT: slow down");
                                   e.set_service_reply(429, "PROVIDER_RATE_LIMIT");
                                   return e;
                               }()},
            "realtime-error",
            R"({"direction":"listen","message":"PROVIDER_RATE_LIMIT: slow down",)"
            R"("personText":{"httpStatus":429,"serverCode":"PROVIDER_RATE_LIMIT"},"stage":"llm"})"),
        row(SpeakStreamErrorEvent{.stage = "tts", .message = "m"}, "realtime-error",
            R"({"direction":"speak","stage":"tts","message":"m"})"),
        row(
            SpeakStreamErrorEvent{
                .stage = "llm", .service = "s", .code = "C", .server_code = "S", .message = "m", .retryable = false},
            "realtime-error",
            R"({"direction":"speak","stage":"llm","service":"s","code":"C","serverCode":"S","message":"m","retryable":false})"),
        row(SpeakInterruptedEvent{"asr", "m"}, "realtime-speak-interrupted",
            R"({"direction":"speak","stage":"asr","message":"m"})"),
        row(TranscriptSaveErrorEvent{}, "transcript-save-error", "null"),
        row(AutoSaveChangedEvent{true}, "auto-save-changed", R"({"enabled":true})"),
        row(AutoSaveChangedEvent{false}, "auto-save-changed", R"({"enabled":false})"),
        row(VoiceLevelEvent{0.25f}, "speak-voice-level", R"({"level":0.25})"),
        row(VoiceLevelEvent{0.1f}, "speak-voice-level", R"({"level":0.10000000149011612})"),
        row(SpeakTextEvent{SpeakTextKind::Interim, "o", "zh", "en"}, "speak-transcript-interim",
            R"({"original":"o","sourceLang":"zh","targetLang":"en"})"),
        row(SpeakTextEvent{SpeakTextKind::Review, "o", "zh", "en"}, "speak-transcript-review",
            R"({"original":"o","sourceLang":"zh","targetLang":"en"})"),
        row(SpeakSegmentEvent{"o", "t", "live", "zh", "en"}, "speak-transcript-segment",
            R"({"mode":"live","original":"o","sourceLang":"zh","targetLang":"en","translated":"t"})"),
    };
    // Each writer writes exactly the keys of its event's row, of the row's
    // types, and every row the realtime side writes has a case here.
    std::set<std::string> covered;
    // The name and bytes are checked against the literals, then the payload is parsed again and
    // held against the event's row in the wire table. An event that changes shape therefore needs
    // its case and its row changed together. Several cases share a name, for example
    // `realtime-error`, which is why the names go into a set.
    for (const auto& k : cases) {
        EXPECT_EQ(k.name, k.expected_name);
        EXPECT_EQ(k.payload, k.expected) << k.name;
        EXPECT_EQ(commands::payload_mismatch(k.name, EventPayload::parse(k.payload)), std::nullopt);
        covered.insert(k.name);
    }
    // This is the check in the other direction: a row added to the table with the writer
    // `realtime` fails here until a case for it exists above. Rows with another writer are
    // skipped, as this test has no payloads for them.
    for (const auto& row : commands::event_table()) {
        if (row.writer != "realtime") continue;
        EXPECT_TRUE(covered.contains(std::string(row.name))) << row.name;
    }
}

TEST(EventPayloads, TheRowCheckNamesWhatDiffers) {
    // An empty second text means that no mismatch is expected. The payload with `languages` in
    // place of `language` has both a missing key and a surplus one, and the expected text shows
    // that the missing key is the one reported.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"language":"ja"})", ""},
        {R"({"languages":"ja"})", "realtime-detected-language-candidate: key `language` is missing"},
        {R"({"language":"ja","extra":1})", "realtime-detected-language-candidate: key `extra` is not in its row"},
        {R"({"language":7})", "realtime-detected-language-candidate: key `language`: 7 is not string"},
        {"null", "realtime-detected-language-candidate: null is not an object"},
    };
    for (const auto& [payload, why] : cases)
        EXPECT_EQ(commands::payload_mismatch("realtime-detected-language-candidate", EventPayload::parse(payload))
                      .value_or(""),
                  why)
            << payload;
    // Optional keys, lists of records, literal texts, unions of records.
    EXPECT_EQ(commands::payload_mismatch("realtime-caption-drafts",
                                         EventPayload::parse(R"({"segments":[{"id":"a","original":"o"}]})")),
              "realtime-caption-drafts: key `segments`: item 0: key `revision` is missing");
    // When a value fits no alternative of a union, the message gives the reason for each
    // alternative, joined with "or", instead of stopping at the first.
    EXPECT_EQ(commands::payload_mismatch("realtime-stopped", EventPayload::parse(R"({"direction":"both"})")),
              R"(realtime-stopped: key `direction`: "both" is not "listen", or "both" is not "speak")");
    // This speak error has `retryable` but no `service`, `code` or `serverCode`, and still
    // matches, so those keys may be left out one by one and not only as a group.
    EXPECT_EQ(commands::payload_mismatch(
                  "realtime-error",
                  EventPayload::parse(R"({"direction":"speak","stage":"tts","message":"m","retryable":true})")),
              std::nullopt);
    // An event name with no row must count as a mismatch. If it returned nullopt, a misspelt name
    // would pass the check in BytesOfEachWriter.
    EXPECT_NE(commands::payload_mismatch("no-such-event", nullptr), std::nullopt);
    // Every row and record of the table reads.
    for (const auto& row : commands::event_table()) {
        // Null is only a probe value, and whether it fits the type is beside the point. The test
        // looks for the two complaints about the type text itself, that it cannot be read or that
        // something follows it. `value_or` lets a type that accepts null pass.
        const auto why = commands::type_mismatch(row.payload, nullptr).value_or("");
        EXPECT_EQ(why.find("cannot be read"), std::string::npos) << row.name << ": " << why;
        EXPECT_EQ(why.find("has more after"), std::string::npos) << row.name << ": " << why;
    }
    // Each record is looked up by its name as if that name were a type text, so a record whose
    // definition cannot be read is found here even if no event row refers to it.
    for (const auto& record : commands::wire_records()) {
        const auto why = commands::type_mismatch(record.name, nullptr).value_or("");
        EXPECT_EQ(why.find("cannot be read"), std::string::npos) << record.name << ": " << why;
    }
}

TEST(EventPayloads, EmitSendsNameAndPayloadThroughTheSink) {
    // The sink receives the name as a view, so it is copied into an owned string before being kept
    // beyond the call.
    std::vector<std::pair<std::string, std::string>> seen;
    EventSink sink = [&](std::string_view name, const EventPayload& payload) {
        seen.emplace_back(std::string(name), payload.dump());
    };
    emit(sink, PipelineResumedEvent{"listen"});
    emit(EventSink{}, PipelineResumedEvent{"listen"});  // no sink: nothing, no crash
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "realtime-resumed");
    EXPECT_EQ(seen[0].second, R"({"direction":"listen"})");
}

// ---------------------------------------------------------------------------
// records

TEST(Records, ListenConfigForms) {
    // Only the two languages are given, so the checks below pin the defaults: ProcessTap as
    // backend, processing on at start, and `target_lang` standing in for the header language. The
    // unknown key `extra` is ignored, not refused.
    auto min = parse_listen_config(json{{"source_lang", "auto"}, {"target_lang", "en"}, {"extra", 1}});
    ASSERT_TRUE(min) << min.error();
    EXPECT_FALSE(min->capture_device);
    EXPECT_EQ(min->backend, audio::ListenAudioBackend::ProcessTap);
    EXPECT_TRUE(min->processing_on_start());
    EXPECT_EQ(min->header_lang(), "en");
    EXPECT_FALSE(min->context_pack_prompt);
    EXPECT_TRUE(min->asr_keyterms.empty());

    // The array form is positional. Six elements are enough, because the last two may be left off,
    // and a null in the fifth place means the same as an absent `start_processing`: on.
    auto arr = parse_listen_config(json::parse(R"(["ja","en",null,"processTap",null,null])"));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->source_lang, "ja");
    EXPECT_TRUE(arr->processing_on_start());
    // With all eight places filled, each default seen above is overridden. The sixth element,
    // "zh", becomes the header language in place of the target "en", and false in the fifth place
    // turns off processing at start.
    auto full = parse_listen_config(
        json::parse(R"(["ja","en","bundle:us.zoom.xos","applicationLoopback",false,"zh","x",["Parlanto"]])"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->capture_device, "bundle:us.zoom.xos");
    EXPECT_EQ(full->backend, audio::ListenAudioBackend::ApplicationLoopback);
    EXPECT_FALSE(full->processing_on_start());
    EXPECT_EQ(full->header_lang(), "zh");
    EXPECT_EQ(full->asr_keyterms, std::vector<std::string>{"Parlanto"});

    struct Case {
        const char* input;
        const char* error;
    };
    // The error texts are compared whole, so rewording one breaks its case. An array of four is
    // refused although six was accepted above, and nine is one too many. Both messages name the
    // full count of 8, not the shortest accepted length.
    const Case refused[] = {
        {R"(["ja","en",null,"processTap",null,null,null,[],1])",
         "invalid length 9, expected struct ListenConfig with 8 elements"},
        {R"(["ja","en",null,"processTap"])", "invalid length 4, expected struct ListenConfig with 8 elements"},
        {R"({"source_lang":"ja"})", "missing field `target_lang`"},
        {R"({"source_lang":"ja","target_lang":"en","backend":"wasapi"})",
         "unknown variant `wasapi`, expected `processTap` or `applicationLoopback`"},
        {R"({"source_lang":"ja","target_lang":"en","start_processing":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"("ja")", "invalid type: string \"ja\", expected struct ListenConfig"},
    };
    for (const auto& c : refused) {
        auto r = parse_listen_config(json::parse(c.input));
        // The assertion has to come before `error()` is read, because a result that holds a value
        // has no error to read. The input is printed to show which case failed.
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error(), c.error) << c.input;
    }
}

TEST(Records, SpeakConfigAndOutputs) {
    // Every later change is made to a copy, so this stays a complete, valid object. Erasing
    // `monitor_speaker` from that copy shows that the field is required and has no default of
    // false.
    const json base = {{"source_lang", "zh"},   {"target_lang", "en"},           {"voice_gender", "female"},
                       {"voice_speed", "fast"}, {"virtual_device", "BlackHole"}, {"monitor_speaker", true}};
    auto ok = parse_speak_config(base);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->virtual_device, "BlackHole");
    EXPECT_TRUE(ok->monitor_speaker);
    json missing = base;
    missing.erase("monitor_speaker");
    EXPECT_EQ(parse_speak_config(missing).error(), "missing field `monitor_speaker`");
    // `monitor_speaker` is the seventh element, so seven values parse and six do not. The message
    // speaks of 9 elements because the two after it are optional at the end of the array.
    auto arr = parse_speak_config(json::parse(R"(["zh","en",null,"male","normal",null,false])"));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(parse_speak_config(json::parse(R"(["zh","en",null,"male","normal",null])")).error(),
              "invalid length 6, expected struct SpeakConfig with 9 elements");

    EXPECT_EQ((PipelineStatus{true, false}.to_json().dump()), R"({"listen_active":true,"speak_active":false})");
    // The id goes in first but the name is written first, so this line catches both a swap of the
    // two fields and a change of key order.
    EXPECT_EQ(CaptureDeviceInfo::from({"input:Mic", "Mic"}).to_json().dump(), R"({"name":"Mic","id":"input:Mic"})");
}

// ---------------------------------------------------------------------------
// the processing gate

AsrWordTiming word(const char* w, std::optional<double> start, std::optional<double> end, double conf,
                   std::optional<std::string> punct = std::nullopt) {
    // The punctuated form is the second field of the struct but the last parameter of this helper,
    // so that most cases can leave it out. Reordering the struct's fields would need a matching
    // change here.
    return {w, std::move(punct), start, end, conf};
}

// The text and both confidences are values that no clipped result in these tests should end up
// with. If clipping copied them instead of working them out from the kept words, ClippingAndEpochs
// would see "original", 0.1 or 0.2 and fail.
AsrResult timed(std::optional<double> start, std::optional<double> duration, std::vector<AsrWordTiming> words = {}) {
    AsrResult r;
    r.text = "original";
    r.audio_start_secs = start;
    r.audio_duration_secs = duration;
    r.words = std::move(words);
    r.confidence = 0.1;
    r.word_confidence = 0.2;
    return r;
}

// The cases follow the order of the variant's alternatives, so a reordering there has to be
// repeated here. Index 2 is split in two: "dropped" for a result that lies wholly before the
// cut-off, and "emptied" for one that straddles it but has no usable words left.
const char* kind(const AsrGateOutcome& o) {
    switch (o.index()) {
        case 0: return "keep";
        case 1: return "clipped";
        case 2: return std::get<AsrGateDropped>(o).emptied_by_clipping ? "emptied" : "dropped";
        default: return "inactive";
    }
}

TEST(ProcessingGate, FilterTable) {
    // Cut-off at sample 16000 (1.0 s).
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        AsrResult result;
        const char* outcome;
    };
    // Missing, negative or infinite timing keeps the result, as it cannot be placed against the
    // cut-off. Otherwise an end at or before 1.0 s drops it, and this wins over the start: 1.0
    // with length 0 is dropped, 1.0 with length 0.5 is kept. Negative zero counts as zero, so 0.5
    // + 0 ends early and is dropped. In a straddling result a word survives only if it has an end
    // later than the cut-off; one ending exactly at 1.0 does not.
    std::vector<Case> cases = {
        {"no timing", timed(std::nullopt, std::nullopt), "keep"},
        {"no duration", timed(0.2, std::nullopt), "keep"},
        {"negative start", timed(-0.5, 0.2), "keep"},
        {"infinite start", timed(inf, 0.2), "keep"},
        {"negative duration", timed(0.2, -0.1), "keep"},
        {"negative zero duration", timed(0.5, -0.0), "dropped"},
        {"ends at the cut-off", timed(0.5, 0.5), "dropped"},
        {"zero length at the cut-off", timed(1.0, 0.0), "dropped"},
        {"starts at the cut-off", timed(1.0, 0.5), "keep"},
        {"straddles without words", timed(0.5, 1.0), "emptied"},
        {"straddles, all words end before", timed(0.5, 1.0, {word("a", 0.5, 0.8, 1), word("b", 0.8, 1.0, 1)}),
         "emptied"},
        {"straddles, kept words blank", timed(0.5, 1.0, {word("a", 0.5, 0.8, 1), word("  ", 1.0, 1.4, 1, " ")}),
         "emptied"},
        {"straddles, late word without end", timed(0.5, 1.0, {word("a", 0.5, 0.8, 1), word("b", 1.1, std::nullopt, 1)}),
         "emptied"},
    };
    // One gate serves all the cases, since filtering leaves its epoch at 1, the number passed with
    // every result. The cut-off is passed in as well and does not come from the gate's own count.
    ListenProcessingGate gate(true);
    for (auto& c : cases) EXPECT_STREQ(kind(gate.filter_asr_result(c.result, 1, 16000)), c.outcome) << c.name;
}

TEST(ProcessingGate, ClippingAndEpochs) {
    ListenProcessingGate gate(true);
    // The result spans 0.5 to 1.7 s and the cut-off is 1.0 s. "early" ends at 0.9 and "nostamp"
    // has no end, so both go. "late" ends at 1.3 and "last" at 1.7, so both stay, the latter even
    // without a start time. The text takes the punctuated form where there is one, which gives
    // "Late, last", and the confidence is the mean of 0.6 and 0.4.
    auto r = timed(0.5, 1.2,
                   {word("early", 0.5, 0.9, 0.9), word("nostamp", std::nullopt, std::nullopt, 0.1),
                    word("late", 1.0, 1.3, 0.6, "Late,"), word("last", std::nullopt, 1.7, 0.4)});
    auto out = gate.filter_asr_result(r, 1, 16000);
    ASSERT_EQ(out.index(), 1u) << kind(out);
    const auto& clipped = std::get<AsrGateClipped>(out);
    EXPECT_EQ(clipped.result.text, "Late, last");
    EXPECT_EQ(clipped.result.words.size(), 2u);
    EXPECT_DOUBLE_EQ(*clipped.result.audio_start_secs, 1.0);
    EXPECT_DOUBLE_EQ(*clipped.result.audio_duration_secs, 0.7);
    EXPECT_DOUBLE_EQ(clipped.result.confidence, 0.5);
    EXPECT_DOUBLE_EQ(clipped.result.word_confidence, 0.5);
    // The sample range still describes the whole result before clipping: 0.5 s × 16000 = 8000 and
    // 1.7 s × 16000 = 27200. Only the times inside the result move up to the cut-off.
    EXPECT_EQ(clipped.start_sample, 8000u);
    EXPECT_EQ(clipped.end_sample, 27200u);

    // Invalidation closes the epoch at the forwarded count; a second one changes nothing.
    gate.add_forwarded(4800);
    // This is created in epoch 1, before the invalidation, so it stands for work already under way
    // when processing stops. It must report closed as soon as the gate has been invalidated.
    EmitGate emit(gate);
    EXPECT_TRUE(emit.is_open());
    EXPECT_EQ(gate.invalidate(), 2u);
    EXPECT_EQ(gate.invalidate(), std::nullopt);
    EXPECT_EQ(gate.epoch(), 2u);
    EXPECT_EQ(gate.cutoff_sample(), 4800u);
    EXPECT_FALSE(emit.is_open());
    // Missing timing does not get a result past a closed gate, although the same result was kept
    // while the gate was open. The epoch and active state decide first, the timing afterwards.
    EXPECT_STREQ(kind(gate.filter_asr_result(timed(std::nullopt, std::nullopt), 1, 0)), "inactive");
    // Resuming takes a number of its own, 3, instead of reusing 2. A result tagged with the paused
    // epoch therefore stays inactive after the resume, and only one tagged 3 gets through.
    EXPECT_EQ(gate.resume(), 3u);
    EXPECT_STREQ(kind(gate.filter_asr_result(timed(std::nullopt, std::nullopt), 2, 0)), "inactive");
    EXPECT_STREQ(kind(gate.filter_asr_result(timed(std::nullopt, std::nullopt), 3, 4800)), "keep");
    // A gate that starts idle has no open epoch to close, so invalidating it returns nothing and
    // leaves the epoch at 1.
    ListenProcessingGate idle(false);
    EXPECT_EQ(idle.invalidate(), std::nullopt);
    EXPECT_EQ(idle.epoch(), 1u);
}

// ---------------------------------------------------------------------------
// forward statistics

audio::CapturedFrame frame(std::uint64_t seq, std::uint64_t offset, std::size_t values, audio::Instant arrival,
                           std::optional<std::uint64_t> stamp = std::nullopt) {
    audio::CapturedFrame f;
    f.stamp = stamp;
    // Silence will do, because the figures expected from these frames come from their count,
    // sequence, offset and times. `values` counts single floats, not frames of several channels.
    f.samples = audio::Samples::from_vector(std::vector<float>(values, 0.0f));
    f.arrival = arrival;
    f.sequence = seq;
    f.sample_offset = offset;
    return f;
}

TEST(ForwardTiming, SequenceTable) {
    console::Capture lines;
    console::set_echo(false);
    using std::chrono::milliseconds;
    const auto t0 = audio::Instant::clock::now();
    CaptureForwardTiming t("Listen-7");
    struct Step {
        std::uint64_t seq, offset;
        std::size_t values;
        milliseconds at;
        std::optional<std::uint64_t> stamp;
    };
    // Only the first six steps belong to the timing's own stream. Going from 2 to 5 misses 3 and
    // 4, and from 5 to 9 misses 6, 7 and 8. The repeated 5 ends at 2880 + 960 = 3840, so an offset
    // of 4800 leaves 960 values missing. That frame ends at 5760, so the next one, at 5000, is an
    // overlap, counted once as an event and not by its 760 values.
    const Step steps[] = {
        {1, 0, 960, milliseconds(0), {}},        {2, 960, 960, milliseconds(500), {}},  // a 500 ms gap is not a stall
        {5, 1920, 960, milliseconds(1001), {}},   // 501 ms: one stall; two sequence numbers missing
        {5, 2880, 960, milliseconds(1002), {}},   // repeat: out of order
        {9, 4800, 960, milliseconds(1003), {}},   // 5 → 9: three missing; 960 values missing
        {10, 5000, 960, milliseconds(1004), {}},  // starts before the expected offset
        {0, 0, 100, milliseconds(1005), {}},      // no stamp, sequence 0: totals only
        {1, 0, 10, milliseconds(1006), 42},       // a stamped input of its own
    };
    // Every frame is given the arrival time t0 while the recording time moves on, so a frame's
    // queue age equals its `at`. The times are passed in, not read from the clock, which makes the
    // 500 and 501 ms gaps exact.
    for (const auto& s : steps) t.record_at(frame(s.seq, s.offset, s.values, t0, s.stamp), t0 + s.at);
    console::set_echo(true);
    EXPECT_EQ(lines.with_prefix("[capture-stall]").size(), 1u);
    EXPECT_EQ(t.frames(), 8u);
    // The totals cover every step: six frames of 960, then the 100 values without a sequence and
    // the 10 of the stamped input.
    EXPECT_EQ(t.samples(), 6 * 960u + 110u);
    EXPECT_EQ(t.own().frames, 6u);
    EXPECT_EQ(t.own().sequence_gaps, 2u + 3u);
    EXPECT_EQ(t.own().sequence_out_of_order, 1u);
    EXPECT_EQ(t.own().sample_gaps, 960u);
    EXPECT_EQ(t.own().sample_overlaps, 1u);
    // The oldest frame of the own stream is the sixth step, at 1004 ms. The steps at 1005 and 1006
    // ms are later but belong elsewhere, so they must not raise this maximum.
    EXPECT_EQ(t.own().max_queue_age_ms, 1004u);
    auto report = t.report_json();
    EXPECT_EQ(report["stage"], "forward");
    EXPECT_EQ(report["frames"], 8u);
    EXPECT_EQ(report["receive_gaps_over_500ms"], 1u);
    EXPECT_EQ(report["max_receive_gap_ms"], 501u);
    ASSERT_EQ(report["inputs"].size(), 1u);
    EXPECT_EQ(report["inputs"][0]["input_id"], 42u);
    EXPECT_EQ(report["inputs"][0]["frames"], 1u);
    // The prefix "[capture-stall]" has 15 characters and a space follows it, so the JSON starts at
    // index 16. `input_id` is null because the stall happened in the stream without a stamp.
    const auto stall = json::parse(lines.with_prefix("[capture-stall]")[0].substr(16));
    EXPECT_EQ(stall["receive_gap_ms"], 501u);
    EXPECT_TRUE(stall["input_id"].is_null());
}

// ---------------------------------------------------------------------------
// the forwarder's signal work

TEST(Downmix, Edges) {
    using K = DownmixDecision::Kind;
    // Each vector holds four interleaved stereo frames whose sign alternates, so the channels
    // carry a real signal and not a constant level. Left is the same throughout; only its relation
    // to the right channel changes.
    std::vector<float> loud_left, equal, opposite, quiet_right, zeros(8, 0.0f);
    for (int i = 0; i < 4; ++i) {
        float v = (i % 2 ? -0.5f : 0.5f);
        loud_left.insert(loud_left.end(), {v, 0.0f});
        equal.insert(equal.end(), {v, v});
        opposite.insert(opposite.end(), {v, -v});
        quiet_right.insert(quiet_right.end(), {v, 0.05f * v});
    }
    struct Case {
        const char* name;
        std::vector<float> in;
        std::uint16_t ch;
        DownmixDecision decision;
        std::size_t n;
    };
    // The number in a decision is a channel index for SelectChannel and a count of channels for
    // AverageActive. Opposite phases must not be averaged, because 0.5 and -0.5 would cancel to
    // silence. Five values in two channels make two whole frames, and the lone 0.9 is left out. A
    // block shorter than one frame gives no samples at all.
    std::vector<Case> cases = {
        {"one silent channel", loud_left, 2, {K::SelectChannel, 0}, 4},
        {"equal channels", equal, 2, {K::AverageActive, 2}, 4},
        {"opposite phase", opposite, 2, {K::SelectChannel, 0}, 4},
        {"second channel at 5 %", quiet_right, 2, {K::SelectChannel, 0}, 4},
        {"all zero", zeros, 2, {K::Silence, 0}, 4},
        {"five values, two channels", {0.1f, 0.1f, 0.2f, 0.2f, 0.9f}, 2, {K::AverageActive, 2}, 2},
        {"shorter than a frame", {0.3f}, 2, {K::Silence, 0}, 0},
        {"mono", {0.1f, -0.2f}, 1, {K::Mono, 0}, 2},
    };
    for (const auto& c : cases) {
        auto out = downmix_for_asr(c.in, c.ch);
        EXPECT_EQ(out.decision, c.decision) << c.name << " " << out.decision.text();
        EXPECT_EQ(out.samples.size(), c.n) << c.name;
    }
    auto eq = downmix_for_asr(equal, 2);
    EXPECT_FLOAT_EQ(eq.gain, 1.0f);
    EXPECT_FLOAT_EQ(*eq.correlation, 1.0f);
    EXPECT_FLOAT_EQ(eq.samples[0], 0.5f);
    // A block of zeros has no correlation to report, so the value is absent. Callers have to test
    // for it before dereferencing, unlike the cases here whose channels carry signal.
    EXPECT_FALSE(downmix_for_asr(zeros, 2).correlation);
    EXPECT_FLOAT_EQ(*downmix_for_asr(opposite, 2).correlation, -1.0f);
    // The chosen channel comes through at full level. Averaging it with the silent one would have
    // halved it to 0.25.
    EXPECT_EQ(downmix_for_asr(loud_left, 2).samples, (std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f}));
    EXPECT_EQ((DownmixDecision{K::AverageActive, 2}.text()), "AverageActive(2)");
}

TEST(Resample, BoxWindowsAndCarry) {
    std::vector<float> block(100);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = float(i);
    ResampleCarry carry;
    auto a = resample_to_mono_rate(block, 48000, 16000, carry);
    EXPECT_EQ(a.size(), 33u);
    EXPECT_EQ(carry.leftover(), 1u);
    EXPECT_FLOAT_EQ(a[0], 1.0f);  // mean of 0, 1, 2
    // At 48 to 16 kHz each output uses three inputs. The first call leaves one value over, so this
    // one works on 101 and gives 33 with two left, and the third works on 102 and gives 34 with
    // none left. The same carry must go through all three calls; without it, each would give 33.
    auto b = resample_to_mono_rate(block, 48000, 16000, carry);
    auto c = resample_to_mono_rate(block, 48000, 16000, carry);
    EXPECT_EQ(b.size() + c.size(), 67u);  // the carried values complete one more output
    EXPECT_EQ(carry.leftover(), 0u);

    // 44.1 kHz: each output is the mean of 2 or 3 inputs.
    ResampleCarry k44;
    // The ratio is 44100 / 16000 = 2.75625, so the first windows end at 2.75625 and 5.5125. Cut
    // down to whole inputs, that gives 0 and 1 for the first output and 2 to 4 for the second.
    std::vector<float> ramp(441);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
    auto o44 = resample_to_mono_rate(ramp, 44100, 16000, k44);
    EXPECT_EQ(o44.size(), 159u);    // the window end, summed 160 times, lands just past 441
    EXPECT_FLOAT_EQ(o44[0], 0.5f);  // inputs 0 and 1
    EXPECT_FLOAT_EQ(o44[1], 3.0f);  // inputs 2, 3 and 4

    ResampleCarry same;
    // Equal rates return the block unchanged and leave nothing in the carry.
    EXPECT_EQ(resample_to_mono_rate(block, 16000, 16000, same), block);
    EXPECT_EQ(same.leftover(), 0u);
}

TEST(Resample, SlowerSourcesKeepTheirSpeed) {
    // 8 kHz → 16 kHz: twice the samples, a ramp stays a ramp across block seams.
    ResampleCarry carry;
    std::vector<float> out;
    for (int blk = 0; blk < 10; ++blk) {
        std::vector<float> in(80);
        for (int i = 0; i < 80; ++i) in[i] = float(blk * 80 + i);
        // The carry joins the blocks: output 159 should be 79.5, halfway between the last value of
        // the first block and the first value of the second. Resampling each block by itself would
        // bend the ramp at every seam. The count may be off by two, because the last input has no
        // successor to interpolate towards.
        auto o = resample_to_mono_rate(in, 8000, 16000, carry);
        out.insert(out.end(), o.begin(), o.end());
    }
    EXPECT_NEAR(double(out.size()), 1600.0, 2.0);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], float(i) * 0.5f, 1e-3) << i;
}

TEST(Forwarder, VoiceGateHangoverAndInactiveGate) {
    console::set_echo(false);
    ForwardSettings s;
    s.gate.hangover_frames = 3;
    ListenForwarder fw(s, 16000, 1, 16000, PipelineRole::Listen, "Listen-1");
    // The queue holds more than the six frames sent below, so none is lost to a full queue and
    // `dropped_frames` stays 0.
    auto [tx, rx] = runtime::make_channel<AsrAudioFrame>(64);
    ListenProcessingGate gate(true);
    std::atomic<bool> vad{true};
    auto mono = [](float v, std::uint64_t seq) {
        audio::CapturedFrame f;
        f.samples = audio::Samples::from_vector(std::vector<float>(160, v));
        f.sequence = seq;
        f.arrival = audio::Instant::clock::now();
        return f;
    };
    std::vector<ForwardStep> steps;
    std::uint64_t seq = 1;
    // The fourth quiet frame is skipped because the third used up the hangover. The loud one opens
    // speech again, and the quiet one after it is sent as the first of a new hangover, which is
    // why `vad` is still true at the end.
    for (float v : {0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f}) steps.push_back(fw.process(mono(v, seq++), gate, vad, tx));
    using S = ForwardStep;
    // Starts in speech: three quiet frames are sent, the third ends speech.
    EXPECT_EQ(steps, (std::vector<S>{S::Sent, S::Sent, S::Sent, S::VadSkipped, S::Sent, S::Sent}));
    EXPECT_TRUE(vad.load());
    // Five of the six frames were sent, and the skipped one adds nothing. This matters because
    // `invalidate` takes the forwarded count as its cut-off, so it has to match the audio the
    // recogniser was really given.
    EXPECT_EQ(gate.forwarded_samples(), 5 * 160u);
    gate.invalidate();
    // Even a loud frame is turned away once the gate is closed. It enters none of the three
    // counters, so their sum stays at the one frame skipped earlier.
    EXPECT_EQ(fw.process(mono(0.5f, seq++), gate, vad, tx), S::Inactive);
    EXPECT_EQ(fw.empty() + fw.vad_skipped() + fw.dropped(), 1u);
    auto rec = fw.asr_send_json();
    EXPECT_EQ(
        rec.dump(),
        R"({"dropped_frames":0,"empty_frames":0,"sent_frames":5,"session_id":"Listen-1","stage":"asr_send","vad_skipped_frames":1})");
    auto first = rx.try_receive();
    ASSERT_TRUE(first && first->source);
    EXPECT_EQ(first->source->sequence, 1u);
    EXPECT_EQ(first->source->session_id, "Listen-1");
    console::set_echo(true);
}

// ---------------------------------------------------------------------------
// panics

TEST(Panics, MessageOfEachPayload) {
    EXPECT_EQ(panic_message(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
    EXPECT_EQ(panic_message(std::make_exception_ptr(std::string("owned"))), "owned");
    // A payload that is neither an exception with a message nor a string still needs a text, so
    // the int gives the fixed one.
    EXPECT_EQ(panic_message(std::make_exception_ptr(42)), "unknown panic");
    EXPECT_FALSE(is_task_abort(std::make_exception_ptr(std::runtime_error("x"))));
}

// ---------------------------------------------------------------------------
// the process-tap callback

TEST(ProcessTapCallback, AllocatesNothing) {
    auto [tx, rx] = audio::frame_queue(64);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The context takes over the sending end, while `rx` stays with the test so that frames can be
    // taken out. `stop` is shared and stays false for the whole run.
    audio_platform::macos::CallbackContext ctx(std::move(tx), stop, audio::CaptureObservation("Listen"), 72, 8192);
    std::vector<float> block(960, 0.25f);
    std::size_t allocations = 0;
    for (int i = 0; i < 200; ++i) {
        // Counting is on only around the callback, so allocations made by the loop or by
        // `try_recv` are not charged to it. The count is read after counting is off, once for each
        // call.
        alloc_counting(true);
        audio_platform::macos::receive_pcm(block.data(), block.size(), 48000, 2, &ctx);
        alloc_counting(false);
        allocations += alloc_count();
        if (i % 2) (void)rx.try_recv();  // frames leave the queue and return their blocks
    }
    EXPECT_EQ(allocations, 0u);
    // Every callback is counted, 200 in all. Only every second pass takes a frame out, so the
    // backlog grows by one every two calls and reaches the queue's 64 well before the end, which
    // puts the later calls under the same no-allocation check with a full queue.
    EXPECT_EQ(ctx.frames.load(), 200u);
}

}  // namespace
}  // namespace parlanto::realtime
