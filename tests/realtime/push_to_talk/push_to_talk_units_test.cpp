// Push-to-talk as tables: the argument records, the safe-answer parser, the
// safety-item filter, the text selection, the speakable check, and the
// cancel commands with their request-id sets (a shell with the realtime
// state, a playback owner and a recording speak output).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/fake_speak_output.h"
#include "../support/shell_recorder.h"
#include "audio/device_playback.h"
#include "audio/playback_commands.h"
#include "audio/speak_output.h"
#include "audio_platform/macos/host.h"
#include "realtime/core/realtime_state.h"
#include "realtime/push_to_talk/push_to_talk.h"
#include "realtime/push_to_talk/push_to_talk_draft.h"
#include "realtime/push_to_talk/push_to_talk_send.h"
#include "runtime/runtime.h"
#include "../audio/wav_fixture.h"
#include "support/console.h"
#include "support/json_strict.h"

namespace parlanto::realtime {
namespace {

using nlohmann::json;

// The reader's answer for a document: "ok", or the first error text (the
// strict parser's own for duplicate keys).
template <class F>
std::string read_with(F reader, const std::string& text) {
    // The name is written out in full because the using declaration above makes plain json mean
    // the nlohmann class in this namespace. Duplicate keys are caught here, before the reader sees
    // the document.
    auto doc = ::parlanto::json::parse_strict(text);
    if (!doc) return doc.error();
    auto r = reader(*doc);
    return r ? std::string("ok") : r.error();
}

// Each row gives one document to one reader and compares the complete error text, so a changed
// wording fails as well as a changed decision.
TEST(SpeakVoiceRecords, ReadersAnswerTheArgumentTexts) {
    struct Case {
        const char* record;
        std::string text;
        std::string want;
    };
    // Objects may carry unknown keys. null is fine for an optional value such as request_id or
    // send_mode, but not for asr_keyterms or transcribe_only, which may only be left out. Arrays
    // are read by position: a capture needs its first three of seven, so [7,"en","ja"] passes and
    // two elements fail, while eight are too many. A request may be empty. A translation needs all
    // five, even if the last is null, and a send all eight.
    const std::vector<Case> cases = {
        {"capture", R"({"source_lang":"en","target_lang":"ja","other":1})", "ok"},
        {"capture", R"({"target_lang":"ja"})", "missing field `source_lang`"},
        {"capture", R"({"source_lang":"en","target_lang":"ja","target_lang":"de"})", "duplicate field `target_lang`"},
        {"capture", R"({"request_id":-1,"source_lang":"en","target_lang":"ja"})",
         "invalid value: integer `-1`, expected u64"},
        {"capture", R"({"request_id":1.5,"source_lang":"en","target_lang":"ja"})",
         "invalid type: floating point `1.5`, expected u64"},
        {"capture", R"({"request_id":null,"source_lang":"en","target_lang":"ja","send_mode":null})", "ok"},
        {"capture", R"({"source_lang":"en","target_lang":"ja","asr_keyterms":null})",
         "invalid type: null, expected a sequence"},
        {"capture", R"([7,"en","ja"])", "ok"},
        {"capture", R"([7,"en"])", "invalid length 2, expected struct SpeakVoiceCaptureConfig with 7 elements"},
        {"capture", R"([7,"en","ja",null,null,null,[],1])",
         "invalid length 8, expected struct SpeakVoiceCaptureConfig with 7 elements"},
        {"capture", R"("en")", R"(invalid type: string "en", expected struct SpeakVoiceCaptureConfig)"},
        {"request", R"({})", "ok"},
        {"request", R"([])", "ok"},
        {"request", R"([3,true])", "ok"},
        {"request", R"({"request_id":3,"transcribe_only":null})", "invalid type: null, expected a boolean"},
        {"request", R"({"request_id":3,"request_id":4})", "duplicate field `request_id`"},
        {"request", R"([3,true,1])", "invalid length 3, expected struct SpeakVoiceRequestConfig with 2 elements"},
        {"request", R"(true)", "invalid type: boolean `true`, expected struct SpeakVoiceRequestConfig"},
        {"translation", R"({"original_text":"hi","source_lang":"en","target_lang":"ja","safety_review":true})", "ok"},
        {"translation", R"({"original_text":"hi","source_lang":"en","target_lang":"ja"})",
         "missing field `safety_review`"},
        {"translation", R"(["hi","en","ja",false])",
         "invalid length 4, expected struct SpeakVoiceTranslationConfig with 5 elements"},
        {"translation", R"(["hi","en","ja",false,null])", "ok"},
        {"send",
         R"({"translated_text":"Hola","target_lang":"es","voice_gender":"female","voice_speed":"x","monitor_speaker":false})",
         "ok"},
        {"send", R"({"translated_text":"Hola","target_lang":"es","voice_gender":"female","monitor_speaker":false})",
         "missing field `voice_speed`"},
        {"send",
         R"({"translated_text":"Hola","target_lang":"es","voice_gender":"f","voice_speed":"x","monitor_speaker":"yes"})",
         R"(invalid type: string "yes", expected a boolean)"},
        {"send", R"([1,null,"Hola",null,"es","f","x"])",
         "invalid length 7, expected struct SpeakVoiceSendConfig with 8 elements"},
        {"send", R"([1,null,"Hola",null,"es","f","x",true])", "ok"},
        {"send", R"(5)", "invalid type: integer `5`, expected struct SpeakVoiceSendConfig"},
    };
    for (const auto& c : cases) {
        std::string got;
        const std::string record = c.record;
        // The record name picks the reader. Whatever is not one of the first three names goes to
        // the send reader.
        if (record == "capture")
            got = read_with(parse_speak_voice_capture_config, c.text);
        else if (record == "request")
            got = read_with(parse_speak_voice_request_config, c.text);
        else if (record == "translation")
            got = read_with(parse_speak_voice_translation_config, c.text);
        else
            got = read_with(parse_speak_voice_send_config, c.text);
        EXPECT_EQ(got, c.want) << c.record << " " << c.text;
    }
    // Absent values.
    auto capture = parse_speak_voice_capture_config(json{{"source_lang", "en"}, {"target_lang", "ja"}});
    // The readers take a parsed document, so this one is built directly. Values left out must come
    // back as empty optionals and an empty list, not as errors.
    ASSERT_TRUE(capture);
    EXPECT_FALSE(capture->request_id);
    EXPECT_FALSE(capture->capture_device);
    EXPECT_TRUE(capture->asr_keyterms.empty());
}

// The dumps are compared as text because the order of the keys is part of what is checked. It is
// not alphabetical: original_text comes before translated_text, and safety_items last.
TEST(SpeakVoiceRecords, DraftAndSendResultKeepTheirKeyOrder) {
    // The finding has no translated names. The empty list must still be written, as [].
    SpeakVoiceDraft draft{"你好", "Hello", {{"name", {"张三"}, {}}}};
    EXPECT_EQ(
        draft.to_json().dump(),
        R"({"original_text":"你好","translated_text":"Hello","safety_items":[{"kind":"name","source":["张三"],"translated":[]}]})");
    EXPECT_EQ((SpeakVoiceSendResult{12, 1.5}).to_json().dump(), R"({"playbackId":12,"durationSec":1.5})");
}

// The model may wrap its JSON in a code fence or in prose. The parser has to get the object out of
// these and answer nothing when the rest does not fit, and must not return half an answer.
TEST(SpeakVoiceDraftText, SafeAnswerParser) {
    // The finding has no translated list, which is allowed and reads as an empty one.
    const std::string object = R"({"translation":"Hola Ana","safety_items":[{"kind":"name","source":["Ana"]}]})";
    struct Case {
        std::string answer;
        std::optional<std::string> translation;
    };
    // The fence label may be json, JSON or absent; "Json" and a fence that is never closed give
    // nothing. Prose around the object is cut away up to the last closing brace, so a stray }
    // after the object spoils it. A finding without a kind, a null safety_items, a duplicate key
    // or a missing translation rejects the whole answer. A translation of three blanks is returned
    // as it is, so trimming is left to the caller.
    const std::vector<Case> cases = {
        {object, "Hola Ana"},
        {"  \n" + object + "\n ", "Hola Ana"},
        {"```json\n" + object + "\n```", "Hola Ana"},
        {"```JSON\n" + object + "\n```", "Hola Ana"},
        {"```\n" + object + "\n```", "Hola Ana"},
        {"```Json\n" + object + "\n```", std::nullopt},
        {"```json\n" + object, std::nullopt},
        {"Here it is: " + object + " Hope that helps.", "Hola Ana"},
        {object + " and then }", std::nullopt},
        {"no object here", std::nullopt},
        {"} backwards {", std::nullopt},
        {R"({"translation":"x","safety_items":[{"source":["Ana"]}]})", std::nullopt},
        {R"({"safety_items":[]})", std::nullopt},
        {R"({"translation":"x","translation":"y"})", std::nullopt},
        {R"({"translation":"   "})", "   "},
        {R"({"translation":"x","safety_items":null})", std::nullopt},
        {R"({"translation":"x","extra":{"a":1}})", "x"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_safe_speak_voice_translation(c.answer);
        // Stops the test on a mismatch, so the value of an empty optional is not read below.
        ASSERT_EQ(parsed.has_value(), c.translation.has_value()) << c.answer;
        if (parsed) {
            EXPECT_EQ(parsed->translation, *c.translation) << c.answer;
        }
    }
    // The table compares only translations, so the findings are checked here on the plain object.
    auto parsed = parse_safe_speak_voice_translation(object);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->safety_items.size(), 1u);
    EXPECT_EQ(parsed->safety_items[0], (SpeakVoiceSafetyItem{"name", {"Ana"}, {}}));
}

// A finding stays if its kind is exactly "name" and at least one of its two lists has an entry.
TEST(SpeakVoiceDraftText, FilterKeepsNamesThatNameSomething) {
    // "Name" and "name " differ from the exact word, the term is another kind, and the second item
    // has two empty lists. Juan stays with a translated name alone. The two that remain keep their
    // order.
    std::vector<SpeakVoiceSafetyItem> items = {
        {"Name", {"Ana"}, {"Ana"}}, {"name", {}, {}},     {"term", {"x"}, {}},
        {"name", {}, {"Juan"}},     {"name ", {"y"}, {}}, {"name", {"Ana"}, {"Ana"}},
    };
    const std::vector<SpeakVoiceSafetyItem> want = {{"name", {}, {"Juan"}}, {"name", {"Ana"}, {"Ana"}}};
    EXPECT_EQ(filter_speak_voice_safety_items(items), want);
}

// How the collected results become one text: finished sentences come first, and interim text is
// used only when there are none.
TEST(SpeakVoiceDraftText, SelectionOfTheRecordedText) {
    auto result = [](std::string text, bool fin) {
        infra::asr::AsrResult r;
        r.text = std::move(text);
        r.is_final = fin;
        return r;
    };
    struct Case {
        std::string name;
        std::vector<infra::asr::AsrResult> results;
        std::string want;
    };
    // In the fourth case the interim "Fine" is dropped because finals exist, and " Hello there. "
    // is trimmed before the joining. In the last case the only final is blank and does not count,
    // so the interim "Hi" is used, and the later tab does not replace it.
    const std::vector<Case> cases = {
        {"nothing", {}, ""},
        {"interim only: the later, longer text",
         {result("I think", false), result("I think we should go", false)},
         "I think we should go"},
        {"finals without end marks come through the flush",
         {result("hello there", true), result("how are you", true)},
         "hello there how are you"},
        {"sentences trimmed and joined with one blank",
         {result(" Hello there. ", true), result("How are you?", true), result("Fine", false)},
         "Hello there. How are you?"},
        {"blank results are skipped", {result("  ", true), result("Hi", false), result("\t", false)}, "Hi"},
    };
    for (const auto& c : cases) EXPECT_EQ(select_speak_voice_text(c.results), c.want) << c.name;
}

// Text is worth speaking if it has at least one letter or number of any script. One is enough, as
// "...a" shows.
TEST(SpeakVoiceDraftText, SpeakableContent) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"abc", true},       {"42", true},     {"你好", true},        {"\u00AA", true},  {"\u216B", true},
        {"\u00BD", true},    {"\u0663", true}, {"\u00B5", true},      {"", false},       {"  \n\t", false},
        {"\u2026?", false},  {"!!!", false},   {"\U0001F600", false}, {"\u00A9", false}, {"\u3002\uFF01", false},
        {"\xff\xfe", false}, {"...a", true},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(contains_speakable_content(text), want) << text;
}

// ---- cancellation ----

class SpeakVoiceCancel : public ::testing::Test {
protected:
    // No recogniser is registered here. A start that gets past the cancel check and the recording
    // check therefore ends with kSpeakAsrKeyMissingText, and the tests read that text as "the
    // checks let it through".
    void SetUp() override {
        console::set_echo(false);
        auto fake = std::make_unique<test::FakeSpeakOutput>();
        // Taken before the move. The managed state owns the object, and out_ only looks at it.
        out_ = fake.get();
        shell_.app.manage(state_);
        shell_.app.manage(std::shared_ptr<audio::AudioHost>(audio_platform::macos::make_audio_host()));
        shell_.app.manage(manager_);
        shell_.app.manage(std::make_shared<audio::SpeakOutputState>(audio::SpeakOutputState{std::move(fake)}));
    }
    // No microphone is opened in these tests, so only the console echo has to be put back.
    void TearDown() override { console::set_echo(true); }

    // The config itself is optional: nullopt is a command without an argument, which is not the
    // same input as a config without an id. Both have to work.
    Status cancel_capture(std::optional<SpeakVoiceRequestConfig> config) {
        return rt_.block_on(cancel_speak_voice_capture(shell_.app, config));
    }
    Status cancel_send(std::optional<SpeakVoiceRequestConfig> config) {
        return rt_.block_on(cancel_speak_voice_send(shell_.app, config));
    }
    // The key is left out when there is no id, as in a request that never had one.
    Status start(std::optional<std::uint64_t> id) {
        json config{{"source_lang", "en"}, {"target_lang", "ja"}};
        if (id) config["request_id"] = *id;
        return rt_.block_on(start_speak_voice_capture(shell_.app, config, PipelineSettings{}));
    }
    // Returns a copy made under the lock, so the comparison runs without holding the mutex that
    // the commands need.
    std::set<std::uint64_t> capture_set() {
        std::lock_guard lock(state_->mu);
        return state_->state.cancelled_capture_requests;
    }
    std::set<std::uint64_t> send_set() {
        std::lock_guard lock(state_->mu);
        return state_->state.cancelled_send_requests;
    }

    console::Capture capture_;
    test::RecordedApp shell_;
    test::FakeSpeakOutput* out_ = nullptr;
    std::shared_ptr<SharedRealtimeState> state_ = std::make_shared<SharedRealtimeState>();
    // Kept as a member and shared with the app, where the playback functions look it up.
    std::shared_ptr<audio::PlaybackManager> manager_ = std::make_shared<audio::PlaybackManager>();
    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
};

// Follows the set of cancelled ids through the commands: who adds an id, who removes it, and which
// check comes first when two would apply.
TEST_F(SpeakVoiceCancel, CaptureCancelTable) {
    // Without a config nothing is added.
    EXPECT_TRUE(cancel_capture(std::nullopt));
    // A config without an id is like no config at all: the command succeeds and the set stays
    // empty.
    EXPECT_TRUE(cancel_capture(SpeakVoiceRequestConfig{std::nullopt, false}));
    EXPECT_TRUE(capture_set().empty());
    EXPECT_TRUE(capture_.contains("[speak-voice:cmd] cancel capture request=None"));

    // Id 7 twice is one member; the next start of 7 fails and removes it, a
    // start of another id is not affected, and 7 then passes the check.
    EXPECT_TRUE(cancel_capture(SpeakVoiceRequestConfig{7, false}));
    // A second cancel of the same id changes nothing, so one failed start is enough to clear it.
    EXPECT_TRUE(cancel_capture(SpeakVoiceRequestConfig{7, false}));
    EXPECT_TRUE(capture_.contains("[speak-voice:cmd] cancel capture request=Some(7)"));
    EXPECT_EQ(capture_set(), (std::set<std::uint64_t>{7}));
    // Id 8 is not in the set, so this start goes on to the missing recogniser and leaves 7 where
    // it is.
    auto other = start(8);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), kSpeakAsrKeyMissingText) << "no recogniser is registered here";
    // The cancel came before its start. The start fails and takes 7 out of the set, which is why
    // the next start of 7 gets further.
    auto first = start(7);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), kSpeakVoiceCancelledText);
    EXPECT_TRUE(capture_set().empty());
    auto again = start(7);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kSpeakAsrKeyMissingText);
    // A start without an id cannot match a member of the set.
    auto no_id = start(std::nullopt);
    EXPECT_EQ(no_id.error(), kSpeakAsrKeyMissingText);

    // A stored recording blocks a start; the cancelled id is looked at first.
    {
        std::lock_guard lock(state_->mu);
        // An empty session without tasks is enough to make the state look as if something records.
        state_->state.speak_voice_session.emplace();
        state_->state.cancelled_capture_requests.insert(11);
    }
    // Both reasons to refuse apply here, and the cancel wins. This start also removes 11, so the
    // final set holds only 8.
    EXPECT_EQ(start(11).error(), kSpeakVoiceCancelledText);
    // Id 12 is not cancelled, so the stored session is what refuses it.
    EXPECT_EQ(start(12).error(), kSpeakVoiceRecordingText);
    // A cancel of another id ends whatever records and keeps its id.
    EXPECT_TRUE(cancel_capture(SpeakVoiceRequestConfig{8, false}));
    // Locked only now, after the last command has returned, because the commands use the same
    // mutex.
    std::lock_guard lock(state_->mu);
    EXPECT_FALSE(state_->state.speak_voice_session);
    EXPECT_EQ(state_->state.cancelled_capture_requests, (std::set<std::uint64_t>{8}));
}

// Cancelling a send stops the current playback whoever owns it, and leaves the id for a send that
// may still be under way. The second half checks the helpers that read and clear that set.
TEST_F(SpeakVoiceCancel, SendCancelStopsWhateverPlaysAndLeavesItsId) {
    // A sentence of the live pipeline is playing.
    auto id = audio::start_dual_playback_with_owner(
        shell_.app, audio::test::float_wav_b64(16000, 1, std::vector<float>(1600, 0.2f)), std::nullopt, 0, false,
        audio::PlaybackOwner::SpeakPipeline);
    // The sound has 1600 samples at 16000 per second, so it is 0.1 s long. The id is needed below,
    // so a failed start ends the test here.
    ASSERT_TRUE(id) << id.error();
    // The playback belongs to SpeakPipeline and not to SpeakVoice, and it is stopped all the same.
    EXPECT_TRUE(cancel_send(SpeakVoiceRequestConfig{5, false}));
    EXPECT_TRUE(capture_.contains("[speak-voice:cmd] cancel send request=Some(5)"));
    ASSERT_EQ(out_->calls("stop").size(), 1u);
    // The output was told to stop exactly the playback that was started.
    EXPECT_EQ(out_->calls("stop")[0].id, *id);
    EXPECT_EQ(audio::stop_playback(shell_.app), false) << "nothing is current any more";
    // No send has run with id 5, so nothing has removed it.
    EXPECT_EQ(send_set(), (std::set<std::uint64_t>{5}));
    // Nothing to stop and no id: still null, sets unchanged.
    EXPECT_TRUE(cancel_send(std::nullopt));
    EXPECT_EQ(send_set(), (std::set<std::uint64_t>{5}));
    EXPECT_TRUE(capture_set().empty());

    // The helpers below take the state by reference, so the lock is held here around all of them.
    std::lock_guard lock(state_->mu);
    auto& st = state_->state;
    // A send without an id never counts as cancelled, even though the set is not empty.
    EXPECT_FALSE(is_speak_voice_send_cancelled(st, std::nullopt));
    EXPECT_FALSE(is_speak_voice_send_cancelled(st, 6));
    EXPECT_TRUE(is_speak_voice_send_cancelled(st, 5));
    // Clearing without an id, or with an id that is not in the set, must leave the others alone: 5
    // is still there afterwards.
    clear_speak_voice_send_cancelled(st, std::nullopt);
    clear_speak_voice_send_cancelled(st, 6);
    EXPECT_EQ(st.cancelled_send_requests.size(), 1u);
    clear_speak_voice_send_cancelled(st, 5);
    EXPECT_TRUE(st.cancelled_send_requests.empty());
}

}  // namespace
}  // namespace parlanto::realtime
