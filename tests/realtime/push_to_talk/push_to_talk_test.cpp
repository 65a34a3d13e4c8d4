// Push-to-talk in process: a SimHAL microphone on the real-time clock, the
// stand-in's recogniser over WSS and its translation and synthesis over
// HTTPS, a recording speak output, and the commands' own state.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "../support/fake_speak_output.h"
#include "../support/shell_recorder.h"
#include "../support/sim_process.h"
#include "audio/playback_commands.h"
#include "audio/speak_output.h"
#include "audio_platform/macos/host.h"
#include "platform/simhal/simhal.h"
#include "realtime/core/realtime_state.h"
#include "realtime/push_to_talk/push_to_talk.h"
#include "realtime/push_to_talk/push_to_talk_draft.h"
#include "realtime/push_to_talk/push_to_talk_send.h"
#include "realtime_service.h"
#include "standin_tts.h"
#include "support/console.h"
#include "support/eventually.h"
#include "transcript/storage.h"

namespace parlanto::realtime {
namespace {

using namespace std::chrono_literals;
namespace hal = platform::simhal;
using nlohmann::json;
using test::eventually;

// The tests look this device up to break the opening of its stream. A start that names no device
// ends up on it, as the refusal of request 4 shows.
constexpr const char* kMic = "BuiltInMicrophoneDevice";

// Reads the kernel's own count for this process. In "Threads:\t12" the first eight characters are
// the label, and stoul skips the tab before the number. It returns 0 where the file or the line is
// missing, so a baseline taken there is 0 as well.
std::size_t thread_count() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
    return 0;
}

// Both end flags are set, so the text counts as a finished sentence and not as an interim guess.
std::string asr_final(std::string_view text) {
    return json{{"type", "asr_final"}, {"text", text},      {"isFinal", true},
                {"speechFinal", true}, {"confidence", 0.9}, {"wordConfidence", 0.9}}
        .dump();
}

class SpeakVoice : public ::testing::Test {
protected:
    void SetUp() override {
        console::set_echo(false);
        ASSERT_TRUE(service_.start());
        // The handler reads tts_delay_ at each request, so a test can slow down synthesis after
        // SetUp has run. The 1.0 is the length that SendSpeaksTheWholeTextAndRecordsTheSegment
        // expects back as durationSec.
        service_.standin->on("POST", "/v1/tts/synthesize", [this](const standin::RecordedRequest& r) {
            auto reply = standin::tts_synthesis_handler({1.0})(r);
            reply.delay_before_headers = tts_delay_;
            return reply;
        });
        infra::ServerAuth::shared()->set_token("good");
        auto& app = shell_.app;
        service_.manage_speak_clients(app, {service_.base_url(), 15000, 120000});
        app.manage(state_);
        app.manage(std::shared_ptr<audio::AudioHost>(audio_platform::macos::make_audio_host()));
        app.manage(std::make_shared<audio::PlaybackManager>());
        auto fake = std::make_unique<test::FakeSpeakOutput>();
        // The raw pointer has to be taken before the unique_ptr is moved into the managed state.
        // out_ owns nothing and is only good while that state lives.
        out_ = fake.get();
        app.manage(std::make_shared<audio::SpeakOutputState>(audio::SpeakOutputState{std::move(fake)}));
        // Transcripts go below this test's own temporary directory, so recorded segments do not
        // land in a real transcript folder.
        app.manage(std::make_shared<transcript::TranscriptConfig>(transcript::TranscriptConfig{dir_.dir / "t"}));
    }
    // Cancelling without an id ends a recording that a test left running, even one whose assertion
    // failed halfway, and adds nothing to the cancelled set. The stream may close a little later,
    // hence the wait instead of a direct check.
    void TearDown() override {
        (void)cancel(std::nullopt);
        EXPECT_TRUE(eventually([this] { return world_->open_input_streams() == 0; }, 3s)) << "a microphone stays open";
        console::set_echo(true);
        // Echo is off during a test, so the captured lines are printed only when something failed.
        // Three frequent timing prefixes are left out to keep that print readable.
        if (HasFailure())
            for (const auto& l : capture_.lines())
                if (!l.starts_with("[latency]") && !l.starts_with("[asr-delivery]") &&
                    !l.starts_with("[capture-timing]"))
                    std::fprintf(stderr, "| %s\n", l.c_str());
    }

    // Without an id the request_id key is left out altogether instead of being written as null.
    // The extras are copied last, so a test can also replace source_lang or target_lang with them.
    static json config(std::optional<std::uint64_t> id, json extra = json::object()) {
        json c{{"source_lang", "en"}, {"target_lang", "ja"}};
        if (id) c["request_id"] = *id;
        for (auto& [k, v] : extra.items()) c[k] = v;
        return c;
    }
    // block_on holds the calling thread until the command ends. Tests that need two commands to
    // overlap therefore call these wrappers from std::async threads.
    Status start(json c) {
        return rt_.block_on(start_speak_voice_capture(shell_.app, std::move(c), PipelineSettings{}));
    }
    Result<SpeakVoiceDraft> finish(std::optional<std::uint64_t> id, bool transcribe_only = false) {
        return rt_.block_on(finish_speak_voice_capture(shell_.app, SpeakVoiceRequestConfig{id, transcribe_only}));
    }
    Status cancel(std::optional<std::uint64_t> id) {
        return rt_.block_on(cancel_speak_voice_capture(shell_.app, SpeakVoiceRequestConfig{id, false}));
    }
    Result<SpeakVoiceSendResult> send(SpeakVoiceSendConfig c) { return rt_.block_on(send_speak_voice(shell_.app, c)); }
    // The fourth value, the source language, is left empty on purpose: the recorded segment then
    // has to say "unknown". The trailing false is monitor_speaker.
    static SpeakVoiceSendConfig send_config(std::optional<std::uint64_t> id, std::string text) {
        return {id, "你好", std::move(text), std::nullopt, "en", "female", "normal", false};
    }

    // True only between the moment start stores the session and the moment finish or cancel takes
    // it out. While a session is still being stopped this is already false.
    bool recording() {
        std::lock_guard lock(state_->mu);
        return state_->state.speak_voice_session.has_value();
    }
    // Tests wait for this to rise above 0 before they finish, so that the scripted sentence has
    // been collected by the time the session stops.
    std::size_t collected() { return test::speak_voice_results(*state_); }
    // Puts the id in the set without calling the cancel command. The command would also end the
    // recording, and then a test could not tell which checkpoint inside finish noticed the cancel.
    void mark_capture_cancelled(std::uint64_t id) {
        std::lock_guard lock(state_->mu);
        state_->state.cancelled_capture_requests.insert(id);
    }
    // The same for a send: the real command would also stop the playback, so only the mark is set
    // here.
    void mark_send_cancelled(std::uint64_t id) {
        std::lock_guard lock(state_->mu);
        state_->state.cancelled_send_requests.insert(id);
    }
    // Counts from the start of the test, not since the last call. A test that already made
    // requests must compare with a count taken earlier.
    std::size_t requests_to(std::string_view path) {
        std::size_t n = 0;
        for (const auto& r : service_.standin->requests()) n += r.path == path;
        return n;
    }
    // Counts lines that contain the text anywhere, so a prefix is enough. A line that holds the
    // text twice still counts once.
    std::size_t lines_with(std::string_view text) {
        std::size_t n = 0;
        for (const auto& l : capture_.lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    // Replaces the recogniser's script, so it is called before the start it is meant for. The
    // script outlives a session: the first test sets it once and records three times with it.
    void script_final(std::string text, std::uint64_t after = 8000) {
        standin::AsrScript script;
        script.steps = {standin::AsrStep::send(after, asr_final(text))};
        service_.asr->set_script(script);
    }

    // Members are destroyed in reverse order, so the capture is the last to go and is still there
    // while the runtime, the service and the app shut down.
    console::Capture capture_;
    test::TempDir dir_{"speak-voice-"};
    std::shared_ptr<hal::World> world_ = test::open_world(std::nullopt, hal::ClockMode::RealTime);
    // Built from world_, so it has to be declared after it. It also goes before it at the end.
    hal::ScopedWorld scoped_{world_};
    test::RecordedApp shell_;
    // Declared after shell_, so the runtime is destroyed while the app its tasks work with still
    // exists.
    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    test::RealtimeService service_;
    std::chrono::milliseconds tts_delay_{0};
    // Points into the managed SpeakOutputState. Do not delete it.
    test::FakeSpeakOutput* out_ = nullptr;
    std::shared_ptr<SharedRealtimeState> state_ = std::make_shared<SharedRealtimeState>();
};

// Three recordings in one test: normal mode, safe mode and transcribe-only. Each finish must leave
// no session behind, or the next start would be refused.
TEST_F(SpeakVoice, RecordingBecomesADraftInEachMode) {
    script_final("Hello there.");
    service_.llm->set("Hello there.", "こんにちは。");
    // A null device is the same as none given, which the log shows as device=None.
    ASSERT_TRUE(start(config(1, {{"capture_device", nullptr}})));
    EXPECT_EQ(lines_with("[speak-voice:cmd] start capture request=Some(1): en→ja, device=None"), 1u);
    EXPECT_EQ(lines_with("[speak-voice:cmd] capture session stored"), 1u);
    EXPECT_EQ(world_->open_input_streams(), 1u);
    ASSERT_TRUE(eventually([&] { return collected() > 0; }, 20s));
    auto draft = finish(1);
    ASSERT_TRUE(draft) << draft.error();
    // The dump is compared as text and not as parsed JSON, so the order of the keys is checked
    // too.
    EXPECT_EQ(draft->to_json().dump(),
              R"({"original_text":"Hello there.","translated_text":"こんにちは。","safety_items":[]})");
    EXPECT_FALSE(recording());
    EXPECT_EQ(world_->open_input_streams(), 0u);
    // The translation is the last request this flow makes, so back() is its body.
    auto body = json::parse(service_.standin->requests().back().body);
    EXPECT_EQ(body["role"], "speak");
    EXPECT_EQ(body["translationKind"], "speak_send");
    // The level of a 0.1 tone: RMS 0.071 over 0.08.
    auto levels = shell_.named("speak-voice-level");
    // This has to stop the test when it fails, because back() on an empty list is undefined.
    ASSERT_FALSE(levels.empty());
    EXPECT_NEAR(levels.back()["level"].get<double>(), 0.884, 0.05);

    // Safe mode keeps only the name findings.
    service_.llm->set_reply("Hello there.",
                            standin::llm_translate_reply("  Hola Ana ", std::nullopt,
                                                         json::array({{{"kind", "name"}, {"source", {"Ana"}}},
                                                                      {{"kind", "Name"}, {"source", {"Bo"}}},
                                                                      {{"kind", "term"}, {"source", {"x"}}},
                                                                      {{"kind", "name"}}})));
    ASSERT_TRUE(start(config(2, {{"send_mode", "safe"}})));
    ASSERT_TRUE(eventually([&] { return collected() > 0; }, 20s));
    auto safe = finish(2);
    ASSERT_TRUE(safe) << safe.error();
    // Of the four findings only Ana is left. "Name" does not match because case counts, the term
    // is another kind, and the last item names nothing. The blanks around "  Hola Ana " are
    // trimmed, and the missing translated list is written as an empty array.
    EXPECT_EQ(
        safe->to_json().dump(),
        R"({"original_text":"Hello there.","translated_text":"Hola Ana","safety_items":[{"kind":"name","source":["Ana"],"translated":[]}]})");
    EXPECT_EQ(json::parse(service_.standin->requests().back().body)["safetyCheck"], true);

    // Transcribe-only asks no model.
    const auto translate_calls = requests_to("/v1/translate");
    // Safe mode is asked for at the start, yet transcribe_only at the finish wins: the count of
    // translate calls must stay the same.
    ASSERT_TRUE(start(config(std::nullopt, {{"send_mode", "safe"}})));
    ASSERT_TRUE(eventually([&] { return collected() > 0; }, 20s));
    auto transcript_only = finish(std::nullopt, true);
    ASSERT_TRUE(transcript_only) << transcript_only.error();
    EXPECT_EQ(transcript_only->to_json().dump(),
              R"({"original_text":"Hello there.","translated_text":"","safety_items":[]})");
    EXPECT_EQ(requests_to("/v1/translate"), translate_calls);
    // Nothing records now.
    auto none = finish(std::nullopt);
    // The third finish has already taken the session, so this one has nothing to work on and says
    // so.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), kNoSpeakVoiceRecordingText);
}

// Recognition and the result collector are already running when the microphone is opened. A start
// that fails there must end both and store no session.
TEST_F(SpeakVoice, CaptureFailureStoresNothingAndEndsRecognition) {
    auto failed = start(config(3, {{"capture_device", "No Such Microphone"}}));
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().empty());
    // The caller gets the same text that is logged, and it is logged once.
    EXPECT_EQ(lines_with("[speak-voice] capture start error: " + failed.error()), 1u);
    EXPECT_FALSE(recording());
    EXPECT_EQ(world_->open_input_streams(), 0u);
    // The tasks may still be winding down when start returns its error, so their last lines are
    // awaited.
    EXPECT_TRUE(eventually([&] { return lines_with("[speak-voice] result collector stopped") == 1; }, 5s));
    EXPECT_TRUE(eventually([&] { return lines_with("[realtime:Speak] asr_task stopped") == 1; }, 5s));
    // A microphone that is found but cannot open its stream: the same.
    world_->inject_fault(world_->device_id(kMic), hal::op::kBuildInput, hal::Fault{});
    // No device is named here, so the default microphone with the injected fault is used.
    auto refused = start(config(4));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("OSStatus"), std::string::npos) << refused.error();
    EXPECT_FALSE(recording());
    world_->clear_faults();
}

// start looks at the shared state twice: before it opens the microphone and again when it stores
// the session. A cancel between the two finds no session to end and can only leave its id behind.
// The second look must find that id, drop the stream and fail.
TEST_F(SpeakVoice, CancelBetweenTheTwoLocksFailsTheStart) {
    const auto baseline = thread_count();
    // The hang keeps the stream opening for 400 ms, which is the gap the cancel has to hit.
    world_->inject_fault(world_->device_id(kMic), hal::op::kBuildInput,
                         hal::Fault{.kind = hal::Fault::Kind::Hang, .hang = 400ms});
    auto started = std::async(std::launch::async, [&] { return start(config(9)); });
    // The log line shows that the command has begun. The 100 ms after it carry the test past the
    // first look at the state, and about 300 ms of the hang then remain for the cancel.
    ASSERT_TRUE(eventually([&] { return lines_with("[speak-voice:cmd] start capture request=Some(9)") == 1; }, 2s));
    std::this_thread::sleep_for(100ms);
    // Cancelling succeeds although nothing is stored yet.
    EXPECT_TRUE(cancel(9));
    auto r = started.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kSpeakVoiceCancelledText);
    EXPECT_EQ(lines_with("[speak-voice:cmd] capture session stored"), 0u);
    EXPECT_FALSE(recording());
    EXPECT_EQ(world_->open_input_streams(), 0u);
    // Fewer threads than before are fine, more are not: a thread left over from the dropped start
    // would keep the count above the baseline.
    EXPECT_TRUE(eventually([&] { return thread_count() <= baseline; }, 3s)) << thread_count() << " > " << baseline;
    std::lock_guard lock(state_->mu);
    // The failed start has used up the id. If it stayed, a later start with id 9 would fail as
    // well.
    EXPECT_TRUE(state_->state.cancelled_capture_requests.empty());
}

// Nothing is ever sent on the channel, so only an abort ends this task. The pointer is taken by
// value, which keeps the channel alive inside the coroutine.
runtime::Task<void> never_ends(std::shared_ptr<runtime::Channel<int>> ch) { (void)co_await ch->receive(); }
// Suspends once before it throws, so the error comes up in a running task and not during the
// spawn.
runtime::Task<void> throws() {
    co_await runtime::sleep(1ms);
    throw std::runtime_error("boom");
}

// One task throws and two never end. The stop must still return, keep the results gathered so far,
// and report the timeout once and not once for each stuck task. Both values of finishing must
// behave alike.
TEST_F(SpeakVoice, StopAbortsTasksThatNeverEndWithOneLine) {
    for (bool finishing : {false, true}) {
        // The counts below are for one round, so lines from the round before have to go.
        capture_.clear();
        auto ch = std::make_shared<runtime::Channel<int>>(1);
        SpeakVoiceSession session;
        session.tasks.push_back(rt_.spawn_abortable(throws(), "panicky"));
        session.tasks.push_back(rt_.spawn_abortable(never_ends(ch), "stuck_a"));
        session.tasks.push_back(rt_.spawn_abortable(never_ends(ch), "stuck_b"));
        infra::asr::AsrResult kept;
        kept.text = "kept";
        session.buffer->results.push_back(kept);
        // The stop consumes the session, so the handles are copied first to ask for the outcomes
        // afterwards. Index 0 is the throwing task, 1 and 2 are the stuck ones.
        auto handles = session.tasks;
        auto results = rt_.block_on(stop_speak_voice_session(std::move(session), finishing));
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].text, "kept");
        EXPECT_EQ(lines_with("[speak-voice] stop timed out; aborted remaining tasks"), 1u) << finishing;
        // A task that threw is reported by its name and does not keep the others from being
        // stopped.
        EXPECT_EQ(lines_with("[speak-voice] task join error: task panicky panicked"), 1u) << finishing;
        EXPECT_EQ(handles[1].outcome(), runtime::TaskOutcome::Aborted);
        EXPECT_EQ(handles[2].outcome(), runtime::TaskOutcome::Aborted);
    }
}

TEST_F(SpeakVoice, SilentRecordingSendsItsBlocksAndYieldsNothing) {
    hal::DeviceDesc quiet{"QuietMic", "Quiet Microphone", hal::kTransportBuiltIn, 48000, 0, hal::InputDesc{}};
    // The default rate of 48000 lies inside the offered range of 44100 to 96000.
    quiet.input->configs = {{1, 44100, 96000, hal::SampleFormat::F32}};
    quiet.input->default_config = hal::InputStreamConfig{1, 48000, hal::SampleFormat::F32};
    ASSERT_TRUE(world_->add_device(quiet));
    ASSERT_TRUE(start(config(5, {{"capture_device", "Quiet Microphone"}})));
    ASSERT_TRUE(eventually(
        [&] {
            auto s = service_.asr->sessions();
            // The recogniser must have received at least 16000 * 2 = 32000 of pcm, which shows
            // that silence is sent on and not held back.
            return !s.empty() && s.back().pcm.size() >= 16000 * 2;
        },
        10s));
    // The session is taken out by hand, the way finish does it, so that the raw results of the
    // stop can be looked at. The inner block releases the mutex before the stop waits for the
    // tasks.
    std::optional<SpeakVoiceSession> session;
    {
        std::lock_guard lock(state_->mu);
        session.emplace(std::move(*state_->state.speak_voice_session));
        // Moving from the content leaves the optional engaged. Without the reset, recording()
        // would stay true and the next start would be refused.
        state_->state.speak_voice_session.reset();
    }
    auto results = rt_.block_on(stop_speak_voice_session(std::move(*session), true));
    EXPECT_TRUE(results.empty());
    // The levels of silence are 0.
    for (const auto& l : shell_.named("speak-voice-level")) EXPECT_EQ(l["level"], 0.0);

    // The same silence through the finish command: an empty result becomes an error, not a draft
    // with empty texts.
    ASSERT_TRUE(start(config(6, {{"capture_device", "Quiet Microphone"}})));
    std::this_thread::sleep_for(200ms);
    auto draft = finish(6);
    ASSERT_FALSE(draft);
    EXPECT_EQ(draft.error(), kNoSpeechRecognisedText);
}

// finish looks for a cancel at three points: before it takes the session, after the session has
// stopped, and after the draft is made. Each part holds the command at one point, marks the id,
// and expects the cancelled text.
TEST_F(SpeakVoice, FinishCheckpoints) {
    // A cancel before the session is taken: the session stays.
    ASSERT_TRUE(start(config(21)));
    mark_capture_cancelled(21);
    auto first = finish(21);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), kSpeakVoiceCancelledText);
    EXPECT_TRUE(recording());
    // The session of request 21 is still stored, so it has to be ended here or the next start
    // would be refused.
    ASSERT_TRUE(cancel(std::nullopt));

    // A cancel while the session stops (the recogniser never answers finalize).
    standin::AsrScript slow;
    // With no answer to finalize the stop has to wait, which leaves time to set the mark.
    slow.silent_on_finalize = true;
    service_.asr->set_script(slow);
    ASSERT_TRUE(start(config(22)));
    auto second = std::async(std::launch::async, [&] { return finish(22); });
    // Once recording() is false, finish is past its first check and has the session in hand. A
    // mark set from here on can only be seen by a later check.
    ASSERT_TRUE(eventually([&] { return !recording(); }, 2s));
    mark_capture_cancelled(22);
    auto r2 = second.get();
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), kSpeakVoiceCancelledText);

    // A cancel after the draft (the translation is slow).
    script_final("See you soon.");
    auto reply = standin::llm_translate_reply("また近いうちに。");
    // The reply is held back for 600 ms, so the mark lands while the translation is still under
    // way.
    reply.delay_before_headers = 600ms;
    service_.llm->set_reply("See you soon.", reply);
    ASSERT_TRUE(start(config(23)));
    ASSERT_TRUE(eventually([&] { return collected() > 0; }, 20s));
    const auto before = requests_to("/v1/translate");
    auto third = std::async(std::launch::async, [&] { return finish(23); });
    ASSERT_TRUE(eventually([&] { return requests_to("/v1/translate") > before; }, 10s));
    mark_capture_cancelled(23);
    auto r3 = third.get();
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error(), kSpeakVoiceCancelledText);
    std::lock_guard lock(state_->mu);
    // Each failed finish removed its own id: 21, 22 and 23 are all gone.
    EXPECT_TRUE(state_->state.cancelled_capture_requests.empty());
}

TEST_F(SpeakVoice, SendSpeaksTheWholeTextAndRecordsTheSegment) {
    // Blank text is refused before the command logs anything or asks for speech.
    auto blank = send(send_config(30, " \n "));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), kSendTextEmptyText);
    EXPECT_EQ(lines_with("[speak-voice:cmd] send"), 0u);
    EXPECT_EQ(requests_to("/v1/tts/synthesize"), 0u);

    // The blanks and the line break around the text are trimmed, both in the synthesis request and
    // in the recorded segment.
    auto sent = send(send_config(31, "  Hello there \n"));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(
        lines_with("[speak-voice:cmd] send request=Some(31): target=en, gender=female, speed=normal, monitor=false"),
        1u);
    // The playback id is not known in advance, so the expected text is built from the result
    // itself.
    EXPECT_EQ(sent->to_json().dump(),
              R"({"playbackId":)" + std::to_string(sent->playback_id) + R"(,"durationSec":1.0})");
    EXPECT_DOUBLE_EQ(sent->duration_sec, 1.0);
    auto plays = out_->calls("play");
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0].id, sent->playback_id);
    EXPECT_EQ(plays[0].owner, audio::PlaybackOwner::SpeakVoice);
    EXPECT_FALSE(plays[0].flag);
    auto tts_body = json::parse(service_.standin->requests().back().body);
    EXPECT_EQ(tts_body["text"], "Hello there");
    // The segment may be reported after send has returned, so it is awaited.
    ASSERT_TRUE(shell_.wait_for("speak-transcript-segment", 1, 2s));
    EXPECT_EQ(
        shell_.named("speak-transcript-segment")[0].dump(),
        R"({"mode":"confirm","original":"你好","sourceLang":"unknown","targetLang":"en","translated":"Hello there"})");
}

// The send counterpart of FinishCheckpoints: before synthesis, after synthesis, and after the
// playback has started. The later the cancel is seen, the more has to be undone.
TEST_F(SpeakVoice, SendCheckpoints) {
    // A cancel before synthesis.
    mark_send_cancelled(32);
    auto first = send(send_config(32, "One"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), kSpeakVoiceCancelledText);
    EXPECT_EQ(requests_to("/v1/tts/synthesize"), 0u);

    // A cancel during synthesis: no playback.
    tts_delay_ = 500ms;
    auto second = std::async(std::launch::async, [&] { return send(send_config(33, "Two")); });
    // The first send made no request, so a count of 1 means that the second one is now waiting for
    // its audio.
    ASSERT_TRUE(eventually([&] { return requests_to("/v1/tts/synthesize") == 1; }, 5s));
    mark_send_cancelled(33);
    auto r2 = second.get();
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), kSpeakVoiceCancelledText);
    EXPECT_TRUE(out_->calls("play").empty());
    tts_delay_ = 0ms;

    // A cancel while the playback starts: it is stopped and no segment is recorded.
    out_->on_play = [this](const test::SpeakCall&) { mark_send_cancelled(34); };
    // on_play sets the mark from inside the play call and locks the state to do so, which works
    // only as long as send does not hold that mutex while it starts the playback.
    auto third = send(send_config(34, "Three"));
    out_->on_play = nullptr;
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), kSpeakVoiceCancelledText);
    auto plays = out_->calls("play");
    // Only the third send got as far as playing.
    ASSERT_EQ(plays.size(), 1u);
    auto stops = out_->calls("stop");
    ASSERT_EQ(stops.size(), 1u);
    // The stop must name the playback this send began, not just any playback.
    EXPECT_EQ(stops[0].id, plays[0].id);
    EXPECT_EQ(audio::get_playback_state(shell_.app), audio::PlaybackState::Idle);
    // That an event does not come cannot be awaited, so it gets 100 ms to show up before the
    // check.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(shell_.named("speak-transcript-segment").empty());
    std::lock_guard lock(state_->mu);
    EXPECT_TRUE(state_->state.cancelled_send_requests.empty());
}

// Start, cancel and finish of one id run against each other with random delays. Whatever the
// order, each must give one of its known answers, and at the end no session, stream or thread may
// be left.
TEST_F(SpeakVoice, RaceSoakLeavesNothingBehind) {
    // Warm up the clients' threads first.
    ASSERT_TRUE(start(config(std::nullopt)));
    ASSERT_TRUE(cancel(std::nullopt));
    ASSERT_TRUE(eventually([&] { return world_->open_input_streams() == 0; }, 3s));
    // Taken after one full start and cancel, because threads that are created on first use would
    // otherwise look like leaks.
    const auto baseline = thread_count();

    // A fixed seed repeats the same delays in each run, though the threads may still interleave
    // differently.
    std::mt19937 rng(20261217);
    std::uniform_int_distribution<int> delay(0, 30);
    auto after = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    // The empty string stands for success, see text_of. Any other error text fails the round.
    const std::set<std::string> start_ok = {"", std::string(kSpeakVoiceCancelledText),
                                            std::string(kSpeakVoiceRecordingText)};
    const std::set<std::string> finish_ok = {"", std::string(kSpeakVoiceCancelledText),
                                             std::string(kNoSpeakVoiceRecordingText),
                                             std::string(kNoSpeechRecognisedText)};
    auto text_of = [](const auto& r) { return r ? std::string() : std::string(r.error()); };
    for (std::uint64_t round = 0; round < 200; ++round) {
        // Each round has its own id, 1000 to 1199. A cancel that comes too late may leave its id
        // in the set, and with a reused id that would fail a later start.
        const std::uint64_t id = 1000 + round;
        const int d1 = delay(rng), d2 = delay(rng), d3 = delay(rng);
        auto s = std::async(std::launch::async, [&, d1] {
            after(d1);
            return start(config(id));
        });
        auto c = std::async(std::launch::async, [&, d2] {
            after(d2);
            return cancel(id);
        });
        auto f = std::async(std::launch::async, [&, d3] {
            after(d3);
            return finish(id);
        });
        // All three are joined before the round goes on. The lambdas refer to locals of this
        // round, so none may outlive it.
        const auto rs = s.get();
        const auto rc = c.get();
        const auto rf = f.get();
        EXPECT_TRUE(start_ok.contains(text_of(rs))) << round << ": " << text_of(rs);
        EXPECT_TRUE(rc) << round;
        EXPECT_TRUE(finish_ok.contains(text_of(rf))) << round << ": " << text_of(rf);
        // Rounds 0, 10, 20 and so on, 20 in all. Both starts may be refused when the race before
        // left a recording, but they may not both succeed. Without ids they cannot be cancelled by
        // mark, so the cancelled text is not accepted here.
        if (round % 10 == 0) {
            // Two starts at once: never two recordings.
            auto a = std::async(std::launch::async, [&] { return start(config(std::nullopt)); });
            auto b = std::async(std::launch::async, [&] { return start(config(std::nullopt)); });
            const auto ra = a.get();
            const auto rb = b.get();
            EXPECT_FALSE(ra && rb) << round;
            EXPECT_TRUE(ra || ra.error() == kSpeakVoiceRecordingText) << round << ": " << text_of(ra);
            EXPECT_TRUE(rb || rb.error() == kSpeakVoiceRecordingText) << round << ": " << text_of(rb);
        }
        // Ends whatever the round left recording, so that the next start has a free place. No id
        // is passed, so none is added to the set.
        ASSERT_TRUE(cancel(std::nullopt));
        // Stops at the first bad round, since later ones would mostly bury its message.
        if (HasFailure()) break;
    }
    EXPECT_FALSE(recording());
    EXPECT_TRUE(eventually([&] { return world_->open_input_streams() == 0; }, 3s));
    EXPECT_TRUE(eventually([&] { return thread_count() <= baseline; }, 5s)) << thread_count() << " > " << baseline;
}

}  // namespace
}  // namespace parlanto::realtime
