// Listen translation on launched listen pipelines: a sim-meeting-app child
// plays into a SimHAL world, the real recognition client streams to the
// stand-in over WSS, and translations go either to a scripted local model or
// through the real language-model client to the stand-in's "/v1/translate".
// Captions are published through the realtime state into real transcript
// files in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/ranges.h>

#include "scripted_llm.h"
#include "audio_platform/macos/process_tap.h"
#include "audio_platform/sim_fixture.h"
#include "realtime/core/shell_outlets.h"
#include "realtime/listen/listen_pipeline.h"
#include "realtime/core/realtime_state.h"
#include "realtime/listen/caption_task.h"
#include "shell_recorder.h"
#include "realtime_service.h"
#include "support/console.h"
#include "transcript/labels.h"
#include "transcript/storage.h"
#include "support/eventually.h"

namespace parlanto::realtime {
namespace {

using namespace std::chrono_literals;
namespace at = audio_platform::test;
namespace hal = platform::simhal;
using Clock = std::chrono::steady_clock;
using infra::asr::AsrResult;

using test::eventually;

// A local-route model whose answers take a while.
class SlowLocalLlm : public rules_test::ScriptedLlm {
public:
    // Raised as a request arrives, before its delay, so a test can see that a request is running
    // while its answer is still 300 ms away. It is atomic because the test thread polls it while
    // the worker's task raises it.
    std::atomic<int> started{0};
    // The sleep suspends the coroutine and holds the worker on one sentence for 300 ms, which
    // leaves the test time to queue more behind it. The scripted answer follows unchanged.
    boost::asio::awaitable<Result<std::string>> translate_text(infra::LlmTranslationRequest request) override {
        started.fetch_add(1);
        co_await runtime::sleep(300ms);
        co_return co_await ScriptedLlm::translate_text(std::move(request));
    }
    // Batch requests come through here and raise the same counter, so a count of 1 means the first
    // request of either kind.
    boost::asio::awaitable<Result<std::string>> complete(std::string s, std::string u) override {
        started.fetch_add(1);
        co_await runtime::sleep(300ms);
        co_return co_await ScriptedLlm::complete(std::move(s), std::move(u));
    }
};

// Each test picks a translation stage in stage_, then calls start(), which launches the pipeline
// and stores it in the shared state. With scripted_stage() the test feeds the caption task through
// send() or the dispatcher through enqueue(). Both dereference optionals that are filled only
// while start() runs, so they must come after it. Captions come out as events in shell_, console
// lines in capture_ and, with auto-save on, a transcript file under dir_.
class ListenTranslation : public ::testing::Test {
protected:
    void SetUp() override {
        console::set_echo(false);
        ASSERT_TRUE(service_.start());
        shell_.app.manage(state_);
        // Transcripts go to the folder "t" inside the temporary folder, so each test starts
        // without saved files.
        shell_.app.manage(std::make_shared<transcript::TranscriptConfig>(transcript::TranscriptConfig{dir_.dir / "t"}));
    }
    void TearDown() override {
        {
            // The lock has its own scope, so it is released before the wait for the capture
            // threads below.
            std::lock_guard lock(state_->mu);
            state_->state.listen_pipeline.reset();
        }
        // The handles were copied in start(), so they can still be asked after the pipeline is
        // gone. Each thread gets up to 2 s to end once the pipeline has been dropped.
        for (auto& t : threads_) EXPECT_TRUE(eventually([&] { return t.finished(); }, 2s));
        console::set_echo(true);
        // Only a failed test prints its captured console lines, without the latency and delivery
        // records that would bury the rest.
        if (HasFailure())
            for (const auto& l : capture_.lines())
                if (!l.starts_with("[latency]") && !l.starts_with("[asr-delivery]"))
                    std::fprintf(stderr, "| %s\n", l.c_str());
    }

    // The stage as the launch starts it, but the caption task reads results
    // the test sends, and the dispatcher stays reachable.
    void scripted_stage() {
        // The launch calls this with its own inputs, so the worker and the caption task run with
        // the pipeline's outlets, gate and stop signal. It captures the fixture and fills
        // dispatcher_, results_ and gate_ as it goes.
        stage_ = [this](ListenTranslationInputs in) {
            auto& rt = *runtime::Runtime::current();
            auto discard = [](runtime::Receiver<AsrResult> rx) -> runtime::Task<void> {
                while (co_await rx.receive()) {}
            };
            ListenTranslationStage stage;
            // The recognition client still streams and may deliver results. They are received and
            // thrown away, so its queue keeps moving and the captions come from the test's channel
            // alone.
            stage.tasks.push_back(rt.spawn_abortable(discard(std::move(in.results)), "discard"));
            dispatcher_ = ListenFinalTranslationDispatcher::create();
            // The stage, the worker's context and the dispatcher share one set of reading
            // captions, so a caption registered on one side can be settled on the other.
            stage.reading_captions = dispatcher_->reading_captions;
            // One counter set serves both the worker and the caption task, and starts at the epoch
            // the gate has now.
            auto stats = std::make_shared<ListenTranslationStats>(in.gate.epoch());
            FinalTranslationContext ctx{in.outlets,     in.role,
                                        in.llm,         in.target_lang,
                                        in.source_lang, in.context_pack_prompt,
                                        stats,          dispatcher_->reading_captions};
            stage.tasks.push_back(rt.spawn_abortable(
                listen_final_translation_worker(ctx, *dispatcher_, in.stop_tx.subscribe()), "worker"));
            // The test keeps the sending end and the caption task gets the receiving end. Up to 64
            // results can wait before a send has to block.
            auto [tx, rx] = runtime::make_channel<AsrResult>(64);
            results_.emplace(std::move(tx));
            TranslateTaskInputs ti{.outlets = in.outlets,
                                   .role = in.role,
                                   .source_lang = in.source_lang,
                                   .llm = in.llm,
                                   .results = std::move(rx),
                                   .stop = in.stop_tx.subscribe(),
                                   .target_lang = in.target_lang,
                                   .gate = in.gate,
                                   .vad_speech = in.vad_speech,
                                   .context_pack = in.context_pack_prompt,
                                   .stats = stats,
                                   .dispatcher = *dispatcher_,
                                   .timing = {}};
            stage.tasks.push_back(rt.spawn_abortable(translate_task(std::move(ti)), "translate_task"));
            // Kept for enqueue(), which needs a gate that follows the pipeline's own epoch.
            gate_.emplace(in.gate);
            return stage;
        };
    }

    // Answers come from what the test sets on service_.llm, and the requests can be read back from
    // its bodies(). Tests of the local route pass a scripted model to start() instead.
    std::shared_ptr<infra::LLMProvider> remote_llm() { return service_.llm_provider('d'); }

    // Runs the launch to its end on the test thread, so when this returns the pipeline is in the
    // shared state and the scripted stage's members are filled.
    void start(std::shared_ptr<infra::LLMProvider> llm, std::string source = "en", std::string target = "ja") {
        LaunchArgs args;
        args.asr = service_.asr_provider(infra::asr::AsrRole::Listen);
        args.llm = std::move(llm);
        args.capture = std::make_unique<audio_platform::macos::ProcessTapCapture>();
        args.capture_device = "us.zoom.xos";
        args.outlets = RealtimeHost(shell_.app).outlets();
        args.source_lang = std::move(source);
        args.target_lang = std::move(target);
        args.role = PipelineRole::Listen;
        {
            // The start token is drawn under the lock, which is released again before the launch
            // runs.
            std::lock_guard lock(state_->mu);
            args.start_token = state_->state.listen_starts.begin();
        }
        auto p = rt_.block_on(launch_listen_pipeline(std::move(args), stage_));
        ASSERT_TRUE(p) << p.error();
        std::lock_guard lock(state_->mu);
        // The handles are copied out before the pipeline is moved into the state, because TearDown
        // drops the pipeline first and then waits on them.
        for (auto& t : p->capture_threads) threads_.push_back(t);
        state_->state.listen_pipeline.emplace(std::move(*p));
    }

    // Goes past the caption task and hands the sentences straight to the dispatcher as one job.
    // Each call makes a new job, which matters to the test that counts jobs. The detected
    // languages are optional and go by sentence position.
    void enqueue(std::vector<std::string> sentences, std::optional<std::vector<std::string>> detected = std::nullopt) {
        enqueue_listen_final_translation(std::move(sentences), RealtimeHost(shell_.app).outlets(), *dispatcher_, "",
                                         EmitGate(*gate_), std::move(detected), std::nullopt);
    }

    // Blocks for at most 1 s when the channel is full. A closed channel fails the test here and
    // not at some later wait.
    void send(AsrResult r) { ASSERT_EQ(results_->blocking_send(std::move(r), 1000ms), runtime::SendResult::Ok); }

    // Counts lines that contain the text, so a line with the text twice still counts once.
    std::size_t lines_with(std::string_view text) {
        std::size_t n = 0;
        for (const auto& l : capture_.lines()) n += l.find(text) != std::string::npos;
        return n;
    }

    // Returns an empty string while no transcript session exists. The transcript lock is held
    // through the read, so a line being appended under that lock can't be seen half written.
    std::string transcript_text() {
        std::lock_guard lock(state_->transcript->mu);
        if (!state_->transcript->saved.transcript_session) return {};
        std::ifstream in(state_->transcript->saved.transcript_session->path);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Has to be called before the captions whose transcript lines a test wants to read.
    void auto_save() {
        std::lock_guard lock(state_->transcript->mu);
        state_->transcript->saved.auto_save = true;
    }

    // Declared first and so destroyed last, which keeps console output captured while the other
    // members go away.
    console::Capture capture_;
    at::TempDir dir_;
    // The app and the world below both work in dir_, so dir_ has to be declared above them and
    // outlive them.
    at::MeetingApp zoom_ =
        at::start_meeting_app(dir_.dir, {"--bundle-id", "us.zoom.xos", "--name", "Zoom", "--tone", "440"});
    std::shared_ptr<hal::World> world_ = at::open_world(dir_.dir, hal::ClockMode::RealTime);
    hal::ScopedWorld scoped_{world_};
    test::RecordedApp shell_;
    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    test::RealtimeService service_;
    std::shared_ptr<SharedRealtimeState> state_ = std::make_shared<SharedRealtimeState>();
    std::vector<CaptureThreadHandle> threads_;
    // This and the next two members stay empty until the scripted stage runs inside start(). A
    // test on the real stage leaves them empty, so it can't use enqueue() or send().
    std::optional<ListenFinalTranslationDispatcher> dispatcher_;
    std::optional<runtime::Sender<AsrResult>> results_;
    std::optional<ListenProcessingGate> gate_;
    // Must be set before start(), either by scripted_stage() or to the stage that the real launch
    // uses.
    ListenTranslationStarter stage_;
};

// The defaults make an interim result. Its confidence of 0.9 lies above the 0.6 below which the
// caption task skips a final.
AsrResult result(std::string text, bool is_final = false, bool speech_final = false) {
    AsrResult r;
    r.text = std::move(text);
    r.is_final = is_final;
    r.speech_final = speech_final;
    r.word_confidence = 0.9;
    return r;
}

// Two jobs that pile up behind a running request go out as one numbered request. Five sentences
// therefore cost two requests: one for the first alone and one for the other four.
TEST_F(ListenTranslation, LocalRouteCoalescesTheBacklogIntoOneRequest) {
    scripted_stage();
    auto llm = std::make_shared<SlowLocalLlm>();
    llm->answer_translate(std::string("最初の文です。"));
    llm->answer_complete(std::string("1. 二番目です。\n2. 三番目です。\n3. 四番目です。\n4. 五番目です。"));
    start(llm);
    enqueue({"First sentence."});
    // The first request must be running before more is queued. Otherwise the worker could take the
    // first sentence together with the others, and the counts below would not hold.
    ASSERT_TRUE(eventually([&] { return llm->started == 1; }, 5s));
    enqueue({"Second one.", "Third one."});
    enqueue({"Fourth one.", "Fifth one."});
    ASSERT_TRUE(shell_.wait_for("realtime-segment", 5, 10s));
    EXPECT_EQ(llm->count("complete"), 1u);
    EXPECT_EQ(llm->count("translate_text"), 1u);
    const auto calls = llm->calls();
    // Numbers run across the joined jobs: the first job gives 1 and 2, the second gives 3 and 4.
    EXPECT_EQ(calls.back().user_prompt, "1. Second one.\n2. Third one.\n3. Fourth one.\n4. Fifth one.");
    // jobs=2 counts the enqueue() calls that were joined, while the next line's 4 counts their
    // sentences.
    EXPECT_EQ(lines_with("[realtime:Listen] final translation backlog coalescing jobs=2"), 1u);
    EXPECT_EQ(lines_with(R"([realtime:Listen] queued batch 4 sentences ready: "Second one."...)"), 1u);
    // Segment 0 is the sentence sent alone, so the batch fills 1 to 4 and the answer's fourth
    // entry belongs to segment 4.
    auto segments = shell_.named("realtime-segment");
    EXPECT_EQ(segments[1]["original"], "Second one.");
    EXPECT_EQ(segments[4]["translated"], "五番目です。");
    // Each sentence is announced as pending on its own, even when it travels in a batch.
    EXPECT_EQ(shell_.named("realtime-segment-pending").size(), 5u);
}

TEST_F(ListenTranslation, LocalBatchAnswerMissingAnEntryFailsThatCaption) {
    scripted_stage();
    auto llm = std::make_shared<rules_test::ScriptedLlm>();
    // The answer covers entry 1 of the two that are asked for. Entry 2 has no text, so its caption
    // has to fail while the first one is published.
    llm->answer_complete(std::string("1. 一つ目です。"));
    auto_save();
    start(llm);
    enqueue({"One here.", "Two here."});
    ASSERT_TRUE(shell_.wait_for("realtime-segment-failed", 1, 5s));
    ASSERT_TRUE(shell_.wait_for("realtime-segment", 1, 5s));
    auto failed = shell_.named("realtime-segment-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["original"], "Two here.");
    EXPECT_EQ(failed[0]["message"], "translation missing from batch answer");
    EXPECT_EQ(failed[0]["stage"], "llm");
    // The request itself succeeded, so only the one caption fails and no general error is raised.
    EXPECT_TRUE(shell_.named("realtime-error").empty());
    const std::string body = transcript_text();
    // The translated caption is saved as a quoted original with its translation below it. The
    // failed one is saved under the unconfirmed label, so its words are not lost.
    EXPECT_NE(body.find("> One here.\n一つ目です。\n"), std::string::npos) << body;
    EXPECT_NE(body.find(transcript::unconfirmed_original("en", "Two here.")), std::string::npos) << body;
    // A failed caption counts as settled too, so neither of the two is left pending.
    std::lock_guard lock(dispatcher_->reading_captions->mu);
    EXPECT_TRUE(dispatcher_->reading_captions->captions.pending().empty());
}

// The service route sends one sentence per request, in order. When the second is refused, the
// third fails with it without a request of its own.
TEST_F(ListenTranslation, ServiceRouteFailureFailsTheRestAndSendsNoMore) {
    scripted_stage();
    service_.llm->set("Alpha one.", "アルファです。");
    service_.llm->set_reply("Beta two.", standin::llm_error_reply(400, "bad_request", "beta refused"));
    // An answer is ready for this sentence, so its failure below can only come from the refusal
    // before it.
    service_.llm->set("Gamma three.", "ガンマです。");
    auto_save();
    start(remote_llm());
    enqueue({"Alpha one.", "Beta two.", "Gamma three."});
    ASSERT_TRUE(shell_.wait_for("realtime-segment-failed", 2, 10s));
    // Leaves time for a request, segment or error that should not come to show up before the
    // counts are taken.
    std::this_thread::sleep_for(200ms);
    auto segments = shell_.named("realtime-segment");
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0]["translated"], "アルファです。");
    auto errors = shell_.named("realtime-error");
    // One refused request raises one error, though it fails two captions.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["stage"], "llm");
    EXPECT_EQ(errors[0]["direction"], "listen");
    // The service's reply reaches the windows as the error's record.
    EXPECT_EQ(errors[0]["personText"].dump(), R"({"httpStatus":400,"serverCode":"bad_request"})") << errors[0].dump();
    auto failed = shell_.named("realtime-segment-failed");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0]["original"], "Beta two.");
    EXPECT_EQ(failed[1]["original"], "Gamma three.");
    // The sentence that was not sent takes over the message of the error that stopped the job.
    EXPECT_EQ(failed[1]["message"], errors[0]["message"]);
    auto pending = shell_.named("realtime-segment-pending");
    ASSERT_EQ(pending.size(), 3u);
    // A failure carries the id given when the caption became pending, which ties it to the caption
    // already on screen.
    EXPECT_EQ(failed[1]["id"], pending[2]["id"]);
    // Two requests reached the service: Alpha, which was answered, and Beta, which was refused.
    EXPECT_EQ(service_.llm->bodies().size(), 2u);
    const std::string body = transcript_text();
    EXPECT_NE(body.find(transcript::unconfirmed_original("en", "Gamma three.")), std::string::npos) << body;
}

// When the source is automatic and the detected language is already the target, the original is
// published as its own translation. The blanks around "auto" do not matter.
TEST_F(ListenTranslation, AutoSourceMatchingTheTargetBypassesTheModel) {
    scripted_stage();
    start(remote_llm(), " auto ", "ja");
    // The second sentence is blank, so it must give no segment. The language tag is in capitals to
    // show that case is ignored: "JA-JP" is reported as "ja-jp" and matches "ja".
    enqueue({"こんにちは。", "  "}, std::vector<std::string>{"JA-JP"});
    ASSERT_TRUE(shell_.wait_for("realtime-segment", 1, 5s));
    // Gives a segment for the blank sentence time to appear if one were made.
    std::this_thread::sleep_for(100ms);
    auto match = shell_.named("subtitle-source-matches-target");
    ASSERT_EQ(match.size(), 1u);
    EXPECT_EQ(match[0].dump(), R"({"detectedLang":"ja-jp","targetLang":"ja"})");
    auto segments = shell_.named("realtime-segment");
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0]["translated"], "こんにちは。");
    // No request was sent, and the statistics below count no final call either.
    EXPECT_TRUE(service_.llm->bodies().empty());
    EXPECT_EQ(lines_with("event=final_call"), 0u);
}

// Interims arrive every 100 ms for 6 s while each answer takes 300 ms. With starts 1.2 s apart
// that gives about five provisional requests, and the test asks for at least four.
TEST_F(ListenTranslation, ProvisionalRequestsAreSpacedAndNeverOverlap) {
    // The caption task's own records, stamped as they are written: when each
    // provisional translation started and when its answer was shown.
    struct Record {
        Clock::time_point at;
        std::string event;
    };
    // The sink runs on whichever thread writes to the console, so the records need a lock.
    std::mutex mu;
    std::vector<Record> records;
    // The sink refers to mu and records on this stack frame. Since it is declared after them it is
    // removed before they go, also when a failed ASSERT leaves the test early.
    struct SinkGuard {
        int id;
        ~SinkGuard() { console::remove_sink(id); }
    } sink{console::add_sink([&](console::Stream, std::string_view line) {
        if (line.find("translation_stats") == std::string_view::npos) return;
        // Cuts out the event's name: "translation_stats epoch=1 event=displayed stale=0" becomes
        // "displayed". The 6 is the length of "event=".
        auto event = line.substr(line.find("event=") + 6);
        event = event.substr(0, event.find(' '));
        std::lock_guard lock(mu);
        records.push_back({Clock::now(), std::string(event)});
    })};
    service_.standin->on("POST", "/v1/translate", [&](const standin::RecordedRequest& req) {
        auto reply = service_.llm->answer(req);
        // Keeps a request open while about three more interims arrive, so a second request at the
        // same time would show up in the order.
        reply.delay_before_headers = 300ms;
        return reply;
    });
    scripted_stage();
    start(remote_llm());
    const auto until = Clock::now() + 6s;
    for (int i = 0; Clock::now() < until; ++i) {
        // Two words are enough for a provisional request, and no text extends the one before, so
        // spacing and the running request are what hold a start back.
        send(result(fmt::format("word{} alpha", i)));
        std::this_thread::sleep_for(100ms);
    }
    // Waits until each started translation has been shown. Otherwise the order could end in a
    // start without its answer.
    ASSERT_TRUE(
        eventually([&] { return lines_with("event=provisional_started") == lines_with("event=displayed"); }, 2s));
    {
        std::lock_guard lock(mu);
        std::vector<Clock::time_point> starts;
        std::string order;
        for (const auto& r : records) {
            if (r.event == "provisional_started") starts.push_back(r.at), order += 'S';
            if (r.event == "displayed") order += 'D';
        }
        ASSERT_GE(starts.size(), 4u);
        // Never two at once: each start follows the previous one's answer.
        std::string alternating;
        // Four starts, for example, must give "SDSDSDSD". Two starts in a row would read "SS" and
        // fail.
        for (std::size_t i = 0; i < starts.size(); ++i) alternating += "SD";
        EXPECT_EQ(order, alternating);
        // The task decides 1.2 s apart on its clock; a record is written once
        // the spawned translation runs, so allow for that task's start.
        for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 1000ms) << i;
    }
    auto drafts = shell_.named("realtime-draft-translation");
    ASSERT_GE(drafts.size(), 4u);
    EXPECT_EQ(drafts[0]["late"], false);
    EXPECT_EQ(drafts[0]["sourceLang"], "en");
    EXPECT_EQ(drafts[0]["targetLang"], "ja");
    EXPECT_EQ(drafts[0]["translated"], "[ja] " + drafts[0]["original"].get<std::string>());
}

// The first provisional request is overtaken by a final and still shown, marked late. The second
// is overtaken by a stop and dropped.
TEST_F(ListenTranslation, FinalDuringProvisionalMarksItLateAndStopDropsIt) {
    service_.standin->on("POST", "/v1/translate", [&](const standin::RecordedRequest& req) {
        auto reply = service_.llm->answer(req);
        // This is the window in which the final, and later the stop, has to arrive.
        reply.delay_before_headers = 300ms;
        return reply;
    });
    // The recognition service never answers the finalize, so the pipeline
    // keeps its tasks for the bounded close after the processing stop.
    standin::AsrScript script;
    script.silent_on_finalize = true;
    service_.asr->set_script(script);
    scripted_stage();
    start(remote_llm());
    send(result("hello there friends"));
    // The final is sent only once the request has reached the service, so it is sure to fall into
    // the running translation.
    ASSERT_TRUE(service_.standin->wait_for_requests(1, 5s));
    send(result("hello there friends", true, false));
    ASSERT_TRUE(shell_.wait_for("realtime-draft-translation", 1, 5s));
    EXPECT_EQ(shell_.named("realtime-draft-translation")[0]["late"], true);

    // A processing stop while the next one runs: its answer is stale.
    std::this_thread::sleep_for(1300ms);
    // Taken now so that the wait below is for the new request, however many came before it.
    const auto before = service_.standin->requests().size();
    send(result("hello there friends and colleagues"));
    ASSERT_TRUE(service_.standin->wait_for_requests(before + 1, 5s));
    {
        // The lock covers the stop alone and is free again before the test waits for its effect.
        std::lock_guard lock(state_->mu);
        state_->state.listen_pipeline->stop();
    }
    ASSERT_TRUE(eventually([&] { return lines_with("[realtime:Listen] drop stale provisional LLM result") == 1; }, 5s));
    EXPECT_EQ(shell_.named("realtime-draft-translation").size(), 1u);
    // The totals at the drop: two started, the first shown and the second stale.
    EXPECT_EQ(lines_with("event=stale provisional_started=2 displayed=1 stale=1"), 1u);
}

TEST_F(ListenTranslation, EndToEndThreeSentences) {
    // The real stage runs here, so the captions come from the recognition messages below and not
    // from send().
    stage_ = start_listen_translation_stage;
    service_.standin->on("POST", "/v1/translate", [&](const standin::RecordedRequest& req) {
        auto reply = service_.llm->answer(req);
        reply.delay_before_headers = 100ms;
        return reply;
    });
    service_.llm->set("Good morning everyone.", "皆さん、おはようございます。");
    service_.llm->set("Thanks for joining us.", "ご参加ありがとうございます。");
    service_.llm->set("Let's begin now.", "では始めましょう。");
    // Doubled braces are how fmt writes a single brace, so the result is one JSON object. The text
    // is put in unescaped and must contain no quotes or backslashes.
    auto msg = [](std::string_view type, std::string_view text, bool fin, bool speech_final) {
        return fmt::format(
            R"({{"type":"{}","text":"{}","isFinal":{},"speechFinal":{},"confidence":0.9,"wordConfidence":0.9}})", type,
            text, fin, speech_final);
    };
    standin::AsrScript script;
    // Each sentence comes first as an interim, which makes a draft, then as a speech-final result,
    // which makes the caption pending and clears the draft.
    script.steps = {
        standin::AsrStep::send(8000, msg("asr_interim", "Good morning everyone.", false, false)),
        standin::AsrStep::send(16000, msg("asr_final", "Good morning everyone.", true, true)),
        standin::AsrStep::send(24000, msg("asr_interim", "Thanks for joining us.", false, false)),
        standin::AsrStep::send(32000, msg("asr_final", "Thanks for joining us.", true, true)),
        standin::AsrStep::send(40000, msg("asr_interim", "Let's begin now.", false, false)),
        standin::AsrStep::send(48000, msg("asr_final", "Let's begin now.", true, true)),
    };
    service_.asr->set_script(script);
    auto_save();
    start(remote_llm());
    ASSERT_TRUE(shell_.wait_for("realtime-segment", 3, 30s));

    // Per caption: drafts, then pending, the drafts cleared before the next
    // caption is pending, and the translated segment after its pending. The next caption's drafts may come before the
    // translation of the one before, as fast as the service answers.
    std::vector<std::string> order;
    // A drafts event with an empty list is renamed "clear", so the checks below can tell showing
    // drafts from removing them.
    for (auto& e : shell_.events())
        if (e.name == "realtime-caption-drafts" || e.name == "realtime-segment-pending" || e.name == "realtime-segment")
            order.push_back(e.name == "realtime-caption-drafts" && e.payload["segments"].empty() ? "clear" : e.name);
    // Position k in both lists belongs to caption k. The ids compared further down confirm that
    // pairing.
    std::vector<std::size_t> at_pending, at_segment;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] == "realtime-segment-pending") at_pending.push_back(i);
        if (order[i] == "realtime-segment") at_segment.push_back(i);
    }
    ASSERT_EQ(at_pending.size(), 3u) << fmt::format("{}", fmt::join(order, " "));
    ASSERT_EQ(at_segment.size(), 3u) << fmt::format("{}", fmt::join(order, " "));
    EXPECT_EQ(std::count(order.begin(), order.end(), "clear"), 3) << fmt::format("{}", fmt::join(order, " "));
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(fmt::format("caption {}: {}", k + 1, fmt::join(order, " ")));
        // The search for a caption's drafts begins just after the pending event before it, or at 0
        // for the first caption. That way the drafts of an earlier caption can't count for this
        // one.
        const std::size_t from = k == 0 ? 0 : at_pending[k - 1] + 1;
        EXPECT_NE(std::find(order.begin() + long(from), order.begin() + long(at_pending[k]), "realtime-caption-drafts"),
                  order.begin() + long(at_pending[k]));
        // The clear must come before the next caption is pending. The last caption has no next
        // one, so its search runs to the end.
        const auto next = k == 2 ? order.end() : order.begin() + long(at_pending[k + 1]);
        EXPECT_NE(std::find(order.begin() + long(at_pending[k]), next, "clear"), next);
        EXPECT_GT(at_segment[k], at_pending[k]);
    }

    auto pending = shell_.named("realtime-segment-pending");
    auto segments = shell_.named("realtime-segment");
    ASSERT_EQ(pending.size(), 3u);
    const std::string id0 = pending[0]["id"];
    // Keeps everything up to the last dash: an id "7-1" gives "7-", and the three captions must
    // then be "7-1", "7-2" and "7-3".
    const std::string session = id0.substr(0, id0.rfind('-') + 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pending[i]["id"], session + std::to_string(i + 1));
        EXPECT_EQ(segments[i]["id"], pending[i]["id"]);
    }
    EXPECT_EQ(segments[0]["translated"], "皆さん、おはようございます。");
    EXPECT_EQ(segments[2]["translated"], "では始めましょう。");
    EXPECT_EQ(segments[2]["original"], "Let's begin now.");

    auto bodies = service_.llm->bodies();
    // One request per sentence, each marked as final, so the interims caused no provisional
    // request here.
    ASSERT_EQ(bodies.size(), 3u);
    for (const auto& b : bodies) {
        EXPECT_EQ(b["role"], "listen");
        EXPECT_EQ(b["translationKind"], "final");
    }
    const std::string body = transcript_text();
    const auto a = body.find("> Good morning everyone.\n皆さん、おはようございます。\n");
    const auto b = body.find("> Thanks for joining us.\nご参加ありがとうございます。\n");
    const auto c = body.find("> Let's begin now.\nでは始めましょう。\n");
    ASSERT_NE(a, std::string::npos) << body;
    ASSERT_NE(b, std::string::npos) << body;
    ASSERT_NE(c, std::string::npos) << body;
    // Captions must stand in the file in the order they were spoken.
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

}  // namespace
}  // namespace parlanto::realtime
