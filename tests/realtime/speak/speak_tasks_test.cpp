// The speak sentence, batch and synthesis tasks on scripted recognition
// results, a scripted language model, a scripted synthesis provider and a
// recording sentence playback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "scripted_llm.h"
#include "realtime/core/shell_outlets.h"
#include "realtime/core/realtime_state.h"
#include "realtime/speak/speak_batch.h"
#include "realtime/speak/speak_sentences.h"
#include "realtime/speak/tts_task.h"
#include "shell_recorder.h"
#include "support/console.h"
#include "support/eventually.h"

namespace parlanto::realtime {
namespace {

using namespace std::chrono_literals;
using diagnostics::latency::LatencyTrace;
using infra::asr::AsrResult;
using infra::tts::PcmItem;
using infra::tts::TtsPcm;
using nlohmann::json;

// Local shorthand with a 3 s default limit. Tests use it to wait for something a task does on
// another thread, where a direct check would race with that task.
bool eventually(auto f, std::chrono::milliseconds within = 3000ms) { return test::eventually(f, within, 2ms); }

// ---------------------------------------------------------------------------
// scripted synthesis and a recording playback

TtsPcm block(std::size_t samples, std::uint32_t rate = 24000, std::uint16_t channels = 1, float value = 0.1f) {
    // samples is the length of the float buffer over all channels, not frames per channel: a tenth
    // of a second of 48 kHz stereo is 9,600 here, not 4,800.
    return TtsPcm{std::vector<float>(samples, value), rate, channels};
}

// Synthesis provider that answers by sentence text. Synthesis coroutines run on runtime threads
// while the test thread scripts and reads, so every access to the maps and the request list holds
// mu_.
class ScriptedTts : public infra::tts::TTSProvider {
public:
    // The blocks are sent in order and then result is returned. A default Status is success, so an
    // error result after some blocks models a service that fails partway through a sentence.
    struct Script {
        std::vector<PcmItem> blocks;
        Status result;
    };
    // Replaces an earlier script for the same text. It must be set before the sentence is
    // requested, because synthesize_stream works from a copy taken at its start.
    void script(std::string text, Script s) {
        std::lock_guard l(mu_);
        scripts_[std::move(text)] = std::move(s);
    }
    std::vector<infra::tts::TtsRequest> requests() const {
        std::lock_guard l(mu_);
        return requests_;
    }
    // Counts blocks the sentence's channel has accepted, not blocks played. A text with no
    // accepted block gives 0.
    std::size_t sent(const std::string& text) const {
        std::lock_guard l(mu_);
        auto it = sent_.find(text);
        return it == sent_.end() ? 0 : it->second;
    }

    // Records the request, copies its script, then streams it. Text without a script gets one
    // block of 3,000 samples, 0.125 s at 24 kHz mono, which is past the tenth of a second that
    // starts playback, so such a sentence starts without waiting for its stream to end.
    runtime::Task<Status> synthesize_stream(const infra::tts::TtsRequest& request, infra::tts::PcmSender pcm) override {
        Script s;
        {
            // The inner scope releases mu_ before the first co_await. Holding it while a send is
            // suspended would block the test's calls to requests() and sent(), and the coroutine
            // could resume on another thread than the one that locked.
            std::lock_guard l(mu_);
            requests_.push_back(request);
            if (auto it = scripts_.find(request.text); it != scripts_.end())
                s = it->second;
            else
                s.blocks = {PcmItem(block(3000))};
        }
        for (auto& b : s.blocks) {
            // Suspends while the channel is full, which is what lets a test see how far synthesis
            // runs ahead. Any result but Ok ends the stream with an error instead of sending the
            // remaining blocks.
            if (co_await pcm.send(std::move(b)) != runtime::SendResult::Ok) co_return err("closed");
            // Taken after the send has completed and released at the end of the iteration, so the
            // lock does not span the next suspension.
            std::lock_guard l(mu_);
            ++sent_[request.text];
        }
        co_return s.result;
    }
    runtime::Task<Status> translate_stream(const infra::LlmTranslationRequest&, const infra::tts::TtsRequest&,
                                           std::uint64_t, std::optional<infra::tts::SubtitleSender>,
                                           infra::tts::PcmSender) override {
        co_return err("not scripted");
    }
    runtime::Task<Result<infra::tts::TtsOutput>> synthesize(const infra::tts::TtsRequest&) override {
        co_return err("not scripted");
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, Script> scripts_;
    std::vector<infra::tts::TtsRequest> requests_;
    std::map<std::string, std::size_t> sent_;
};

// What the recording playbacks saw, shared by every playback of one test.
struct PlaybackLog {
    // Guards lines. The two error strings have no lock and are to be set before a playback starts;
    // hold_finish is atomic because a test flips it while finish is polling.
    std::mutex mu;
    std::vector<std::string> lines;  // "create 24000/1", "append 1000", "finish", "drop unfinished"
    std::optional<std::string> create_error;
    std::optional<std::string> finish_error;
    // While set, finish waits (polling) until cleared.
    std::atomic<bool> hold_finish{false};

    void add(std::string l) {
        std::lock_guard lock(mu);
        lines.push_back(std::move(l));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return lines;
    }
    // Matches by prefix, so "append" counts blocks of any size while "append 1000" would count one
    // size. It works on a snapshot, so mu is not held during the comparison.
    std::size_t count(std::string_view prefix) {
        std::size_t n = 0;
        for (const auto& l : snapshot()) n += l.starts_with(prefix);
        return n;
    }
};

// Playback that writes what it is told to the shared log. The log outlives it through the
// shared_ptr, so even its destruction can be recorded and checked after the sentence is gone.
class RecordingPlayback : public audio::SentencePlayback {
public:
    RecordingPlayback(std::shared_ptr<PlaybackLog> log, std::uint32_t rate, std::uint16_t channels)
        : log_(std::move(log)), rate_(rate), channels_(channels) {}
    // Makes an abandoned sentence visible: finished_ turns true only in a successful finish, so a
    // failure, a stop or a cancelled finish leaves "drop unfinished" as this playback's last line.
    ~RecordingPlayback() override {
        if (!finished_) log_->add("drop unfinished");
    }
    // Holds each block to the format of the block the playback was created with. A mismatch is
    // refused before logging, so a rejected block leaves no "append" line.
    runtime::Task<Status> append(TtsPcm pcm) override {
        if (pcm.sample_rate != rate_ || pcm.channels != channels_)
            co_return err("TTS PCM format changed during playback");
        log_->add("append " + std::to_string(pcm.samples.size()));
        co_return Status{};
    }
    // While held, it sleeps in a loop and so gives its runtime thread back between polls. If the
    // coroutine is destroyed during the hold, finished_ stays false and the destructor logs the
    // drop.
    runtime::Task<Status> finish() override {
        while (log_->hold_finish.load()) co_await runtime::sleep(2ms);
        if (log_->finish_error) co_return err(*log_->finish_error);
        finished_ = true;
        log_->add("finish");
        co_return Status{};
    }

private:
    std::shared_ptr<PlaybackLog> log_;
    std::uint32_t rate_;
    std::uint16_t channels_;
    bool finished_ = false;
};

// Builds the factory the code under test calls with the first audio it wants played, whose rate
// and channels fix the playback's format. With create_error set it fails before logging, so a
// refused playback leaves the log empty.
SentencePlaybackFactory recording_factory(std::shared_ptr<PlaybackLog> log) {
    return [log](const LatencyTrace&, const TtsPcm& first) -> Result<std::unique_ptr<audio::SentencePlayback>> {
        if (log->create_error) return err(*log->create_error);
        log->add("create " + std::to_string(first.sample_rate) + "/" + std::to_string(first.channels));
        return std::unique_ptr<audio::SentencePlayback>(
            std::make_unique<RecordingPlayback>(log, first.sample_rate, first.channels));
    };
}

// The stages of one trace's "[latency]" records, in order.
std::vector<std::string> stages_of(const console::Capture& capture, std::string_view trace_id) {
    std::vector<std::string> out;
    // Matches the serialised field with its quotes and no space after the colon, so one trace id
    // cannot match as part of a longer one.
    const std::string id = "\"trace_id\":\"" + std::string(trace_id) + "\"";
    for (const auto& l : capture.lines()) {
        if (!l.starts_with("[latency]") || l.find(id) == std::string::npos) continue;
        // The prefix "[latency]" is 9 characters and one separator follows, so the JSON starts at
        // index 10. Exceptions are off: a malformed record becomes a discarded value, fails
        // is_object() and is skipped.
        auto j = json::parse(l.substr(10), nullptr, false);
        if (j.is_object() && j.contains("stage")) out.push_back(j["stage"].get<std::string>());
    }
    return out;
}

// Common ground for the task fixtures: captured console output, a recorded app for the events sent
// to the shell, and a small runtime. Tests read results from the first two, since the tasks report
// through log lines and events.
class SpeakTaskBase : public ::testing::Test {
protected:
    void SetUp() override { console::set_echo(false); }
    void TearDown() override {
        console::set_echo(true);
        // Echo is off during a test, so a failing one prints its captured log here. Latency
        // records are left out to keep that readable.
        if (HasFailure())
            for (const auto& l : capture_.lines())
                if (!l.starts_with("[latency]")) std::fprintf(stderr, "| %s\n", l.c_str());
    }
    bool has(std::string_view part) const {
        for (const auto& l : capture_.lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    console::Capture capture_;
    test::RecordedApp shell_;
    // Declared last, so it is destroyed before capture_ and shell_, which its tasks write to.
    // Members of derived fixtures go even earlier, which is why those fixtures join their task in
    // TearDown.
    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
};

// ---------------------------------------------------------------------------
// playing one sentence

class SentencePlay : public SpeakTaskBase {
protected:
    // Runs one sentence from first block to end on the calling thread and returns its status. Each
    // call makes a new trace, so stages() covers the latest call; the log is kept between calls
    // unless the test replaces it.
    Status play(std::vector<PcmItem> items) {
        auto [tx, rx] = runtime::make_channel<PcmItem>(kSentencePcmCapacity);
        trace_ = LatencyTrace::unanchored("test");
        auto factory = recording_factory(log_);
        // A named variable on purpose: a coroutine lambda keeps its captures in the closure
        // object, not in the coroutine frame, so body must outlive the block_on below. It can run
        // once, because it moves the receiver out.
        auto body = [&, rx = std::move(rx)]() mutable -> runtime::Task<Status> {
            co_return co_await play_tts_sentence_with_output(*trace_, std::move(rx), factory);
        };
        // Feeds from another thread because the channel is bounded: sending a long sentence from
        // this thread before block_on could wait for a reader that has not started. Send results
        // are ignored, as a sentence that fails early stops reading.
        auto feeder = std::async(std::launch::async, [tx = std::move(tx), items = std::move(items)]() mutable {
            auto sender = std::move(tx);  // gone when the feeding ends: the sentence's stream ends
            for (auto& i : items) sender.blocking_send(std::move(i));
        });
        auto result = rt_.block_on(body());
        // Joined after the sentence has ended. The receiver was moved into the sentence's
        // coroutine, so it is gone by now and a feeder with blocks left is not kept waiting for
        // room.
        feeder.get();
        return result;
    }
    std::vector<std::string> stages() { return stages_of(capture_, trace_->trace_id()); }

    std::shared_ptr<PlaybackLog> log_ = std::make_shared<PlaybackLog>();
    std::optional<LatencyTrace> trace_;
};

// The threshold is rate × channels / 10 samples, and what was buffered until then goes out as one
// append. At 24 kHz mono, blocks of 1,000 reach 3,000 on the third, past 2,400; blocks of 800
// reach exactly 2,400 on the third, so equality is enough to start. The fourth block then goes
// straight through.
TEST_F(SentencePlay, PlaybackStartsOnceATenthOfASecondIsBuffered) {
    struct Row {
        std::uint32_t rate;
        std::uint16_t channels;
        std::size_t block;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        // 24 kHz mono: 2,400 samples.
        {24000, 1, 1000, {"create 24000/1", "append 3000", "append 1000", "finish"}},
        {24000, 1, 800, {"create 24000/1", "append 2400", "append 800", "finish"}},
        // 48 kHz stereo: 9,600 samples.
        {48000, 2, 4000, {"create 48000/2", "append 12000", "append 4000", "finish"}},
        {48000, 2, 3200, {"create 48000/2", "append 9600", "append 3200", "finish"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rate);
        log_ = std::make_shared<PlaybackLog>();
        std::vector<PcmItem> items;
        for (int i = 0; i < 4; ++i) items.emplace_back(block(r.block, r.rate, r.channels));
        ASSERT_TRUE(play(std::move(items)));
        EXPECT_EQ(log_->snapshot(), r.expected);
        // The two ready stages exclude each other: one marks a start on a full buffer, the other a
        // start forced by the end of the stream.
        auto s = stages();
        EXPECT_NE(std::find(s.begin(), s.end(), "playback_buffer_ready"), s.end());
        EXPECT_EQ(std::find(s.begin(), s.end(), "playback_short_buffer_ready"), s.end());
    }
}

// Two blocks of 500 make 1,000 samples, below the 2,400 needed at 24 kHz mono. Playback is
// therefore created when the stream ends, with both blocks merged into one append.
TEST_F(SentencePlay, ShortSentencePlaysAtTheEndOfItsStream) {
    ASSERT_TRUE(play({PcmItem(block(500)), PcmItem(block(500))}));
    EXPECT_EQ(log_->snapshot(), (std::vector<std::string>{"create 24000/1", "append 1000", "finish"}));
    auto s = stages();
    auto short_ready = std::find(s.begin(), s.end(), "playback_short_buffer_ready");
    auto closed = std::find(s.begin(), s.end(), "playback_pcm_input_closed");
    ASSERT_NE(short_ready, s.end());
    ASSERT_NE(closed, s.end());
    // The iterators point into the same vector, so comparing them compares the order in which the
    // stages were logged.
    EXPECT_LT(short_ready, closed);
    EXPECT_EQ(std::count(s.begin(), s.end(), "playback_pcm_received"), 2);
}

// Block sizes decide on which side of the start a failure falls. With 1,000 samples nothing has
// been created and the log stays empty; with 3,000 the playback exists, so it must show up as
// dropped without a finish.
TEST_F(SentencePlay, FailuresOfOneSentence) {
    struct Row {
        const char* name;
        std::vector<PcmItem> items;
        std::optional<std::string> create_error;
        std::string expected;
        std::vector<std::string> playback;
    };
    std::vector<Row> rows;
    rows.push_back({"empty stream", {}, std::nullopt, "TTS returned empty PCM stream", {}});
    // The first block is still only buffered when the 16 kHz one arrives, so the change is found
    // without a playback, and the message lacks "during playback".
    rows.push_back({"format change before start",
                    {PcmItem(block(1000)), PcmItem(block(1000, 16000))},
                    std::nullopt,
                    "TTS PCM format changed",
                    {}});
    rows.push_back({"format change after start",
                    {PcmItem(block(3000)), PcmItem(block(1000, 16000))},
                    std::nullopt,
                    "TTS PCM format changed during playback",
                    {"create 24000/1", "append 3000", "drop unfinished"}});
    // Index 1 of the item is its error alternative. The error travels in the same channel as the
    // audio, behind the block already sent, and its text must come out unchanged.
    rows.push_back({"service error mid-stream",
                    {PcmItem(block(3000)), PcmItem(std::in_place_index<1>, "SPEECH_LLM_ERROR: X: y")},
                    std::nullopt,
                    "SPEECH_LLM_ERROR: X: y",
                    {"create 24000/1", "append 3000", "drop unfinished"}});
    // One block of 3,000 is enough to make the sentence ask for a playback. The factory's refusal
    // then becomes the sentence's own error.
    rows.push_back({"another playback active",
                    {PcmItem(block(3000))},
                    std::string("previous playback is still active"),
                    "previous playback is still active",
                    {}});
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        log_ = std::make_shared<PlaybackLog>();
        log_->create_error = r.create_error;
        auto result = play(std::move(r.items));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), r.expected);
        EXPECT_EQ(log_->snapshot(), r.playback);
    }
    // The empty stream's trace closes its input before anything else.
    log_ = std::make_shared<PlaybackLog>();
    (void)play({});
    auto s = stages();
    EXPECT_NE(std::find(s.begin(), s.end(), "playback_pcm_input_closed"), s.end());
}

// ---------------------------------------------------------------------------
// the synthesis task

class TtsTask : public SpeakTaskBase {
protected:
    // The sentence queue; start() opens it when a test has not queued sentences first.
    void open_queue() {
        auto [tx, rx] = runtime::make_channel<TracedSpeakText>(8);
        tx_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
    }
    // Starts the task on the current queue and hands it the receiving end. Sentences said before
    // this call are already waiting when the task first runs; those said later race with it.
    void start(bool stop_first = false) {
        if (!rx_) open_queue();
        if (stop_first) stop_.send(true);
        task_ = rt_.spawn_abortable(
            tts_task_with_output(RealtimeHost(shell_.app).outlets(), tts_, std::move(*rx_), stop_.subscribe(), "ja",
                                 "female", "normal", recording_factory(log_)),
            "tts_task");
        // Moving out of the optional leaves it engaged with a moved-from receiver. The reset makes
        // the check at the top of start() see that there is no queue to hand over.
        rx_.reset();
    }
    // Keeps a copy of each trace before the item moves into the queue, so traces_[i] belongs to
    // the i-th sentence said. The queue must be open: call start() or open_queue() first.
    void say(std::string text) {
        TracedSpeakText item{std::move(text), LatencyTrace::unanchored("test"), std::nullopt};
        traces_.push_back(item.trace);
        ASSERT_EQ(tx_->blocking_send(std::move(item), 1000ms), runtime::SendResult::Ok);
    }
    void TearDown() override {
        // Ends a task the test left running before the fixture's members are destroyed. A task
        // that ignores the stop fails the test here.
        if (task_ && !task_.is_finished()) {
            stop_.send(true);
            EXPECT_TRUE(task_.join(3000ms));
        }
        SpeakTaskBase::TearDown();
    }

    std::shared_ptr<ScriptedTts> tts_ = std::make_shared<ScriptedTts>();
    std::shared_ptr<PlaybackLog> log_ = std::make_shared<PlaybackLog>();
    runtime::Watch<bool> stop_{false};
    std::optional<SpeakTextSender> tx_;
    std::optional<SpeakTextReceiver> rx_;
    std::vector<LatencyTrace> traces_;
    runtime::TaskHandle task_;
};

// Dropping the only sender closes the queue. The task must still play what is queued and then end
// by itself, with no stop given.
TEST_F(TtsTask, SentencesPlayInOrderAndTheTaskEndsWithItsQueue) {
    start();
    say("one");
    say("two");
    tx_.reset();
    ASSERT_TRUE(task_.join(3000ms));
    EXPECT_EQ(log_->count("finish"), 2u);
    auto requests = tts_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].text, "one");
    EXPECT_EQ(requests[0].gender, "female");
    EXPECT_EQ(requests[0].speed, "normal");
    // The single "ja" passed to the task fills both target_lang and language of the request.
    EXPECT_EQ(requests[0].target_lang, "ja");
    EXPECT_EQ(requests[0].language, "ja");
    EXPECT_TRUE(shell_.named("realtime-error").empty());
    const std::vector<std::string> expected{"tts_dequeued", "playback_stream_queued", "speech_baseline", "tts",
                                            "playback_stream_dequeued"};
    auto s = stages_of(capture_, traces_[0].trace_id());
    std::vector<std::string> head;
    // Keeps the first occurrence of each expected stage and ignores the rest. Synthesis and
    // playback overlap, so comparing the full list would depend on how their other records
    // interleave.
    for (const auto& st : s)
        if (std::find(expected.begin(), expected.end(), st) != expected.end() &&
            std::find(head.begin(), head.end(), st) == head.end())
            head.push_back(st);
    EXPECT_EQ(head, expected);
    EXPECT_NE(std::find(s.begin(), s.end(), "playback_pcm_input_closed"), s.end());
}

TEST_F(TtsTask, EmptyStreamReportsOnceWithStageTtsAndEndsTheTask) {
    // A success without any block. The provider reports nothing wrong, so the error has to come
    // from the playing side finding an empty stream.
    tts_->script("silent", {{}, Status{}});
    // Both are queued before the task runs: it closes the queue when it ends.
    open_queue();
    say("silent");
    say("never");
    start();
    ASSERT_TRUE(task_.join(3000ms));
    ASSERT_TRUE(shell_.wait_for("realtime-speak-interrupted", 1, 2000ms));
    auto errors = shell_.named("realtime-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              json({{"direction", "speak"}, {"stage", "tts"}, {"message", "TTS returned empty PCM stream"}}));
    auto interrupted = shell_.named("realtime-speak-interrupted");
    ASSERT_EQ(interrupted.size(), 1u);
    EXPECT_EQ(interrupted[0], errors[0]);
    auto s = stages_of(capture_, traces_[0].trace_id());
    auto closed = std::find(s.begin(), s.end(), "playback_pcm_input_closed");
    auto failed = std::find(s.begin(), s.end(), "playback_error");
    ASSERT_NE(closed, s.end());
    ASSERT_NE(failed, s.end());
    EXPECT_LT(closed, failed);
    EXPECT_EQ(log_->count("finish"), 0u);
    // The test still holds its sender, so a closed receiver shows that the task gave the queue up
    // itself, with "never" still unplayed.
    EXPECT_TRUE(tx_->receiver_closed()) << "later sentences are not spoken";
}

// 500 samples are too few to start playback, and the provider's error result follows them. The two
// events differ: realtime-error drops the SPEECH_LLM_ERROR prefix and adds the server code and
// HTTP status, while the interrupted event keeps the full message. Both name stage llm, not tts.
TEST_F(TtsTask, ServiceErrorBecomesTheSentencesLastItem) {
    Error refused("SPEECH_LLM_ERROR: LLM_BAD_RESPONSE: nope");
    // Attaches the status and code to the error beside its text. The personText expected below is
    // built from these, so the test fails if only the message string is passed along.
    refused.set_service_reply(422, "LLM_BAD_RESPONSE");
    tts_->script("bad", {{PcmItem(block(500))}, err(refused)});
    start();
    say("bad");
    ASSERT_TRUE(task_.join(3000ms));
    ASSERT_TRUE(shell_.wait_for("realtime-speak-interrupted", 1, 2000ms));
    auto errors = shell_.named("realtime-error");
    ASSERT_EQ(errors.size(), 1u);
    // The error crossed to the consumer whole: its reply's keys are told.
    EXPECT_EQ(errors[0], json({{"direction", "speak"},
                               {"stage", "llm"},
                               {"serverCode", "LLM_BAD_RESPONSE"},
                               {"message", "LLM_BAD_RESPONSE: nope"},
                               {"personText", {{"httpStatus", 422}, {"serverCode", "LLM_BAD_RESPONSE"}}}}));
    auto interrupted = shell_.named("realtime-speak-interrupted");
    ASSERT_EQ(interrupted.size(), 1u);
    EXPECT_EQ(interrupted[0]["message"], "SPEECH_LLM_ERROR: LLM_BAD_RESPONSE: nope");
    EXPECT_EQ(interrupted[0]["stage"], "llm");
}

// With finish held for the whole test, the sentence cannot complete; the only way the task can end
// is by abandoning it. A stop is not an error, so neither event may appear.
TEST_F(TtsTask, StopMidSentenceStopsItsAudioWithoutEvents) {
    log_->hold_finish = true;
    start();
    say("long");
    // Waits until audio has reached the playback, so that the stop really falls inside the
    // sentence and there is a playback to drop.
    ASSERT_TRUE(eventually([&] { return log_->count("append") > 0; }));
    stop_.send(true);
    ASSERT_TRUE(task_.join(3000ms));
    // Leaves time for a late event to arrive, since the checks below are for absence and would
    // otherwise pass too early.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log_->count("drop unfinished"), 1u) << "the playing sentence's playback is dropped";
    EXPECT_TRUE(shell_.named("realtime-error").empty());
    EXPECT_TRUE(shell_.named("realtime-speak-interrupted").empty());
}

// The stop is set before the task subscribes, so the task must look at the current value and not
// just wait for a change. A sentence is already queued, which makes taking it the tempting
// mistake.
TEST_F(TtsTask, AStopAlreadyGivenTakesNoSentence) {
    auto [tx, rx] = runtime::make_channel<TracedSpeakText>(8);
    tx_.emplace(std::move(tx));
    say("never");
    stop_.send(true);
    task_ =
        rt_.spawn_abortable(tts_task_with_output(RealtimeHost(shell_.app).outlets(), tts_, std::move(rx),
                                                 stop_.subscribe(), "ja", "female", "normal", recording_factory(log_)),
                            "tts_task");
    ASSERT_TRUE(task_.join(3000ms));
    EXPECT_TRUE(tts_->requests().empty());
    EXPECT_TRUE(shell_.events().empty());
}

// The sent count rises after a block is accepted, so the ninth send, suspended on a full queue,
// leaves it at 8 of 20. The twenty blocks hold 2,000 samples, below the 2,400 that start playback,
// so the second sentence later plays as a short one.
TEST_F(TtsTask, NextSentenceIsSynthesisedAheadButOnlyEightBlocksDeep) {
    ScriptedTts::Script many;
    for (int i = 0; i < 20; ++i) many.blocks.emplace_back(block(100));
    tts_->script("second", many);
    log_->hold_finish = true;
    start();
    say("first");
    say("second");
    say("third");
    // The first sentence is held in finish; the second is synthesised into
    // its own queue until that is full.
    ASSERT_TRUE(eventually([&] { return tts_->sent("second") >= 8; }));
    // Reaching 8 is not enough; the pause shows that the count also stays there while the first
    // sentence is held.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tts_->sent("second"), 8u);
    auto requests = tts_->requests();
    ASSERT_EQ(requests.size(), 2u) << "the third sentence waits until the second has been synthesised";
    log_->hold_finish = false;
    tx_.reset();
    ASSERT_TRUE(task_.join(3000ms));
    EXPECT_EQ(tts_->requests().size(), 3u);
    EXPECT_EQ(log_->count("finish"), 3u);
}

// ---------------------------------------------------------------------------
// the sentence task and the batch translation

AsrResult interim(std::string text, double start, double dur) {
    AsrResult r;
    r.text = std::move(text);
    r.audio_start_secs = start;
    r.audio_duration_secs = dur;
    return r;
}
AsrResult final_of(std::string text, double start, double dur, bool speech_final = false) {
    // A final is an interim with the flags set. speech_final is separate because a final can
    // confirm words without ending the utterance, and the tests use both kinds.
    AsrResult r = interim(std::move(text), start, dur);
    r.is_final = true;
    r.speech_final = speech_final;
    r.confidence = 0.9;
    return r;
}

// Drives the sentence task through its recognition results, the shared audio activity and a clock
// the test controls, then reads shell events and the queue of translated sentences.
class SentenceTask : public SpeakTaskBase {
protected:
    // Makes new channels on each call, so one test can run the task twice. llm_, activity_ and the
    // captured log carry over, and checks in a second run must allow for that.
    void start(std::size_t queue = 8) {
        auto [tx, rx] = runtime::make_channel<AsrResult>(64);
        results_.emplace(std::move(tx));
        auto [stx, srx] = runtime::make_channel<TracedSpeakText>(queue);
        speak_rx_.emplace(std::move(srx));
        // The task wakes every 5 ms of real time but measures its waits with fake_now(), so a test
        // passes seconds with advance() and needs only a short real pause. The clock callback
        // holds this, so the task must end before the fixture does.
        SpeakSentenceInputs in{.outlets = RealtimeHost(shell_.app).outlets(),
                               .llm = llm_,
                               .results = std::move(rx),
                               .speak_tx = std::move(stx),
                               .activity = activity_,
                               .stop = stop_.subscribe(),
                               .source_lang = "en",
                               .target_lang = "ja",
                               .context_pack = std::nullopt,
                               .timing = {.tick = 5ms, .now = [this] { return fake_now(); }}};
        task_ = rt_.spawn_abortable(translate_task_speak(std::move(in)), "translate_task_speak");
    }
    SpeakInstant fake_now() {
        std::lock_guard l(clock_mu_);
        return now_;
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard l(clock_mu_);
        now_ += d;
    }
    // Sets absolute counters, not increments, and stamps them with the fake clock; call it after
    // advance() so the frame looks recent. It locks the activity first and the clock inside it.
    // Without voice the last voice time stays where it was.
    void activity(std::uint64_t silent, std::uint64_t observed, bool voice) {
        std::lock_guard l(activity_->mu);
        auto& a = activity_->state;
        a.silent_samples = silent;
        a.observed_samples = observed;
        a.last_frame_at = fake_now();
        if (voice) a.last_voice_at = fake_now();
    }
    void send(AsrResult r) { ASSERT_EQ(results_->blocking_send(std::move(r), 1000ms), runtime::SendResult::Ok); }
    // Empties the queue without waiting, so a second call returns only newer items. Wait for the
    // task or for a queue size first, or a sentence still on its way is missed.
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        while (auto i = speak_rx_->try_receive()) out.push_back(i->text);
        return out;
    }
    void TearDown() override {
        if (task_ && !task_.is_finished()) {
            stop_.send(true);
            EXPECT_TRUE(task_.join(3000ms));
        }
        SpeakTaskBase::TearDown();
    }

    std::shared_ptr<rules_test::ScriptedLlm> llm_ = std::make_shared<rules_test::ScriptedLlm>();
    SharedSpeakAudioActivity activity_ = std::make_shared<SpeakAudioActivity>();
    runtime::Watch<bool> stop_{false};
    // Resetting this closes the result stream, which the task treats as the end of the session and
    // not as a stop.
    std::optional<runtime::Sender<AsrResult>> results_;
    std::optional<SpeakTextReceiver> speak_rx_;
    runtime::TaskHandle task_;
    std::mutex clock_mu_;
    SpeakInstant now_ = std::chrono::steady_clock::now();
};

// A blank interim is still shown to the user. After it, "and" is outstanding, and the pending
// "Hello" must stay unflushed although the silence given here is longer than the one that flushes
// in the confirmed-silence test below.
TEST_F(SentenceTask, InterimsAreShownAndOnlyNonBlankOnesHoldTheFlush) {
    llm_->answer_translate(std::string("こんにちは"));
    start();
    send(final_of("Hello", 0, 1));
    send(interim("   ", 1, 0.2));
    ASSERT_TRUE(shell_.wait_for("speak-transcript-interim", 1, 2000ms));
    EXPECT_EQ(shell_.named("speak-transcript-interim")[0],
              json({{"original", "   "}, {"sourceLang", "en"}, {"targetLang", "ja"}}));
    send(interim("and", 1, 0.3));
    ASSERT_TRUE(shell_.wait_for("speak-transcript-interim", 2, 2000ms));
    activity(20000, 20000, false);
    advance(3s);
    // Posts the same counters again to refresh the frame time after the clock has jumped 3 s, so
    // the activity does not look stale.
    activity(20000, 20000, false);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(shell_.named("speak-transcript-segment").empty()) << "an outstanding interim holds every flush";
}

TEST_F(SentenceTask, ConfirmedSilenceFlushesTheUnfinishedSentence) {
    llm_->answer_translate(std::string("こんにちは"));
    start();
    send(final_of("Hello", 0, 1));
    // The log line shows that the task has taken the final. Without this wait the clock could move
    // before the sentence was pending.
    ASSERT_TRUE(eventually([&] { return has("translate_task final"); }));
    advance(1s);
    activity(16000, 16000, false);
    ASSERT_TRUE(shell_.wait_for("speak-transcript-segment", 1, 2000ms));
    EXPECT_EQ(shell_.named("speak-transcript-segment")[0], json({{"original", "Hello"},
                                                                 {"translated", "こんにちは"},
                                                                 {"mode", "live"},
                                                                 {"sourceLang", "en"},
                                                                 {"targetLang", "ja"}}));
    EXPECT_TRUE(capture_.contains("[realtime:Speak] flush confirmed_silence: 1 sentence(s)"));
    // The segment event and the queued item are separate effects, so having seen the event does
    // not mean that the item has arrived yet.
    ASSERT_TRUE(eventually([&] { return speak_rx_->size() == 1; }));
    EXPECT_EQ(queued(), std::vector<std::string>{"こんにちは"});
}

// The utterance ends while its last words exist only as an interim. The task does not translate
// them: it puts the confirmed and the unconfirmed text, joined by a newline, up for review, and
// from then on even a complete sentence causes no event and no model call.
TEST_F(SentenceTask, ReviewPathThenSilence) {
    start();
    send(final_of("Book a table", 0, 1));
    send(interim("for two people", 1, 1));
    // Ends the speech without confirming any text, which leaves "for two people" as words the
    // recogniser showed but did not settle.
    AsrResult empty = final_of("", 1, 1.2, true);
    send(empty);
    ASSERT_TRUE(shell_.wait_for("speak-transcript-review", 1, 2000ms));
    EXPECT_EQ(shell_.named("speak-transcript-review")[0],
              json({{"original", "Book a table\nfor two people"}, {"sourceLang", "en"}, {"targetLang", "ja"}}));
    const auto before = shell_.events().size();
    send(final_of("Anything else.", 3, 1, true));
    send(interim("more", 4, 1));
    advance(5s);
    activity(40000, 40000, false);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(shell_.events().size(), before) << "after a review the task stays silent";
    EXPECT_EQ(llm_->calls().size(), 0u);
}

// Both halves leave an unfinished sentence pending. Closing the results translates and queues it
// before the task ends; a stop ends the task with the sentence discarded.
TEST_F(SentenceTask, CloseFlushesAndStopDiscards) {
    llm_->answer_translate(std::string("未完"));
    start();
    send(final_of("Unfinished words", 0, 1));
    ASSERT_TRUE(eventually([&] { return has("translate_task final"); }));
    results_.reset();
    ASSERT_TRUE(task_.join(3000ms));
    EXPECT_TRUE(capture_.contains("[realtime:Speak] flush close: 1 sentence(s)"));
    EXPECT_TRUE(capture_.contains("[realtime:Speak] translate_task stopped"));
    EXPECT_EQ(queued(), std::vector<std::string>{"未完"});

    // A stop drops what is pending.
    stop_ = runtime::Watch<bool>(false);
    start();
    send(final_of("Also unfinished", 0, 1));
    // The first run already logged a "translate_task final" line, so waiting for that would return
    // at once. "Also unfinished" has 15 characters and "Unfinished words" has 16, so this length
    // can only come from the second run.
    ASSERT_TRUE(eventually([&] { return has("text_len=15"); }));
    stop_.send(true);
    ASSERT_TRUE(task_.join(3000ms));
    // The one call is from the first run; the stopped run must not add to it.
    EXPECT_EQ(llm_->calls().size(), 1u);
    EXPECT_TRUE(queued().empty());
}

// "One." is complete and goes out at once, while "Two" waits for more words. Silence stays at 0
// and voice is reported throughout, so the silence rule cannot flush it; the wait itself must. At
// 1.5 s it still holds, and at 1.5 + 0.6 = 2.1 s it is flushed.
TEST_F(SentenceTask, BoundaryWaitFlushesAfterTwoSecondsOfSoundWhileTalking) {
    llm_->answer_translate(std::string("一。"));
    llm_->answer_translate(std::string("二"));
    start();
    activity(0, 16000, true);
    send(final_of("One. Two", 0, 1, true));
    ASSERT_TRUE(shell_.wait_for("speak-transcript-segment", 1, 2000ms));
    EXPECT_EQ(shell_.named("speak-transcript-segment")[0]["original"], "One.");
    advance(1500ms);
    activity(0, 24000, true);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(shell_.named("speak-transcript-segment").size(), 1u) << "1.5 s, still talking";
    advance(600ms);
    activity(0, 33000, true);
    ASSERT_TRUE(shell_.wait_for("speak-transcript-segment", 2, 2000ms));
    EXPECT_EQ(shell_.named("speak-transcript-segment")[1]["original"], "Two");
    EXPECT_TRUE(capture_.contains("[realtime:Speak] flush boundary_hold_timeout: 1 sentence(s)"));
}

class BatchTranslation : public SpeakTaskBase {
protected:
    // Keeps the receiving end in rx_, replacing an earlier one. Nothing drains the queue while
    // run() blocks, so a batch should fit the capacity; the largest here has three sentences.
    SpeakBatchContext ctx(std::shared_ptr<rules_test::ScriptedLlm> llm, std::size_t capacity = 8) {
        auto [tx, rx] = runtime::make_channel<TracedSpeakText>(capacity);
        rx_.emplace(std::move(rx));
        return SpeakBatchContext{
            RealtimeHost(shell_.app).outlets(), std::move(llm), std::move(tx), "prompt", "en", "ja", std::nullopt};
    }
    // Runs a batch to its end and, on failure, reports the error as a caller of
    // translate_speak_batch would, since the batch itself only returns it. The traces are kept so
    // that traces_[i] belongs to sentence i.
    Status run(const SpeakBatchContext& c, std::vector<std::string> sentences) {
        auto traces = speak_sentence_traces(sentences.size(), std::nullopt);
        traces_ = traces;
        auto body = [&]() -> runtime::Task<Status> {
            auto done = co_await translate_speak_batch(c, sentences, traces);
            if (!done) report_speak_translation_error(c.outlets.events, done.error());
            co_return done;
        };
        return rt_.block_on(body());
    }
    std::vector<TracedSpeakText> items() {
        std::vector<TracedSpeakText> out;
        while (auto i = rx_->try_receive()) out.push_back(std::move(*i));
        return out;
    }
    std::optional<SpeakTextReceiver> rx_;
    std::vector<LatencyTrace> traces_;
};

// With a remote model each sentence is a call of its own, answered in script order. Each queued
// item must carry the trace of its own sentence, because the latency records of translation and
// speech are joined by that id.
TEST_F(BatchTranslation, RemoteRouteTranslatesEachSentenceOnItsOwn) {
    auto llm = std::make_shared<rules_test::ScriptedLlm>(/*remote=*/true);
    for (auto t : {"一", "二", "三"}) llm->answer_translate(std::string(t));
    auto c = ctx(llm);
    ASSERT_TRUE(run(c, {"One", "Two", "Three"}));
    EXPECT_EQ(llm->count("translate_text"), 3u);
    ASSERT_TRUE(shell_.wait_for("speak-transcript-segment", 3, 2000ms));
    auto segments = shell_.named("speak-transcript-segment");
    ASSERT_EQ(segments.size(), 3u);
    for (const auto& s : segments) EXPECT_EQ(s["mode"], "live");
    EXPECT_EQ(segments[2]["original"], "Three");
    EXPECT_EQ(segments[2]["translated"], "三");
    auto queued = items();
    ASSERT_EQ(queued.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(queued[i].trace.trace_id(), traces_[i].trace_id());
    EXPECT_NE(queued[0].trace.trace_id(), queued[1].trace.trace_id());
    auto s = stages_of(capture_, traces_[0].trace_id());
    for (auto stage : {"llm_batch", "tts_enqueue_requested", "tts_queued", "tts_enqueue"})
        EXPECT_NE(std::find(s.begin(), s.end(), stage), s.end()) << stage;
}

// The second call fails with a 429. What the first sentence produced, its segment and its queued
// item, stays; the third is not attempted; and the batch gives one error event with the service's
// status and code.
TEST_F(BatchTranslation, FailingSecondChunkKeepsTheFirst) {
    auto llm = std::make_shared<rules_test::ScriptedLlm>(/*remote=*/true);
    llm->answer_translate(std::string("一"));
    Error refused("QUOTA: quota exceeded");
    refused.set_service_reply(429, "QUOTA");
    llm->answer_translate(err(refused));
    auto c = ctx(llm);
    auto done = run(c, {"One", "Two", "Three"});
    ASSERT_FALSE(done);
    EXPECT_EQ(llm->count("translate_text"), 2u) << "the third chunk is never translated";
    ASSERT_TRUE(shell_.wait_for("realtime-error", 1, 2000ms));
    EXPECT_EQ(shell_.named("speak-transcript-segment").size(), 1u);
    EXPECT_EQ(items().size(), 1u);
    auto errors = shell_.named("realtime-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["stage"], "llm");
    EXPECT_EQ(errors[0]["direction"], "speak");
    EXPECT_EQ(errors[0]["message"], "QUOTA: quota exceeded");
    EXPECT_EQ(errors[0]["personText"], json({{"httpStatus", 429}, {"serverCode", "QUOTA"}}));
}

// A translation of nothing but spaces produces neither a segment nor a queued item, yet it does
// not shift the traces: the second item in the queue is the third sentence and has its trace.
TEST_F(BatchTranslation, BlankTranslationIsSkippedAndAClosedQueueIsSilent) {
    auto llm = std::make_shared<rules_test::ScriptedLlm>(/*remote=*/true);
    for (auto t : {"一", "  ", "三"}) llm->answer_translate(std::string(t));
    auto c = ctx(llm);
    ASSERT_TRUE(run(c, {"One", "Two", "Three"}));
    auto queued = items();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[1].text, "三");
    EXPECT_EQ(queued[1].trace.trace_id(), traces_[2].trace_id()) << "the third keeps its own trace";
    ASSERT_TRUE(shell_.wait_for("speak-transcript-segment", 2, 2000ms));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(shell_.named("speak-transcript-segment").size(), 2u);

    rx_.reset();  // the synthesis task has ended
    llm->answer_translate(std::string("四"));
    llm->answer_translate(std::string("五"));
    // Queueing "Four" fails because the receiver is gone, and the batch ends there with success,
    // not an error. The model count goes from 3 to 4, so "Five" was not translated.
    ASSERT_TRUE(run(c, {"Four", "Five"}));
    EXPECT_EQ(llm->count("translate_text"), 4u) << "the batch stops at its first queueing attempt";
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(shell_.named("realtime-error").empty());
}

// A local model gets both sentences in a single completion and answers with a numbered list. The
// list must be split back into one queued item per sentence.
TEST_F(BatchTranslation, LocalRouteSendsTheWholeBatchInOneCall) {
    auto llm = std::make_shared<rules_test::ScriptedLlm>(/*remote=*/false);
    llm->answer_complete(std::string("1. 一\n2. 二"));
    auto c = ctx(llm);
    ASSERT_TRUE(run(c, {"One.", "Two."}));
    EXPECT_EQ(llm->count("complete"), 1u);
    EXPECT_EQ(items().size(), 2u);
}

// Without an anchor trace each sentence still gets an id of its own, and the direction logged is
// speak_flush. This test has no fixture, so it sets and restores the console echo itself.
TEST(SpeakSentenceTraces, UnanchoredTracesAreSpeakFlush) {
    console::Capture capture;
    console::set_echo(false);
    auto traces = speak_sentence_traces(2, std::nullopt);
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_NE(traces[0].trace_id(), traces[1].trace_id());
    bool flush_seen = false;
    for (const auto& l : capture.lines()) flush_seen |= l.find(R"("direction":"speak_flush")") != std::string::npos;
    EXPECT_TRUE(flush_seen);
    console::set_echo(true);
}

}  // namespace
}  // namespace parlanto::realtime
