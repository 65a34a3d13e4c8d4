// The live speak direction's pure parts as tables: the speak forwarder on a
// fake clock (voice activity, hangover, counters, the 250 ms gap reset, the
// drop reset, levels on every third frame), sentence collection, the
// boundary wait, and the two event payloads of the synthesis task.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "realtime/speak/speak_pipeline.h"
#include "realtime/speak/speak_sentences.h"
#include "realtime/speak/tts_task.h"
#include "support/console.h"
#include "text/unicode.h"

namespace parlanto::realtime {
namespace {

using namespace std::chrono_literals;
using infra::asr::AsrResult;
using nlohmann::json;

// ---------------------------------------------------------------------------
// the speak forwarder

audio::CapturedFrame frame_of(float amplitude, std::size_t n = 160) {
    // Each sample has the same value, so the block's rms equals the amplitude's magnitude and a
    // test can set it straight against the thresholds. The default 160 samples are 10 ms at 16
    // kHz.
    audio::CapturedFrame f;
    f.samples = audio::Samples::from_vector(std::vector<float>(n, amplitude));
    return f;
}

// Time reaches the forwarder only as an argument, so these tests choose gaps to the millisecond
// without sleeping. The fixture holds both channel ends: a test can leave the queue unread to fill
// it, or drop the receiver to close it.
class SpeakForwarderTable : public ::testing::Test {
protected:
    // Echo is switched through a free function, not an object of the fixture, so TearDown has to
    // turn it back on for the tests that follow.
    void SetUp() override { console::set_echo(false); }
    void TearDown() override { console::set_echo(true); }

    // Has to run before feed, which dereferences tx_. A second call replaces both channel ends, so
    // a forwarder from an earlier call would then be fed into the new queue.
    SpeakForwarder make(std::uint64_t hangover = 3, std::size_t queue = 64) {
        auto [tx, rx] = runtime::make_channel<infra::asr::AsrAudioFrame>(queue);
        tx_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
        // Entry threshold 0.05, exit threshold 0.01, then the hangover in frames. Input and output
        // rates are equal, so 160 samples fed in count as 160 in the activity counters.
        return SpeakForwarder({0.05f, 0.01f, hangover}, 16000, 16000, "Speak-1", activity_);
    }
    // `at` is an offset from t0_, not from the previous frame: feeding at 20 ms and then 270 ms is
    // a gap of 250 ms.
    SpeakForwardStep feed(SpeakForwarder& f, float amplitude, std::chrono::milliseconds at, std::size_t n = 160) {
        return f.process(frame_of(amplitude, n), t0_ + at, *tx_);
    }
    // Copies the whole state under the mutex, so the fields a caller compares belong to one moment
    // and the lock is not held during the expectations.
    SpeakAudioActivityState activity() {
        std::lock_guard lock(activity_->mu);
        return activity_->state;
    }

    // Keeps the console lines of the test, which the drop test searches for the forwarder's log
    // messages.
    console::Capture capture_;
    // The same object is handed to the forwarder, which writes it while activity() reads it.
    SharedSpeakAudioActivity activity_ = std::make_shared<SpeakAudioActivity>();
    // Empty until make() runs, because the queue size is chosen by each test. Resetting rx_
    // destroys the receiving end, which is how a test closes the channel.
    std::optional<runtime::Sender<infra::asr::AsrAudioFrame>> tx_;
    std::optional<runtime::Receiver<infra::asr::AsrAudioFrame>> rx_;
    // Read once per test. Only offsets from it matter, so the real time at which a test runs has
    // no influence on the result.
    SpeakInstant t0_ = std::chrono::steady_clock::now();
};

TEST_F(SpeakForwarderTable, VoiceActivityWithHangoverAndEveryFrameSent) {
    auto f = make(/*hangover=*/3);
    struct Row {
        float amplitude;
        bool speech;
        bool in_speech_after;
        // Stays 0 through the hangover, grows by 160 with each frame judged silent, and falls back
        // to 0 as soon as a frame counts as speech.
        std::uint64_t silent_after;
    };
    // Starts in speech; 0.005 is below the exit threshold, 0.02 between exit
    // and entry, 0.1 above entry.
    const Row rows[] = {
        {0.1f, true, true, 0},        // speech
        {0.005f, true, true, 0},      // 1st below exit: hangover
        {0.005f, true, true, 0},      // 2nd
        {0.005f, false, false, 160},  // 3rd: hangover over, out of speech
        {0.02f, false, false, 320},   // not enough to enter again
        {0.1f, true, true, 0},        // enters
        {0.02f, true, true, 0},       // between thresholds keeps speech
    };
    // One forwarder goes through all rows, so each row depends on the state the earlier ones left
    // and the rows can't be reordered. Frames are 10 ms apart, the length of 160 samples at 16
    // kHz, which keeps well clear of the 250 ms gap reset.
    int i = 0;
    for (const auto& r : rows) {
        auto step = feed(f, r.amplitude, std::chrono::milliseconds(10 * i));
        EXPECT_EQ(step.outcome, SpeakForwardOutcome::Sent) << "row " << i;
        EXPECT_EQ(step.speech, r.speech) << "row " << i;
        EXPECT_EQ(f.in_speech(), r.in_speech_after) << "row " << i;
        // Traced with hangover 3: rows 1 and 2 are below exit but still speech, so nothing is
        // counted. Row 3 ends speech and adds its own 160, row 4 makes it 320, and row 5 enters
        // speech and clears it.
        EXPECT_EQ(activity().silent_samples, r.silent_after) << "row " << i;
        ++i;
    }
    EXPECT_EQ(f.sent_frames(), 7u);
    // Observed samples count speech and silence alike, 7 * 160 = 1120, and unlike the silent count
    // they are not cleared when speech returns.
    EXPECT_EQ(activity().observed_samples, 7u * 160);
    // Nothing reads the queue of 64 during the test, so its size is the number of frames that were
    // sent.
    EXPECT_EQ(rx_->size(), 7u) << "silent frames are sent to recognition too";
    // Compared as text, so the key order and the exact set of keys are part of the expectation.
    EXPECT_EQ(f.asr_send_json().dump(),
              R"({"dropped_frames":0,"sent_frames":7,"session_id":"Speak-1","stage":"asr_send"})");
}

TEST_F(SpeakForwarderTable, LastVoiceFollowsTheExitThreshold) {
    auto f = make();
    // 0.02 lies between exit (0.01) and entry (0.05). It could not start speech, yet it counts as
    // voice for this instant.
    feed(f, 0.02f, 0ms);
    EXPECT_EQ(activity().last_voice_at, t0_);
    // With hangover 3 this frame is still reported as speech, but it is below the exit threshold,
    // so only last_frame_at moves on. Hangover does not prolong the last voice instant.
    feed(f, 0.005f, 10ms);
    EXPECT_EQ(activity().last_voice_at, t0_) << "a frame below the exit threshold keeps the older voice instant";
    EXPECT_EQ(activity().last_frame_at, t0_ + 10ms);
}

TEST_F(SpeakForwarderTable, GapOverQuarterSecondResetsTheCountersFirst) {
    auto f = make(/*hangover=*/1);
    feed(f, 0.0f, 0ms);  // hangover 1: out of speech at once
    // Both frames are silent and 20 ms apart, so the count runs on: 2 * 160 = 320.
    feed(f, 0.0f, 20ms);
    EXPECT_EQ(activity().silent_samples, 320u);
    // 270 - 20 = 250 ms. The limit itself is still inside, so the third frame adds up to 3 * 160 =
    // 480.
    feed(f, 0.0f, 270ms);  // exactly 250 ms later: no reset
    EXPECT_EQ(activity().observed_samples, 480u);
    // 521 - 270 = 251 ms. Both counters go to zero before this frame is added, which leaves
    // exactly its own 160 rather than 640 or 0.
    feed(f, 0.0f, 521ms);  // 251 ms: reset, then counted
    EXPECT_EQ(activity().silent_samples, 160u);
    EXPECT_EQ(activity().observed_samples, 160u);
}

TEST_F(SpeakForwarderTable, DroppedFrameResetsActivityAndLogsOnFirstAndHundredths) {
    auto f = make(3, /*queue=*/1);
    // With room for one frame and no reader, this send takes the only slot and each of the 200
    // frames after it has to be dropped.
    feed(f, 0.1f, 0ms);  // fills the queue
    EXPECT_TRUE(activity().last_voice_at.has_value());
    // The frames come 1 ms apart, so the cleared counters checked below can't be the work of the
    // gap reset.
    for (int i = 1; i <= 200; ++i)
        EXPECT_EQ(feed(f, 0.1f, std::chrono::milliseconds(i)).outcome, SpeakForwardOutcome::Dropped);
    // A drop clears both counters and the last voice instant even though the dropped frames were
    // loud. Audio that recognition never received must not count as observed.
    auto a = activity();
    EXPECT_EQ(a.observed_samples, 0u);
    EXPECT_EQ(a.silent_samples, 0u);
    EXPECT_FALSE(a.last_voice_at.has_value());
    EXPECT_EQ(a.last_frame_at, t0_) << "the last forwarded frame's instant stays";
    std::vector<std::string> drops;
    // Other console output may lie in between, so the lines are filtered by their message before
    // they are counted.
    for (const auto& l : capture_.lines())
        if (l.find("ASR channel full") != std::string::npos) drops.push_back(l);
    // 200 drops in a row give three lines, at 1, 100 and 200, so a stalled reader does not flood
    // the log.
    ASSERT_EQ(drops.size(), 3u);
    EXPECT_EQ(drops[0], "[realtime:Speak] live forward_task: ASR channel full, dropped_frames=1");
    EXPECT_EQ(drops[1], "[realtime:Speak] live forward_task: ASR channel full, dropped_frames=100");
    EXPECT_EQ(drops[2], "[realtime:Speak] live forward_task: ASR channel full, dropped_frames=200");
    // One send restarts the count.
    (void)rx_->try_receive();
    // Taking one frame out freed the slot. The successful send ends the run of drops, so the next
    // drop counts as number 1 again.
    EXPECT_EQ(feed(f, 0.1f, 300ms).outcome, SpeakForwardOutcome::Sent);
    EXPECT_EQ(f.consecutive_drops(), 0u);
    EXPECT_EQ(feed(f, 0.1f, 301ms).outcome, SpeakForwardOutcome::Dropped);
    EXPECT_EQ(f.consecutive_drops(), 1u);
    // The total is not restarted by a send: 200 drops before it and one after make 201.
    EXPECT_EQ(f.dropped_frames(), 201u);
    rx_.reset();
    // The slot was still occupied when the receiver went away, yet the outcome is Closed, not
    // Dropped, so a caller can tell a finished reader from a slow one.
    EXPECT_EQ(feed(f, 0.1f, 302ms).outcome, SpeakForwardOutcome::Closed);
}

TEST_F(SpeakForwarderTable, LevelOnEveryThirdFrameAndNoneForAnEmptyBlock) {
    // These locals are used in place of make() and the fixture's channel, because make() fixes the
    // input rate at 16 kHz and this test needs a real rate change.
    auto [tx, rx] = runtime::make_channel<infra::asr::AsrAudioFrame>(64);
    // 48 kHz to 16 kHz: a block of 2 samples resamples to nothing.
    SpeakForwarder f({0.05f, 0.01f, 3}, 48000, 16000, "Speak-2", activity_);
    std::vector<std::optional<float>> levels;
    // 480 samples at 48 kHz are 10 ms and become about 160 at 16 kHz. Levels are due on frames 3,
    // 6 and 9: the 3rd has amplitude 0.04, the 6th is silent, and the 9th has only 2 samples.
    const std::pair<float, std::size_t> frames[] = {{0.04f, 480}, {0.04f, 480}, {0.04f, 480}, {0.2f, 480}, {0.2f, 480},
                                                    {0.0f, 480},  {0.2f, 480},  {0.2f, 480},  {0.2f, 2}};
    for (auto [amp, n] : frames) levels.push_back(f.process(frame_of(amp, n), t0_, tx).level);
    ASSERT_EQ(levels.size(), 9u);
    // Indexes are zero-based, so these are frames 1, 2, 4, 5, 7 and 8.
    for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u}) EXPECT_FALSE(levels[i]) << "frame " << i + 1;
    ASSERT_TRUE(levels[2]);
    EXPECT_NEAR(*levels[2], 0.5f, 1e-4) << "rms 0.04 of 0.08";
    ASSERT_TRUE(levels[5]);
    // Frames 4 and 5 were loud at 0.2, so an exact 0 shows that the level comes from the 6th frame
    // alone and is no mean or peak over the three.
    EXPECT_EQ(*levels[5], 0.0f) << "silence";
    EXPECT_FALSE(levels[8]) << "the 9th frame's block came out empty";
    // The empty 9th block advanced the count too. The next level is therefore due on frame 12, the
    // third call below, and is not made up for on frame 10.
    EXPECT_EQ(f.frame_count(), 9u);
    EXPECT_EQ(f.process(frame_of(0.2f, 480), t0_, tx).level, std::nullopt);
    EXPECT_EQ(f.process(frame_of(0.2f, 480), t0_, tx).level, std::nullopt);
    // 0.2 / 0.08 would be 2.5; the level is capped at 1.
    EXPECT_EQ(f.process(frame_of(0.2f, 480), t0_, tx).level, 1.0f) << "above 0.08 rms reads 1";
}

// ---------------------------------------------------------------------------
// sentence collection

AsrResult fin(std::string text, std::optional<double> start, std::optional<double> dur, bool speech_final = false) {
    // The end of the text is start plus duration: 0.2 and 0.8 end at 1.0. Passing nullopt for both
    // leaves the end unknown, so the result can't be judged stale by its time.
    AsrResult r;
    r.text = std::move(text);
    r.is_final = true;
    r.speech_final = speech_final;
    r.audio_start_secs = start;
    r.audio_duration_secs = dur;
    return r;
}

AsrResult utterance_end(double at) {
    // Carries no text, only the instant up to which the utterance is over. It is marked final as
    // well, so the collector has to tell it from a final with blank text by utterance_end_secs.
    AsrResult r;
    r.is_final = true;
    r.utterance_end_secs = at;
    return r;
}

using Sentences = std::vector<std::string>;

// `expected` covers only what `result` releases. Sentences released by the `before` entries are
// not compared; those entries just bring the accumulator into its starting state.
struct CollectCase {
    const char* name;
    std::vector<AsrResult> before;  // collected first, without policy
    AsrResult result;
    bool talking;  // fresh voice and frames
    bool interim_active;
    Sentences expected;
    std::string pending_after;
    // True when pending_since holds a value after the call, meaning text is kept back until the
    // boundary wait decides.
    bool wait_running_after;
};

TEST(SpeakCollection, Table) {
    console::set_echo(false);
    // One fixed instant serves as both the base of the ages and the `now` passed in, so the ages
    // are exactly 10 ms and 600 ms however slowly the table runs.
    const auto now = std::chrono::steady_clock::now();
    SpeakAudioActivityState talking;
    talking.last_frame_at = now - 10ms;
    talking.last_voice_at = now - 10ms;
    // Frames are just as fresh as in `talking`; only the voice is older. The two states thus
    // differ in nothing but the age of the last voice.
    SpeakAudioActivityState quiet;
    quiet.last_frame_at = now - 10ms;
    quiet.last_voice_at = now - 600ms;

    // Staleness is measured against the end committed by a drain. After "Hi there" (0 to 1) the
    // committed end is 1.0, so 0.2 + 0.8 = 1.0 is dropped, and 0.5 + 0.5009 = 1.0009 still falls
    // within the tolerance. In the last row "gamma" ends at 2, before the 3 already collected: its
    // text is appended but starts no wait.
    const CollectCase cases[] = {
        {"complete sentence from a plain final",
         {},
         fin("Hello there. How", 0, 1),
         false,
         false,
         {"Hello there."},
         "How",
         false},
        {"speech final drains everything when quiet",
         {},
         fin("Hello there. How are", 0, 1, true),
         false,
         false,
         {"Hello there.", "How are"},
         "",
         false},
        {"speech final while talking keeps the rest and starts the wait",
         {},
         fin("Hello there. How are", 0, 1, true),
         true,
         false,
         {"Hello there."},
         "How are",
         true},
        {"an outstanding interim counts as talking",
         {},
         fin("Hello there. How are", 0, 1, true),
         false,
         true,
         {"Hello there."},
         "How are",
         true},
        {"utterance end drains when quiet",
         {fin("How are", 0, 1)},
         utterance_end(1.0),
         false,
         false,
         {"How are"},
         "",
         false},
        {"utterance end while talking waits instead",
         {fin("How are", 0, 1)},
         utterance_end(1.0),
         true,
         false,
         {},
         "How are",
         true},
        {"utterance end before the text's end does nothing",
         {fin("How are", 0, 2)},
         utterance_end(1.0),
         false,
         false,
         {},
         "How are",
         false},
        {"utterance end without any final does nothing", {}, utterance_end(1.0), false, false, {}, "", false},
        {"stale final after a drain is dropped",
         {fin("Hi there", 0, 1, true)},
         fin("old words", 0.2, 0.8),
         false,
         false,
         {},
         "",
         false},
        {"a final ending 1 ms after the drain is stale too",
         {fin("Hi there", 0, 1, true)},
         fin("old", 0.5, 0.5009),
         false,
         false,
         {},
         "",
         false},
        {"blank final collects nothing", {}, fin("   ", 0, 1), false, false, {}, "", false},
        {"several sentences in one final",
         {},
         fin("One. Two. Three", 0, 1),
         false,
         false,
         {"One.", "Two."},
         "Three",
         false},
        {"word end time is the end",
         {fin("Hi there", 0, 1, true)},
         [] {
             // 0.2 + 0.5 = 0.7 lies before the committed end 1.0 and would be dropped as stale.
             // The word's end at 2.5 takes precedence and keeps the text.
             auto r = fin("later words.", 0.2, 0.5);  // start+dur says stale, the word says new
             r.words.push_back({"words", "words.", 1.5, 2.5, 0.9});
             return r;
         }(),
         false,
         false,
         {"later words."},
         "",
         false},
        {"older speech final while talking does not start the wait",
         {fin("Alpha beta", 0, 3)},
         fin("gamma", 1, 1, true),
         true,
         false,
         {},
         "Alpha beta gamma",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new accumulator for each case, because committed ends and pending text would otherwise
        // make later cases depend on earlier ones.
        SpeakAccumulator acc;
        for (const auto& b : c.before) collect_speak_final_sentences(acc, b);
        auto got =
            collect_speak_policy_sentences(true, acc, c.result, c.talking ? talking : quiet, c.interim_active, now);
        EXPECT_EQ(got, c.expected);
        // Trimmed, so blanks that joining or splitting leaves at the edges are not part of the
        // expectation.
        EXPECT_EQ(std::string(text::trim(acc.pending_text())), c.pending_after);
        EXPECT_EQ(acc.pending_since.has_value(), c.wait_running_after);
    }
    console::set_echo(true);
}

TEST(SpeakCollection, NewTextEndsTheWaitButARepeatOfTheFlushedTextDoesNot) {
    console::set_echo(false);
    const auto now = std::chrono::steady_clock::now();
    SpeakAccumulator acc;
    collect_speak_final_sentences(acc, fin("Hello there", 0, 1));
    // The text has no sentence end, so collecting keeps it pending and the drain is what releases
    // it. Draining also commits its end, 0 + 1 = 1.0.
    EXPECT_EQ(drain_speak_accumulator(acc), Sentences{"Hello there"});
    EXPECT_EQ(acc.committed_end_secs, 1.0);
    // The flushed text comes back late (its end unknown): the wait stays.
    acc.pending_since = now;
    // Without times the stale check has nothing to compare, so the repeat has to be recognised by
    // its text.
    collect_speak_final_sentences(acc, fin("Hello there", std::nullopt, std::nullopt));
    EXPECT_TRUE(acc.pending_since) << "a repeat of the flushed text does not end the wait";
    // Ends at 1.1 + 0.5 = 1.6, beyond the committed 1.0, so it is neither stale nor a repeat.
    collect_speak_final_sentences(acc, fin("more words", 1.1, 0.5));
    EXPECT_FALSE(acc.pending_since) << "new speech ends the wait";
    console::set_echo(true);
}

TEST(SpeakCollection, GapAfterCommittedTextStartsAFreshUtterance) {
    console::set_echo(false);
    SpeakAccumulator acc;
    // The speech final drains the accumulator at once: its end moves to committed_end_secs, and
    // last_final_end_secs is cleared for the next utterance.
    collect_speak_final_sentences(acc, fin("First part", 0, 1, true));
    EXPECT_EQ(acc.committed_end_secs, 1.0);
    EXPECT_FALSE(acc.last_final_end_secs);
    // Starts 2 s after the committed end. The complete sentence is released directly and leaves
    // nothing pending, so the committed end moves on to 3 + 1 = 4.
    auto got = collect_speak_final_sentences(acc, fin("Second part.", 3, 1));
    EXPECT_EQ(got, Sentences{"Second part."});
    EXPECT_EQ(acc.committed_end_secs, 4.0);
    console::set_echo(true);
}

// ---------------------------------------------------------------------------
// the boundary wait

TEST(SpeakBoundaryWait, Table) {
    console::set_echo(false);
    const auto t0 = std::chrono::steady_clock::now();
    // Sample counts are at 16 kHz, so 16000 is one second. The wait ends in one of two ways: after
    // 1 s with 16000 silent samples, or after 2 s with 32000 observed ones even if none were
    // silent. Both also need pending text, no outstanding interim, and a last frame at most 250 ms
    // old.
    struct Row {
        const char* name;
        std::chrono::milliseconds waited;
        std::uint64_t silent;
        std::uint64_t observed;
        // nullopt leaves last_frame_at unset, which counts like a stopped capture: without a
        // recent frame the silence can't be believed.
        std::optional<std::chrono::milliseconds> frame_age;
        bool interim;
        bool pending;
        bool expected;
    };
    const Row rows[] = {
        {"under one second", 999ms, 16000, 40000, 10ms, false, true, false},
        {"one second of silence, frames fresh", 1000ms, 16000, 16000, 10ms, false, true, true},
        {"one second but too little silence", 1500ms, 15999, 30000, 10ms, false, true, false},
        {"silence but frames stale", 1500ms, 16000, 16000, 251ms, false, true, false},
        {"frames exactly 250 ms old are fresh", 1500ms, 16000, 16000, 250ms, false, true, true},
        {"two seconds with two seconds observed", 2000ms, 0, 32000, 10ms, false, true, true},
        {"two seconds with less observed", 2500ms, 0, 31999, 10ms, false, true, false},
        {"two seconds, frames stopped", 5000ms, 16000, 32000, 2s, false, true, false},
        {"no frame at all", 5000ms, 16000, 32000, std::nullopt, false, true, false},
        {"interim outstanding", 5000ms, 16000, 32000, 10ms, true, true, false},
        {"no pending text", 5000ms, 16000, 32000, 10ms, false, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        SpeakAccumulator acc;
        // The words have no closing punctuation, so they stay pending instead of being released as
        // a sentence.
        if (r.pending) collect_speak_final_sentences(acc, fin("unfinished words", 0, 1));
        // Set after the text is collected, because collecting new text ends a running wait and
        // would clear the value again.
        acc.pending_since = t0;
        SpeakAudioActivityState a;
        a.silent_samples = r.silent;
        a.observed_samples = r.observed;
        const auto now = t0 + r.waited;
        if (r.frame_age) a.last_frame_at = now - *r.frame_age;
        // Each limit is tested from both sides: 999 against 1000 ms, 15999 against 16000 silent,
        // 31999 against 32000 observed, 250 against 251 ms.
        EXPECT_EQ(should_flush_speak_boundary_wait(acc, a, r.interim, now), r.expected);
    }
    SpeakAccumulator no_wait;
    collect_speak_final_sentences(no_wait, fin("unfinished words", 0, 1));
    SpeakAudioActivityState a;
    a.silent_samples = 16000;
    a.last_frame_at = t0;
    EXPECT_FALSE(should_flush_speak_boundary_wait(no_wait, a, false, t0 + 5s)) << "no wait running";
    console::set_echo(true);
}

// ---------------------------------------------------------------------------
// payloads

TEST(SpeakStreamPayloads, Table) {
    struct Row {
        std::string message;
        std::string error_payload;
        std::string interrupted_stage;
    };
    // A prefix counts only at the very start and with its colon. "SPEECH_LLM_ERROR: " is stripped
    // from the message, and what then stands before the next colon becomes serverCode only if it
    // looks like an upper-case code: "LLM_BAD_RESPONSE" does, while "Bad_code", "BAD CODE" and an
    // empty one stay plain text. A rule violation gives the same payload with or without the
    // prefix.
    const Row rows[] = {
        {"boom", R"({"direction":"speak","stage":"tts","message":"boom"})", "tts"},
        {"TTS returned empty PCM stream",
         R"({"direction":"speak","stage":"tts","message":"TTS returned empty PCM stream"})", "tts"},
        {"SPEECH_LLM_ERROR: LLM_BAD_RESPONSE: model said no",
         R"({"direction":"speak","stage":"llm","serverCode":"LLM_BAD_RESPONSE","message":"LLM_BAD_RESPONSE: model said no"})",
         "llm"},
        {"SPEECH_LLM_ERROR: Bad_code: text", R"({"direction":"speak","stage":"llm","message":"Bad_code: text"})",
         "llm"},
        {"SPEECH_LLM_ERROR: BAD CODE: text", R"({"direction":"speak","stage":"llm","message":"BAD CODE: text"})",
         "llm"},
        {"SPEECH_LLM_ERROR: :leading colon", R"({"direction":"speak","stage":"llm","message":":leading colon"})",
         "llm"},
        {"AUDIO_DEVICE_NOT_FOUND: Parlanto Microphone",
         R"({"direction":"speak","stage":"playback","service":"audio","code":"AUDIO_ROUTE_UNAVAILABLE","message":"AUDIO_DEVICE_NOT_FOUND: Parlanto Microphone","retryable":false})",
         "playback"},
        {"AUDIO_DEVICE_ERROR: x",
         R"({"direction":"speak","stage":"playback","service":"audio","code":"AUDIO_ROUTE_UNAVAILABLE","message":"AUDIO_DEVICE_ERROR: x","retryable":false})",
         "playback"},
        {"AUDIO_PLATFORM_UNSUPPORTED: y",
         R"({"direction":"speak","stage":"playback","service":"audio","code":"AUDIO_PLATFORM_UNSUPPORTED","message":"AUDIO_PLATFORM_UNSUPPORTED: y","retryable":false})",
         "playback"},
        {"failed: AUDIO_DEVICE_NOT_FOUND: late",
         R"({"direction":"speak","stage":"tts","message":"failed: AUDIO_DEVICE_NOT_FOUND: late"})", "tts"},
        {"AUDIO_DEVICE_NOT_FOUND without colon",
         R"({"direction":"speak","stage":"tts","message":"AUDIO_DEVICE_NOT_FOUND without colon"})", "tts"},
        {"TRANSLATION_RULE_VIOLATION: kept term",
         R"({"direction":"speak","stage":"llm","code":"LLM_BAD_RESPONSE","serverCode":"LLM_BAD_RESPONSE","message":"TRANSLATION_RULE_VIOLATION: kept term","retryable":false})",
         "llm"},
        {"SPEECH_LLM_ERROR: TRANSLATION_RULE_VIOLATION: kept term",
         R"({"direction":"speak","stage":"llm","code":"LLM_BAD_RESPONSE","serverCode":"LLM_BAD_RESPONSE","message":"TRANSLATION_RULE_VIOLATION: kept term","retryable":false})",
         "llm"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        auto payload = to_payload(speak_stream_error(r.message));
        // The dump fixes the key order as well as the values.
        EXPECT_EQ(payload.dump(), r.error_payload);
        // ordered_json keeps the keys in the order written here; the default json type would sort
        // them, and the text would differ.
        const nlohmann::ordered_json interrupted{
            {"direction", "speak"}, {"stage", r.interrupted_stage}, {"message", r.message}};
        // The stage comes from the error payload just built, so both events must agree on it. The
        // message is the raw one: here "SPEECH_LLM_ERROR: " stays in front, although the error
        // payload strips it.
        EXPECT_EQ(speak_interrupted_payload(payload["stage"].get<std::string>(), r.message).dump(), interrupted.dump());
    }
}

// Beside what its text tells, the sentence's error keeps its own keys (a
// service reply's status and code) as "personText", last.
TEST(SpeakStreamPayloads, TheErrorsOwnKeysComeLast) {
    // The text has no known prefix, so the stage stays "tts" and no serverCode appears at the top
    // level. The reply's status and code show up only inside personText.
    Error refused("rate_limited: Too many requests");
    refused.set_service_reply(429, "rate_limited");
    EXPECT_EQ(
        to_payload(speak_stream_error(refused)).dump(),
        R"({"direction":"speak","stage":"tts","message":"rate_limited: Too many requests","personText":{"httpStatus":429,"serverCode":"rate_limited"}})");
    // Here the code appears twice from two sources: the outer serverCode is parsed from the
    // message, the inner one comes from set_service_reply.
    Error speech("SPEECH_LLM_ERROR: PROVIDER_TIMEOUT: slow");
    speech.set_service_reply(504, "PROVIDER_TIMEOUT");
    EXPECT_EQ(
        to_payload(speak_stream_error(speech)).dump(),
        R"({"direction":"speak","stage":"llm","serverCode":"PROVIDER_TIMEOUT","message":"PROVIDER_TIMEOUT: slow","personText":{"httpStatus":504,"serverCode":"PROVIDER_TIMEOUT"}})");
}

}  // namespace
}  // namespace parlanto::realtime
