// The listen caption task on scripted recognition results (a fast clock and a
// short tick stand in for the 3 s pending timer), the provisional throttle,
// and caption publication into real transcript files in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "scripted_llm.h"
#include "realtime/core/shell_outlets.h"
#include "realtime/listen/caption_publish.h"
#include "realtime/core/realtime_state.h"
#include "realtime/listen/caption_task.h"
#include "shell_recorder.h"
#include "sim_process.h"
#include "support/console.h"
#include "transcript/labels.h"
#include "transcript/storage.h"
#include "support/eventually.h"

namespace parlanto::realtime {
namespace {

using namespace std::chrono_literals;
using infra::asr::AsrResult;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Polls every 2 ms, because on the fast clock that is already 50 ms of the task's time.
bool eventually(auto f, std::chrono::milliseconds within) { return test::eventually(f, within, 2ms); }

// Leaves is_final and speech_final at their defaults. The start time is optional, as it matters
// only to tests that place results in the audio.
AsrResult interim(std::string text, std::optional<double> start = std::nullopt) {
    AsrResult r;
    r.text = std::move(text);
    r.audio_start_secs = start;
    r.word_confidence = 0.9;
    return r;
}

// speech_final has no default because it decides the path: true finishes the caption at once,
// while false leaves an unfinished sentence pending.
AsrResult final_result(std::string text, bool speech_final, double word_conf = 0.9,
                       std::optional<double> start = std::nullopt) {
    AsrResult r = interim(std::move(text), start);
    r.is_final = true;
    r.speech_final = speech_final;
    r.word_confidence = word_conf;
    return r;
}

// ---------------------------------------------------------------------------
// the caption task on its own: results from the test, jobs left in the queue

class CaptionTaskTest : public ::testing::Test {
protected:
    // 25x: one 120 ms tick is 3 s on the task's clock (faster, a starved
    // machine's late tick would reach the 10 s maximum, and a wrong reason).
    static constexpr int kSpeed = 25;

    void SetUp() override { console::set_echo(false); }
    // A test that ended its task has emptied task_, so this step is skipped. In other cases the
    // task is stopped and joined here, before the members it uses are destroyed.
    void TearDown() override {
        if (task_) {
            stop_.send(true);
            EXPECT_TRUE(task_.join(3000ms));
        }
        console::set_echo(true);
    }

    // Can be called again in one test after stop(), with the gate, statistics and dispatcher
    // carried over. Passing false for fast leaves the task's own timing in place.
    void start(std::string source = "en", bool fast = true) {
        // A new signal for each start, because the last stop() left the old one at true and a new
        // task would end at once.
        stop_ = runtime::Watch<bool>(false);
        auto [tx, rx] = runtime::make_channel<AsrResult>(64);
        tx_.emplace(std::move(tx));
        TranslateTaskTiming timing;
        if (fast) {
            const auto origin = Clock::now();
            // 3000 ms / 25 gives a real tick of 120 ms.
            timing.idle_tick = 3000ms / kSpeed;
            // Stretches the time since the start by 25, so 120 ms of real time reads as 3 s. The
            // time still grows steadily, which the task's timeouts rely on.
            timing.now = [origin] { return origin + (Clock::now() - origin) * kSpeed; };
        }
        // The gate, voice flag, statistics and dispatcher are the fixture's own, so a test can
        // change or read them while the task runs. No worker is started, so handed-over sentences
        // stay in the queue for queued().
        TranslateTaskInputs in{.outlets = RealtimeHost(shell_.app).outlets(),
                               .role = PipelineRole::Listen,
                               .source_lang = std::move(source),
                               .llm = llm_,
                               .results = std::move(rx),
                               .stop = stop_.subscribe(),
                               .target_lang = std::make_shared<SharedValue<std::string>>("ja"),
                               .gate = gate_,
                               .vad_speech = vad_,
                               .context_pack = std::make_shared<SharedValue<std::optional<std::string>>>(std::nullopt),
                               .stats = stats_,
                               .dispatcher = dispatcher_,
                               .timing = std::move(timing)};
        task_ = rt_.spawn_abortable(translate_task(std::move(in)), "translate_task");
    }

    void send(AsrResult r) { ASSERT_EQ(tx_->blocking_send(std::move(r), 1000ms), runtime::SendResult::Ok); }

    // Joins the task, so whatever it printed or queued on its way out is there when this returns.
    // Emptying task_ keeps TearDown from joining it again.
    void stop() {
        stop_.send(true);
        ASSERT_TRUE(task_.join(3000ms));
        task_ = {};
    }

    // Waits for a line to appear, whereas count() looks once at what is there now. Use count() for
    // absence only after the task has got far enough.
    bool line(std::string_view text, std::chrono::milliseconds within = 2000ms) {
        return eventually([&] { return count(text) > 0; }, within);
    }
    std::size_t count(std::string_view text) {
        std::size_t n = 0;
        for (const auto& l : capture_.lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    // Takes the worker's place and empties the queue, so a second call returns only what was added
    // since. Sentences of several jobs are joined into one list in order.
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        for (auto& job : dispatcher_.drain_pending())
            for (auto& s : job.sentences) out.push_back(s);
        return out;
    }

    console::Capture capture_;
    test::RecordedApp shell_;
    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    std::shared_ptr<rules_test::ScriptedLlm> llm_ = std::make_shared<rules_test::ScriptedLlm>();
    // Starts active at epoch 1, the same epoch that stats_ is given below. The epoch test relies
    // on both when it expects "1→3".
    ListenProcessingGate gate_{true};
    VadSpeech vad_ = std::make_shared<std::atomic<bool>>(false);
    runtime::Watch<bool> stop_{false};
    std::optional<runtime::Sender<AsrResult>> tx_;
    ListenFinalTranslationDispatcher dispatcher_ = ListenFinalTranslationDispatcher::create();
    SharedTranslationStats stats_ = std::make_shared<ListenTranslationStats>(1);
    runtime::TaskHandle task_;
};

// Each interim publishes the whole list of drafts again with the newest text. A speech-final
// result then empties the list, makes the caption pending and hands the sentence over.
TEST_F(CaptionTaskTest, DraftsGrowWithInterimsAndSpeechFinalClearsThem) {
    start();
    send(interim("Hello"));
    send(interim("Hello there"));
    send(interim("Hello there my"));
    ASSERT_TRUE(shell_.wait_for("realtime-caption-drafts", 3, 2000ms));
    auto drafts = shell_.named("realtime-caption-drafts");
    // The id is made at run time, so it is taken from the event itself. All the rest must match to
    // the character, with the keys in the alphabetical order that the JSON library writes.
    EXPECT_EQ(drafts[0].dump(), R"({"segments":[{"id":")" + drafts[0]["segments"][0]["id"].get<std::string>() +
                                    R"(","original":"Hello","revision":1}],"sourceLang":"en","targetLang":"ja"})");
    EXPECT_EQ(drafts[2]["segments"][0]["original"], "Hello there my");

    send(final_result("Hello there my friend.", true));
    // The fourth event is the clearing one, after the three drafts.
    ASSERT_TRUE(shell_.wait_for("realtime-caption-drafts", 4, 2000ms));
    drafts = shell_.named("realtime-caption-drafts");
    EXPECT_EQ(drafts.back().dump(), R"({"segments":[]})");
    auto pending = shell_.named("realtime-segment-pending");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["original"], "Hello there my friend.");
    EXPECT_EQ(queued(), std::vector<std::string>{"Hello there my friend."});
    // The length counts the full stop and the blanks: 5 + 1 + 5 + 1 + 2 + 1 + 7 = 22.
    EXPECT_TRUE(line("[realtime:Listen] final: word_conf=0.90, text_len=22"));
}

// A final below the confidence limit is skipped at first but remembered, and a stop with an active
// gate still hands it over.
TEST_F(CaptionTaskTest, LowConfidenceFinalIsFedOnStop) {
    start();
    send(final_result("Hello there.", false));
    // 0.59 lies just under the limit of 0.6, so this result is held back though it is a final.
    send(final_result("Good morning everyone", false, 0.59));
    ASSERT_TRUE(line(R"([realtime:Listen] ⏭ low word_conf (0.59<0.6), skipped: "Good morning everyone")"));
    // "Hello there." is a complete sentence and goes out even without speech_final. Reading the
    // queue here also empties it, so the check after the stop sees only what the stop added.
    EXPECT_EQ(queued(), std::vector<std::string>{"Hello there."});
    stop();
    EXPECT_EQ(count(R"([realtime:Listen] feed last_text on stop: "Good morning everyone")"), 1u);
    EXPECT_EQ(count("[realtime:Listen] enqueue flush stop: 1 sentence(s)"), 1u);
    EXPECT_EQ(queued(), std::vector<std::string>{"Good morning everyone"});
    EXPECT_TRUE(line("translation_stats epoch=1 event=summary"));
    EXPECT_TRUE(line("[realtime:Listen] translate_task stopped"));
}

// The same unfinished sentence is released in two ways. While speech goes on it waits for the 10 s
// maximum, and in silence the first idle tick lets it go.
TEST_F(CaptionTaskTest, PendingFinalWaitsForSilenceOrTheMaximum) {
    struct Case {
        bool vad;
        std::string_view reason;
    };
    for (const Case c : {Case{true, "max_timeout"}, Case{false, "vad_silent+idle"}}) {
        SCOPED_TRACE(c.reason);
        // Both rounds print similar lines, so the old ones are removed or the second round would
        // find the first round's.
        capture_.clear();
        vad_->store(c.vad);
        start();
        send(final_result("We will start with the budget", false));
        ASSERT_TRUE(line(
            R"([realtime:Listen] pending (speech_final=false): word_conf=0.90, text="We will start with the budget")"));
        // On the task's clock ticks fall at about 3, 6, 9 and 12 s, so the maximum of 10 s is
        // noticed near 12 s. That is about 480 ms of real time, well inside the limit.
        ASSERT_TRUE(line(fmt::format("⏰ pending timeout ({}, elapsed=", c.reason), 3000ms));
        const auto deferred = count("⏰ timeout deferred");
        if (c.vad) {
            // Ticks at about 3, 6 and 9 s defer while speech goes on; the
            // reason above shows the first to fire came at the maximum. A
            // starved machine's late ticks defer fewer times, never more.
            EXPECT_LE(deferred, 3u);
            // Each deferral must name speech as its cause.
            EXPECT_EQ(count("vad_speech=true"), deferred);
        } else {
            EXPECT_EQ(deferred, 0u);
        }
        EXPECT_TRUE(line("[realtime:Listen] enqueue flush timeout: 1 sentence(s)"));
        std::vector<std::string> got;  // the line is printed just before the hand-over
        EXPECT_TRUE(eventually(
            [&] {
                // Each poll empties the queue, so the sentences are gathered across polls and not
                // compared poll by poll.
                for (auto& s : queued()) got.push_back(s);
                return !got.empty();
            },
            2000ms));
        EXPECT_EQ(got, std::vector<std::string>{"We will start with the budget"});
        EXPECT_TRUE(eventually(
            [&] { return shell_.named("realtime-caption-drafts").back().dump() == R"({"segments":[]})"; }, 2000ms));
        // Ends this round's task, so that start() can launch a new one for the next case.
        stop();
    }
}

// A pause and resume between two results must drop what was pending and start the statistics over,
// while the old counts are still printed once.
TEST_F(CaptionTaskTest, ANewEpochResetsStateAndStats) {
    start();
    gate_.add_forwarded(16000 * 10);
    send(final_result("Before the pause", false));
    ASSERT_TRUE(line("pending (speech_final=false)"));
    // Set by hand to a number the task would not reach here, so the summary shows the old counts
    // (4) and the reset line shows the new ones (0).
    stats_->final_calls.store(4);
    // The invalidate and the resume each raise the epoch by one, which takes it from 1 to 3. The
    // task notices when the next result arrives.
    gate_.invalidate();
    gate_.resume();
    send(interim("After", 11.0));
    ASSERT_TRUE(line("[realtime:Listen] processing epoch changed 1→3, resetting translate state"));
    EXPECT_TRUE(
        line("translation_stats epoch=1 event=summary_before_epoch_reset provisional_started=0 displayed=0 "
             "stale=0 final_calls=4 final_sentences=0"));
    EXPECT_TRUE(
        line("translation_stats epoch=3 event=reset provisional_started=0 displayed=0 stale=0 final_calls=0 "
             "final_sentences=0"));
    // The result under the new epoch is processed as usual; the old pending
    // final is gone, so a stop hands nothing of it over.
    ASSERT_TRUE(shell_.wait_for("realtime-caption-drafts", 2, 2000ms));
    EXPECT_EQ(shell_.named("realtime-caption-drafts").back()["segments"][0]["original"], "After");
    stop();
    // The stop feeds neither the sentence from before the pause nor the open interim "After".
    EXPECT_TRUE(queued().empty());
}

// With an inactive gate a stop hands over nothing, unlike the stop with an active gate in the
// low-confidence test. The caption text stays in the shared reading captions.
TEST_F(CaptionTaskTest, StopWithInactiveGateHandsNothingOverAndKeepsTheCaptions) {
    start();
    send(interim("Open words here"));
    send(final_result("Open words here today", false));
    ASSERT_TRUE(line("pending (speech_final=false)"));
    // Noted now and compared after the stop, to show that the captions were not started over.
    std::uint64_t session_before = 0;
    {
        std::lock_guard lock(dispatcher_.reading_captions->mu);
        session_before = dispatcher_.reading_captions->captions.session();
    }
    // One drafts event for the interim and one for the final. Both must be in before the count is
    // taken, or a late one would look like a change made by the stop.
    ASSERT_TRUE(shell_.wait_for("realtime-caption-drafts", 2, 2000ms));
    const auto drafts_before = shell_.named("realtime-caption-drafts").size();
    // There is no resume() after this, so the gate is still inactive when the stop arrives.
    gate_.invalidate();
    stop();
    // Gives an unwanted drafts event time to appear before the count is compared.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(count("feed last_text on stop"), 0u);
    EXPECT_EQ(shell_.named("realtime-caption-drafts").size(), drafts_before);
    // The captions on screen stay for the stop command to save.
    std::lock_guard lock(dispatcher_.reading_captions->mu);
    const auto& captions = dispatcher_.reading_captions->captions;
    EXPECT_EQ(captions.session(), session_before);
    // The sentence was not handed over, so it is an open caption and not a pending one. The final
    // replaced the interim's text in that same caption, which is why there is one and not two.
    EXPECT_TRUE(captions.pending().empty());
    ASSERT_EQ(captions.captions().size(), 1u);
    EXPECT_EQ(captions.captions()[0].original, "Open words here today");
}

// The end of the result queue must flush open text just as a stop does, but here the task ends by
// itself without the stop signal.
TEST_F(CaptionTaskTest, ClosedResultQueueFlushesWithClose) {
    start();
    send(interim("How are"));
    send(final_result("Hello there.", false, 0.9, 1.0));
    send(interim("How are you", 2.0));
    // All three results must be handled before the channel closes, so that the last interim is the
    // text left to flush.
    ASSERT_TRUE(shell_.wait_for("realtime-caption-drafts", 3, 2000ms));
    // Destroying the only sender closes the channel, and the task leaves its loop when it finds
    // nothing more to receive.
    tx_.reset();  // the recognition side goes away
    ASSERT_TRUE(task_.join(3000ms));
    task_ = {};
    EXPECT_EQ(count(R"([realtime:Listen] feed last_text on close: "How are you")"), 1u);
    // The finished sentence was handed over when it came, so it stands before the interim that the
    // close added.
    EXPECT_EQ(queued(), (std::vector<std::string>{"Hello there.", "How are you"}));
}

// ---------------------------------------------------------------------------
// throttle

TEST(ProvisionalThrottle, EnoughTextAndSpacing) {
    struct Step {
        std::string text;
        double at;  // seconds
        bool expected;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // A first request needs two words, one long word or four CJK characters. Once CJK is present
    // only CJK counts, so "ok 你好" has two and is refused. Later requests need 1.2 s since the last
    // start and enough new text: one more word is enough without CJK, while with CJK two new
    // characters are too few and four will do. Text that does not extend the last one is judged
    // like a first text.
    const std::vector<Case> cases = {
        {"one short word", {{"hello", 0, false}}},
        {"two words", {{"hello there", 0, true}}},
        {"one long word", {{"Supercalifragilistic", 0, true}}},
        {"two CJK", {{"你好", 0, false}}},
        {"four CJK", {{"你好世界", 0, true}}},
        {"CJK present, only two", {{"ok 你好", 0, false}}},
        {"spacing",
         {{"hello there", 0, true},
          {"hello there my good friends", 1.19, false},
          {"hello there my good friends", 1.2, true}}},
        {"growth without CJK", {{"hello there", 0, true}, {"hello there friends", 1.2, true}}},
        {"equal text", {{"hello there", 0, true}, {"hello there", 1.2, false}}},
        {"CJK growth", {{"你好世界", 0, true}, {"你好世界今天", 1.2, false}, {"你好世界今天天气", 2.4, true}}},
        {"not an extension", {{"hello there", 0, true}, {"bye", 1.2, false}, {"good night", 2.4, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The throttle remembers the text and time of its last start, so each case needs a fresh
        // one.
        ProvisionalTranslationThrottle t;
        const auto origin = Clock::time_point{} + 100s;
        for (const auto& s : c.steps) {
            // Time is passed in by the test, so the steps run without waiting and the 1.2 s limit
            // can be tried from both sides.
            const auto at = origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.at));
            EXPECT_EQ(t.should_start(s.text, at), s.expected) << s.text;
        }
    }
}

TEST(ProvisionalThrottle, TextUnits) {
    // Words, CJK characters, then characters without blanks and ASCII punctuation: "hello, world!"
    // gives 2, 0 and 5 + 5 = 10.
    EXPECT_EQ(provisional_text_units("hello, world!"), (ProvisionalTextUnits{2, 0, 10}));
    // The CJK full stop counts as CJK, so "你好。" gives 3, and with "ok" the last number is 3 + 2 =
    // 5.
    EXPECT_EQ(provisional_text_units(" 你好。 ok "), (ProvisionalTextUnits{2, 3, 5}));
    // The wide CJK space counts as a CJK character but makes no word.
    EXPECT_EQ(provisional_text_units("\u3000"), (ProvisionalTextUnits{0, 1, 0}));
}

// ---------------------------------------------------------------------------
// publication without a caption and the auto-save operations

class Publication : public ::testing::Test {
protected:
    // There is no runtime or caption task here. The tests call the publishing function directly,
    // and it reaches the state and the transcript folder through the objects managed by the app.
    void SetUp() override {
        console::set_echo(false);
        shell_.app.manage(state_);
        shell_.app.manage(std::make_shared<transcript::TranscriptConfig>(transcript::TranscriptConfig{dir_.dir / "t"}));
    }
    void TearDown() override { console::set_echo(true); }

    // Before the first save the folder does not exist, and iterating over a missing folder would
    // throw, so that case returns an empty list.
    std::vector<std::filesystem::path> files() {
        std::vector<std::filesystem::path> out;
        if (!std::filesystem::exists(dir_.dir / "t")) return out;
        for (auto& e : std::filesystem::directory_iterator(dir_.dir / "t")) out.push_back(e.path());
        return out;
    }
    // A file that can't be opened reads as empty text, so a test then fails at its check of the
    // contents.
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Takes the transcript's own lock, so a caller must not already hold it.
    void set_auto_save(bool on) {
        std::lock_guard lock(state_->transcript->mu);
        state_->transcript->saved.auto_save = on;
    }

    console::Capture capture_;
    test::TempDir dir_{"parlanto-publish-"};
    test::RecordedApp shell_;
    std::shared_ptr<SharedRealtimeState> state_ = std::make_shared<SharedRealtimeState>();
};

// A segment published without a caption, the nullptr below, has neither id nor revision, so both
// are null in the event. It is saved like any other.
TEST_F(Publication, HandRecordedSegmentIsPublishedAndSaved) {
    set_auto_save(true);
    {
        std::lock_guard lock(state_->transcript->mu);
        state_->transcript->saved.header_lang = "en";  // no languages from the UI yet
    }
    emit_listen_caption(RealtimeHost(shell_.app).outlets(), nullptr, "Good morning.", "おはようございます。",
                        std::nullopt, "en", "ja");
    ASSERT_TRUE(shell_.wait_for("realtime-segment", 1, 2000ms));
    EXPECT_EQ(
        shell_.named("realtime-segment")[0].dump(),
        R"({"id":null,"original":"Good morning.","revision":null,"sourceLang":"en","targetLang":"ja","translated":"おはようございます。"})");
    auto f = files();
    ASSERT_EQ(f.size(), 1u);
    const std::string body = read(f[0]);
    // The header is written from the languages set by the UI. None were set, so it reads auto and
    // unknown although the segment itself carries en and ja.
    EXPECT_NE(body.find("source=auto target=unknown"), std::string::npos) << body;
    EXPECT_NE(body.find("> Good morning.\nおはようございます。\n"), std::string::npos) << body;
}

// The first segment comes while auto-save is off, and the second is blank on both sides. Both are
// still shown as events, but neither opens a transcript.
TEST_F(Publication, AutoSaveOffOrBlankWritesNothing) {
    emit_listen_caption(RealtimeHost(shell_.app).outlets(), nullptr, "Hi.", "やあ。", std::nullopt, "en", "ja");
    set_auto_save(true);
    emit_listen_caption(RealtimeHost(shell_.app).outlets(), nullptr, "  ", "\n", std::nullopt, "en", "ja");
    // Both captions have to be out before the folder is checked, or the check could come too early
    // to mean anything.
    ASSERT_TRUE(shell_.wait_for("realtime-segment", 2, 2000ms));
    EXPECT_TRUE(files().empty());
    std::lock_guard lock(state_->transcript->mu);
    EXPECT_FALSE(state_->transcript->saved.transcript_session);
}

// A failed save is reported once and leaves nothing behind that stops the next segment from
// opening a session.
TEST_F(Publication, FailedSessionCreationIsRetriedByTheNextSegment) {
    set_auto_save(true);
    std::filesystem::create_directories(dir_.dir);
    // A plain file with the folder's name makes it impossible to create the folder.
    std::ofstream(dir_.dir / "t") << "a file where the folder should be";
    emit_listen_caption(RealtimeHost(shell_.app).outlets(), nullptr, "One.", "一。", std::nullopt, "en", "zh");
    ASSERT_TRUE(shell_.wait_for("transcript-save-error", 1, 2000ms));
    // The event has no details, so the cause is found only in the console line checked next.
    EXPECT_EQ(shell_.named("transcript-save-error")[0].dump(), "null");
    EXPECT_EQ(capture_.with_prefix("[transcript] append failed: ").size(), 1u);
    std::filesystem::remove(dir_.dir / "t");
    emit_listen_caption(RealtimeHost(shell_.app).outlets(), nullptr, "Two.", "二。", std::nullopt, "en", "zh");
    // The second event counts both captions, so the first was shown even though its line could not
    // be saved.
    ASSERT_TRUE(shell_.wait_for("realtime-segment", 2, 2000ms));
    EXPECT_EQ(shell_.named("transcript-save-error").size(), 1u);
    auto f = files();
    ASSERT_EQ(f.size(), 1u);
    const std::string body = read(f[0]);
    // The segment that failed is not saved later: the file begins with the one that came after it.
    EXPECT_EQ(body.find("One."), std::string::npos);
    EXPECT_NE(body.find("> Two.\n二。\n"), std::string::npos);
}

// A caption and its transcript line take the transcript's own lock, never
// the app-wide one: a command holding the realtime record holds up neither.
TEST_F(Publication, NeedsNoAppWideLock) {
    set_auto_save(true);
    // Held by the test thread while another thread publishes. It is a unique_lock so that it can
    // be released before the join below.
    std::unique_lock held(state_->mu);
    // Runs on its own thread because a call that did wait for the held lock would otherwise block
    // the test thread itself.
    std::thread publisher([&] {
        emit_listen_caption(RealtimeHost(shell_.app).outlets(), nullptr, "Held.", "保持。", std::nullopt, "en", "ja");
    });
    const bool seen = shell_.wait_for("realtime-segment", 1, 10000ms);
    // Skipped when the caption was not seen, which saves a second 10 s wait. The contents are
    // polled because the file can exist before its line is written.
    const bool written =
        seen && test::eventually(
                    [&] {
                        auto f = files();
                        return f.size() == 1 && read(f[0]).find("> Held.\n保持。\n") != std::string::npos;
                    },
                    10000ms);
    // The lock must go before the join. A publisher that was waiting for it can then finish, and
    // the test fails at the checks below and does not hang.
    held.unlock();
    publisher.join();
    EXPECT_TRUE(seen) << "the caption waited for the app-wide lock";
    EXPECT_TRUE(written) << "the transcript line waited for the app-wide lock";
}

// The session takes its languages from the direction of the segment that opens it, and unconfirmed
// text is added to that same session.
TEST_F(Publication, LanguagesOfTheDirectionAndUnconfirmedLabel) {
    // Both directions are set, en to zh and zh to en. A "speak" segment opens the session, so it
    // has to be recorded as zh to en.
    update_transcript_languages(*state_, TranscriptLanguages{"en", "zh", "zh", "en", "zh"});
    set_auto_save(true);
    transcript::TranscriptConfig config{dir_.dir / "t"};
    // Held to the end, because the appends and the session are used directly. Auto-save is
    // switched on above since that call takes the same lock.
    std::lock_guard lock(state_->transcript->mu);
    auto& st = state_->transcript->saved;
    ASSERT_TRUE(st.append_auto_saved_segment(config, "speak", "type", "你好", "Hello"));
    ASSERT_TRUE(st.append_auto_saved_unconfirmed_segment(config, "half a sentence"));
    ASSERT_TRUE(st.transcript_session);
    EXPECT_EQ(st.transcript_session->source_lang, "zh");
    EXPECT_EQ(st.transcript_session->target_lang, "en");
    // The unconfirmed line counts as a segment as well: 1 + 1 = 2.
    EXPECT_EQ(st.transcript_session->segment_count, 2u);
    const std::string body = read(st.transcript_session->path);
    EXPECT_NE(body.find(transcript::unconfirmed_original("zh", "half a sentence")), std::string::npos) << body;
}

}  // namespace
}  // namespace parlanto::realtime
