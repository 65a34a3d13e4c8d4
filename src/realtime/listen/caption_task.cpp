/*
 * Turns a stream of speech recognition results into caption drafts and sentences queued for
 * translation. Each result passes the gate, which drops or clips text from before the cutoff;
 * interim results then refresh the drafts and may start a provisional translation, while final
 * results feed an accumulator that gives back whole sentences. Text still waiting is flushed when
 * speech ends, on a timeout, or when the task ends. The reading captions are shared with the
 * translation worker and are used only under their mutex, and a changed gate epoch discards the
 * text state collected so far.
 */
#include "realtime/listen/caption_task.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/console.h"
#include "text/asr_normalize.h"
#include "text/language.h"
#include "text/reading_captions.h"
#include "text/unicode.h"

namespace parlanto::realtime {

namespace {

using Clock = runtime::Clock;
using diagnostics::latency::LatencyTrace;
using infra::asr::AsrResult;

// Both limits are measured from the last accepted text, not from the first pending one. Pending
// text waits at least 3 s, and longer while speech is heard, but no longer than the first tick at
// or after 10 s.
constexpr auto kIdleTimeout = std::chrono::seconds(3);
constexpr auto kMaxPending = std::chrono::seconds(10);
constexpr double kMinWordConfidence = 0.6;

void emit_drafts(const PipelineOutlets& outlets, const std::vector<text::Caption>& captions, std::string_view source,
                 std::string_view target) {
    outlets.emit(CaptionDraftsEvent{captions, std::pair{std::string(source), std::string(target)}});
}

// Only the last character counts, so a mark followed by a closing quote does not end a sentence
// here. Empty text gives false.
bool ends_sentence(std::string_view preview) {
    auto last = text::last_char(preview);
    if (!last) return false;
    switch (*last) {
        case U'\n':
        case U'!':
        case U'.':
        case U'?':
        case U'。':
        case U'！':
        case U'？': return true;
        default: return false;
    }
}

// The state machine behind translate_task. It keeps references into the inputs, so the inputs must
// outlive it. Its plain fields are touched only by run() and the methods run() calls; what the
// provisional tasks share with it is atomic or under the captions mutex.
class CaptionTask {
public:
    explicit CaptionTask(TranslateTaskInputs& in)
        : in_(in),
          outlets_(in.outlets),
          name_(role_name(in.role)),
          rc_(*in.dispatcher.reading_captions),
          seen_epoch_(in.gate.epoch()) {
        // Starting the clock and the epoch at their current values keeps the first result from
        // looking like an epoch change. The language detector exists only when the source language
        // is "auto", and later code tests for its presence instead of comparing the language
        // again.
        last_activity_ = now();
        if (text::trim(in.source_lang) == "auto") detector_.emplace();
    }

    // The timing inputs can replace the clock, so timeouts and throttling must use this and not
    // Clock::now().
    Clock::time_point now() const { return in_.timing.now ? in_.timing.now() : Clock::now(); }

    // A change notice, a closed channel and a true value each count as a stop. stop_seen_ keeps a
    // stop already noticed by the race in run(), whatever the channel reports afterwards.
    bool stop_given() {
        auto& stop = *in_.stop;
        return stop_seen_ || stop.has_changed() || stop.is_closed() || stop.borrow();
    }

    runtime::Task<void> run() {
        const std::string target = in_.target_lang->read();
        console::out("[realtime:{}] translate_task started, {}→{}", name_, in_.source_lang, target);
        std::string_view end_word;
        for (;;) {
            // The order of the checks matters: a stop is honoured before the next queued result,
            // and the queue is tested for its end only once nothing more can be taken from it. One
            // result is handled per turn, so a long queue cannot hold up a stop.
            reap_provisional();
            if (stop_given()) {
                end_word = "stop";
                break;
            }
            if (auto r = in_.results.try_receive()) {
                on_result(std::move(*r));
                continue;
            }
            if (in_.results.is_drained()) {
                end_word = "close";
                break;
            }
            // Nothing ready: wait for the first of a provisional end, the stop
            // signal, a result and a fresh idle tick.
            // Raced as plain operations: the ones that lose end with error
            // codes, so a result costs no unwinding.
            namespace asio = boost::asio;
            // A new timer each turn means that a tick marks a full idle_tick without any other
            // wake-up. Steady results therefore postpone on_tick.
            asio::steady_timer tick(co_await asio::this_coro::executor, in_.timing.idle_tick);
            bool ticked = false;
            // The race returns the index of the winner, and the extra first entry shifts the
            // others: here stop is 1 and the tick is 3, below they are 0 and 2. Only the front
            // task is watched; the others are collected by reap_provisional at the next wake-up.
            if (!provisional_tasks_.empty()) {
                const auto first = co_await runtime::race(
                    provisional_tasks_.tasks.front().handle().async_wait_end(asio::deferred),
                    in_.stop->async_changed(asio::deferred), in_.results.async_wait_ready(asio::deferred),
                    tick.async_wait(asio::deferred));
                if (first == 1) stop_seen_ = true;
                ticked = first == 3;
            } else {
                const auto first = co_await runtime::race(in_.stop->async_changed(asio::deferred),
                                                          in_.results.async_wait_ready(asio::deferred),
                                                          tick.async_wait(asio::deferred));
                if (first == 0) stop_seen_ = true;
                ticked = first == 2;
            }
            // The other winners need no action here, because the top of the loop collects ended
            // tasks, sees the stop and takes the result.
            if (ticked) on_tick();
        }
        on_end(end_word);
        in_.stats->print(in_.role, "summary");
        console::out("[realtime:{}] translate_task stopped", name_);
    }

private:
    // C: a provisional task that ended by a panic or an abort is reported.
    void reap_provisional() {
        // Finished entries must leave the list so that the race in run() waits on a task that was
        // still running at this check. Tasks that ended normally are removed without a message.
        auto& tasks = provisional_tasks_.tasks;
        for (auto it = tasks.begin(); it != tasks.end();) {
            const auto& h = it->handle();
            if (!h.is_finished()) {
                ++it;
                continue;
            }
            const auto outcome = h.outcome();
            if (outcome == runtime::TaskOutcome::Failed || outcome == runtime::TaskOutcome::Aborted)
                console::error("[realtime:{}] provisional task ended: panic={}", name_,
                               outcome == runtime::TaskOutcome::Failed);
            it = tasks.erase(it);
        }
    }

    // Returns the new number. A provisional translation receives its own number together with the
    // shared counter, so any later bump shows that it has been superseded.
    std::uint64_t bump_generation() { return provisional_generation_->fetch_add(1, std::memory_order_acq_rel) + 1; }

    // Fresh captions for a new processing session. A closed gate means the
    // session has ended: a stop has already taken and finished the captions,
    // or a failure (recognition ended, the capture failed, the meeting app
    // quit) closed it. After a failure the captions the person saw, drafts
    // and sentences still waiting for their translation, stay for the stop
    // that follows, which saves them as unconfirmed segments.
    void renew_captions() {
        if (!in_.gate.active()) return;
        std::lock_guard lock(rc_.mu);
        // Finished captions are left alone; unfinished ones are replaced as a whole, which drops
        // their open drafts.
        if (!rc_.captions.finished()) rc_.captions = text::ReadingCaptions(now());
    }

    // J.1.2 and J.1.3 (the detector only when asked).
    void reset_state(bool detector) {
        // Leaves seen_epoch_ and the statistics to the caller. The generation is raised so that
        // provisional translations of the discarded text count as outdated.
        pending_trace_.reset();
        renew_captions();
        reset_listen_translate_state();
        bump_generation();
        throttle_.reset();
        if (detector && detector_) detector_->reset();
    }

    // last_text_reading_ keeps its old value, which has no effect: its readers first check that
    // last_text_ is not empty or that interim_pending_ is set.
    void reset_listen_translate_state() {
        accumulator_.reset();
        pending_final_ = false;
        last_text_.clear();
        interim_pending_ = false;
        last_activity_ = now();
    }

    // J.1
    void full_reset(std::uint64_t epoch) {
        // The summary is printed before the reset, while the counters still belong to the old
        // epoch.
        in_.stats->print(in_.role, "summary_before_epoch_reset");
        console::out("[realtime:{}] processing epoch changed {}→{}, resetting translate state", name_, seen_epoch_,
                     epoch);
        reset_state(true);
        seen_epoch_ = epoch;
        in_.stats->reset(epoch);
        in_.stats->print(in_.role, "reset");
    }

    // Repeats try_emit_reading under the captions lock.
    void take_sentences(std::vector<std::string>& out) {
        // The lock is taken anew for each sentence, so the translation worker is not shut out for
        // the whole loop. Sentences are appended after those already in the list, which keeps
        // spoken order.
        for (;;) {
            std::optional<std::string> s;
            {
                std::lock_guard lock(rc_.mu);
                s = accumulator_.try_emit_reading(rc_.captions.context());
            }
            if (!s) return;
            out.push_back(std::move(*s));
        }
    }

    // Feeds `last_text` (rule K) under the captions lock.
    void feed_last_text(std::vector<std::string>& out) {
        std::optional<std::string> s;
        {
            std::lock_guard lock(rc_.mu);
            // Gives back one sentence at most; callers run take_sentences afterwards to collect
            // the rest.
            s = accumulator_.feed_reading_at(last_text_, rc_.captions.context(), last_text_reading_);
        }
        if (s) out.push_back(std::move(*s));
    }

    // Call this after take_sentences: the accumulator's unemitted text goes along as the
    // remainder, and it should no longer contain the sentences being queued.
    void enqueue(std::vector<std::string> sentences, const EmitGate& gate,
                 std::optional<std::vector<std::string>> detected) {
        enqueue_listen_final_translation(std::move(sentences), outlets_, in_.dispatcher, accumulator_.unemitted_text(),
                                         gate, std::move(detected), pending_trace_);
    }

    // Epoch and cutoff are read once and then used for both the filter and the EmitGate, so one
    // result is judged by one pair of values even if the gate moves meanwhile. The reset comes
    // before the filter so that text of the old epoch is gone before the new result is added.
    void on_result(AsrResult r) {
        if (r.delivery) r.delivery->record("dequeued", Clock::now(), r.trace);
        const std::uint64_t epoch = in_.gate.epoch();
        const std::uint64_t cutoff = in_.gate.cutoff_sample();
        if (epoch != seen_epoch_) full_reset(epoch);

        auto outcome = in_.gate.filter_asr_result(std::move(r), epoch, cutoff);
        AsrResult result;
        if (auto* keep = std::get_if<AsrGateKeep>(&outcome)) {
            result = std::move(keep->result);
        } else if (auto* clipped = std::get_if<AsrGateClipped>(&outcome)) {
            console::out("[realtime:{}] clipped stale ASR prefix: sample_range={}..{}, cutoff={}, text={:?}", name_,
                         clipped->start_sample, clipped->end_sample, cutoff, clipped->result.text);
            result = std::move(clipped->result);
        } else if (auto* dropped = std::get_if<AsrGateDropped>(&outcome)) {
            console::out("[realtime:{}] drop stale ASR result ({}): sample_range={}..{}, cutoff={}", name_,
                         dropped->emptied_by_clipping ? "no words survived cutoff" : "range before cutoff",
                         dropped->start_sample, dropped->end_sample, cutoff);
            return;
        } else {
            console::out("[realtime:{}] drop inactive ASR result without timing/current epoch", name_);
            return;
        }

        // The context pack is read again for each result, so a changed pack applies from the next
        // result on.
        const auto pack = read_context_pack_prompt(in_.context_pack);
        std::string normalized = text::normalize_asr_text_with_context_pack(result.text, in_.source_lang, pack);
        if (normalized != result.text) {
            console::out("[realtime:{}] ASR context term normalized: {:?} -> {:?}", name_, result.text, normalized);
            result.text = std::move(normalized);
        }
        const EmitGate gate(in_.gate, epoch, cutoff);
        // The context is also stored in the shared captions because take_sentences and flush_acc
        // read it from there. The handlers get the same value as an argument.
        const auto cut_context = text::reading_captions::context_with_words(pack, result.words);
        {
            std::lock_guard lock(rc_.mu);
            rc_.captions.set_context(cut_context);
        }
        if (result.is_final)
            on_final(std::move(result), gate, pack, cut_context);
        else
            on_interim(std::move(result), gate, pack, cut_context);
    }

    // E
    void on_interim(AsrResult r, const EmitGate& gate, const std::optional<std::string>& pack,
                    const std::optional<std::string>& cut_context) {
        const auto t = now();
        // The text is only previewed here and not fed. It is remembered in last_text_, from which
        // a timeout or the end of the task can still feed it if no final result follows.
        std::string preview = accumulator_.preview_reading_at(r.text, r.audio_start_secs);
        std::vector<text::Caption> captions;
        {
            std::lock_guard lock(rc_.mu);
            captions = rc_.captions.update(preview, cut_context, t);
        }
        // The captions were copied under the lock and are emitted after it is released, so
        // receivers of the event never run with the mutex held.
        emit_drafts(outlets_, captions, in_.source_lang, in_.target_lang->read());

        const std::string_view trimmed = text::trim_end(preview);
        // At most one provisional translation runs at a time, and none starts for blank text, a
        // finished sentence or the last result of an utterance. The throttle comes last, so it is
        // asked only when everything else allows a start.
        if (!provisional_in_flight_->load(std::memory_order_acquire) && !r.speech_final && !trimmed.empty() &&
            !ends_sentence(trimmed) && throttle_.should_start(preview, t)) {
            const std::uint64_t generation = bump_generation();
            // Set before the spawn, so the next interim result already sees a translation in
            // flight.
            provisional_in_flight_->store(true, std::memory_order_release);
            // request() reads the shared captions, so the lock must be held while the inputs are
            // built.
            std::lock_guard lock(rc_.mu);
            ProvisionalTranslationInputs p{in_.llm,
                                           in_.source_lang,
                                           in_.target_lang,
                                           outlets_,
                                           in_.role,
                                           rc_.captions.request(),
                                           generation,
                                           provisional_generation_,
                                           provisional_in_flight_,
                                           gate,
                                           in_.stats,
                                           in_.context_pack};
            spawn_provisional_translation(provisional_tasks_, std::move(p));
        }
        (void)pack;
        // pending_final_ is left alone, so interim text by itself does not start the timeout. When
        // an earlier final is still pending, the new last_activity_ postpones its flush.
        last_text_ = std::move(r.text);
        last_text_reading_ = r.audio_start_secs;
        interim_pending_ = true;
        last_activity_ = t;
    }

    // F
    void on_final(AsrResult r, const EmitGate& gate, const std::optional<std::string>& pack,
                  const std::optional<std::string>& cut_context) {
        pending_trace_ = r.trace;
        std::string restored = r.text;
        // Interim and final are compared only when they carry the same audio start, which includes
        // both having none. Otherwise the interim belongs to other audio and its words must not be
        // added to this final.
        if (interim_pending_ && last_text_reading_ == r.audio_start_secs) {
            const std::string p = text::prefer_interim_prefix_when_final_loses_leading_words(last_text_, r.text);
            restored = text::recover_context_pack_terms_deleted_from_interim(last_text_, p, in_.source_lang, pack);
        }
        if (restored != r.text)
            console::out("[realtime:{}] final recovered short interim prefix: final={:?}, recovered={:?}", name_,
                         r.text, restored);
        last_text_ = restored;
        last_text_reading_ = r.audio_start_secs;
        interim_pending_ = false;
        last_activity_ = now();
        // The final replaces what the interim results showed, so provisional translations become
        // outdated even if the confidence check below rejects the text.
        bump_generation();
        throttle_.reset();

        // Skipped text is neither fed nor translated: 0.55 stops here, 0.75 goes on.
        if (r.word_confidence < kMinWordConfidence) {
            console::out("[realtime:{}] ⏭ low word_conf ({:.2f}<{:.1f}), skipped: {:?}", name_, r.word_confidence,
                         kMinWordConfidence, r.text);
            return;
        }
        console::out("[realtime:{}] final: word_conf={:.2f}, text_len={}", name_, r.word_confidence, restored.size());
        if (detector_) {
            // The detector observes each final that gets this far, even with a closed gate; only
            // the event depends on the gate.
            if (auto candidate = detector_->observe(r); candidate && gate.is_open()) {
                outlets_.emit(DetectedLanguageEvent{*candidate});
            }
        }
        std::vector<std::string> sentences;
        // No captions lock is needed, because the context is this call's own copy. feed_last_text
        // reads the shared context and has to lock.
        if (auto s = accumulator_.feed_reading_at(restored, cut_context, r.audio_start_secs))
            sentences.push_back(std::move(*s));
        take_sentences(sentences);
        if (!sentences.empty()) enqueue(std::move(sentences), gate, r.detected_languages);
        // While the utterance goes on, the part not yet cut into sentences stays visible as a
        // draft. After speech_final flush_acc clears the drafts instead.
        if (!r.speech_final && gate.is_open()) {
            std::vector<text::Caption> captions;
            {
                std::lock_guard lock(rc_.mu);
                captions = rc_.captions.update(accumulator_.unemitted_text(), cut_context, now());
            }
            emit_drafts(outlets_, captions, in_.source_lang, in_.target_lang->read());
        }
        if (r.speech_final) {
            flush_acc(gate, "speech_final", pending_trace_, accumulator_, outlets_, in_.dispatcher, in_.role);
            pending_final_ = false;
        } else {
            // Leaves the rest to a later speech_final result, to on_tick or to on_end, whichever
            // comes first.
            pending_final_ = true;
            console::out("[realtime:{}] pending (speech_final=false): word_conf={:.2f}, text={:?}", name_,
                         r.word_confidence, restored);
        }
    }

    // G
    void on_tick() {
        if (!pending_final_) return;
        const std::uint64_t epoch = in_.gate.epoch();
        const std::uint64_t cutoff = in_.gate.cutoff_sample();
        if (epoch != seen_epoch_) {
            console::out("[realtime:{}] timeout sees epoch changed {}→{}, resetting translate state", name_,
                         seen_epoch_, epoch);
            // Lighter than full_reset: the language detector and the statistics keep their
            // contents.
            reset_state(false);
            seen_epoch_ = epoch;
            return;
        }
        // The second epoch read catches a change that fell between reading the epoch and the
        // cutoff. seen_epoch_ stays unchanged here, so the next result or tick still notices a new
        // epoch.
        if (!in_.gate.active() || in_.gate.epoch() != epoch) {
            reset_state(false);
            return;
        }
        const EmitGate gate(in_.gate, epoch, cutoff);
        const auto elapsed = now() - last_activity_;
        const double secs = std::chrono::duration<double>(elapsed).count();
        const bool vad = in_.vad_speech && in_.vad_speech->load(std::memory_order_acquire);
        // After 4 s the flush waits if speech is heard and goes ahead if not; after 10 s it goes
        // ahead either way. Without a speech flag the input counts as silent.
        if ((elapsed < kIdleTimeout || vad) && elapsed < kMaxPending) {
            console::out("[realtime:{}] ⏰ timeout deferred: elapsed={:.1f}s, vad_speech={}", name_, secs, vad);
            return;
        }
        bump_generation();
        throttle_.reset();
        // The upper limit is named whenever it was reached, so 12 s of silence is also logged as
        // "max_timeout".
        const std::string_view reason = elapsed >= kMaxPending ? "max_timeout" : "vad_silent+idle";
        console::out("[realtime:{}] ⏰ pending timeout ({}, elapsed={:.1f}s)", name_, reason, secs);
        std::vector<std::string> sentences;
        // An interim result may have arrived after the pending final. Its text is in last_text_
        // only, so it has to be fed before the flush or it would be lost.
        if (last_text_not_fed(accumulator_, last_text_, last_text_reading_)) {
            console::out("[realtime:{}] ⟳ feed last_text before flush on timeout: {:?}", name_, last_text_);
            feed_last_text(sentences);
        }
        take_sentences(sentences);
        if (!sentences.empty()) enqueue(std::move(sentences), gate, std::nullopt);
        flush_acc(gate, "timeout", pending_trace_, accumulator_, outlets_, in_.dispatcher, in_.role);
        pending_final_ = false;
    }

    // H
    void on_end(std::string_view word) {
        const std::uint64_t epoch = in_.gate.epoch();
        const std::uint64_t cutoff = in_.gate.cutoff_sample();
        // With a closed gate or a changed epoch the waiting text is discarded, not queued.
        // Otherwise the steps below match the timeout flush, except that they do not depend on
        // pending_final_, so interim text alone is translated too.
        if (!in_.gate.active() || in_.gate.epoch() != epoch) {
            renew_captions();
            reset_listen_translate_state();
            bump_generation();
            throttle_.reset();
            return;
        }
        const EmitGate gate(in_.gate, epoch, cutoff);
        bump_generation();
        throttle_.reset();
        std::vector<std::string> sentences;
        if (last_text_not_fed(accumulator_, last_text_, last_text_reading_)) {
            console::out("[realtime:{}] feed last_text on {}: {:?}", name_, word, last_text_);
            feed_last_text(sentences);
        }
        take_sentences(sentences);
        if (!sentences.empty()) enqueue(std::move(sentences), gate, std::nullopt);
        flush_acc(gate, word, pending_trace_, accumulator_, outlets_, in_.dispatcher, in_.role);
    }

    TranslateTaskInputs& in_;
    const PipelineOutlets& outlets_;
    std::string_view name_;
    SharedReadingCaptions& rc_;

    text::CrossUtteranceAccumulator accumulator_;
    // Trace of the latest final result. It is handed on with the sentences queued after it,
    // including those of a timeout or the end of the task.
    std::optional<LatencyTrace> pending_trace_;
    // Latest text received, interim or final, with its audio start beside it; interim_pending_
    // tells whether it came from an interim result.
    std::string last_text_;
    std::optional<double> last_text_reading_;
    Clock::time_point last_activity_;
    // Epoch to which the text state belongs; a different epoch at the gate means that state is
    // stale.
    std::uint64_t seen_epoch_;
    ProvisionalTranslationThrottle throttle_;
    std::optional<text::StableLanguageDetector> detector_;
    bool pending_final_ = false;
    bool interim_pending_ = false;
    bool stop_seen_ = false;
    // Held through shared pointers because the provisional tasks receive copies and use them
    // alongside this object.
    std::shared_ptr<std::atomic<std::uint64_t>> provisional_generation_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> provisional_in_flight_ = std::make_shared<std::atomic<bool>>(false);
    // Declared last: destroyed first, which aborts running provisional tasks.
    ProvisionalTasks provisional_tasks_;
};

}  // namespace

// Tells whether last_text still has to be fed to the accumulator. It does when it does not begin
// with the last final text, as "good day" after "hello there", or when its audio start lies beyond
// the accumulator's reading position: a start of 2.5 gives index 40000, which is beyond 32000 but
// not beyond 40000. Empty text never needs feeding.
bool last_text_not_fed(const text::CrossUtteranceAccumulator& accumulator, std::string_view last_text,
                       std::optional<double> last_text_reading) {
    if (last_text.empty()) return false;
    const std::string& last_final = accumulator.last_final();
    if (!last_final.empty() && !last_text.starts_with(last_final)) return true;
    const auto& position = accumulator.reading_position();
    // llround and the unsigned cast are meaningful only for finite, non-negative values, so other
    // starts skip the position test.
    if (position && last_text_reading && std::isfinite(*last_text_reading) && *last_text_reading >= 0.0) {
        const auto index = static_cast<std::uint64_t>(std::llround(*last_text_reading * 16000.0));
        if (index > *position) return true;
    }
    return false;
}

// Empties the accumulator: first the complete sentences in order, then the unfinished rest as a
// last entry. The queue call gets an empty remainder because nothing is left behind.
void flush_acc(const EmitGate& gate, std::string_view reason, const std::optional<LatencyTrace>& trace,
               text::CrossUtteranceAccumulator& accumulator, const PipelineOutlets& outlets,
               const ListenFinalTranslationDispatcher& dispatcher, PipelineRole role) {
    auto& rc = *dispatcher.reading_captions;
    std::vector<std::string> sentences;
    for (;;) {
        std::optional<std::string> s;
        {
            std::lock_guard lock(rc.mu);
            s = accumulator.try_emit_reading(rc.captions.context());
        }
        if (!s) break;
        sentences.push_back(std::move(*s));
    }
    if (auto rest = accumulator.flush()) sentences.push_back(std::move(*rest));
    if (!sentences.empty()) {
        console::out("[realtime:{}] enqueue flush {}: {} sentence(s)", role_name(role), reason, sentences.size());
        enqueue_listen_final_translation(std::move(sentences), outlets, dispatcher, "", gate, std::nullopt, trace);
    }
    // Drafts are cleared only for the listen role, and not once the gate is closed, so that
    // captions left for a following stop survive. The lock is released before the empty event goes
    // out.
    if (role == PipelineRole::Listen && gate.is_open()) {
        {
            std::lock_guard lock(rc.mu);
            rc.captions.clear_captions();
        }
        outlets.emit(CaptionDraftsEvent{});
    }
}

// Taking the inputs by value keeps them in the coroutine frame, where the task's references stay
// valid. The task is destroyed before them.
runtime::Task<void> translate_task(TranslateTaskInputs inputs) {
    CaptionTask task(inputs);
    co_await task.run();
}

// Starts the two halves of the stage, the translation worker and the caption task. They share one
// dispatcher, one set of reading captions and one statistics object, and each has its own stop
// subscription. The caller gets the same captions in the returned stage. Must be called on a
// runtime, otherwise it throws.
ListenTranslationStage start_listen_translation(ListenTranslationInputs in, TranslateTaskTiming timing) {
    runtime::Runtime* rt = runtime::Runtime::current();
    if (!rt) throw std::logic_error("listen translation started outside the runtime");
    // Refers into in.outlets, which is why the outlets are copied below and must not be moved.
    const EventSink& events = in.outlets.events;
    const std::string direction(direction_word(in.role));

    auto dispatcher = ListenFinalTranslationDispatcher::create();
    auto stats = std::make_shared<ListenTranslationStats>(in.gate.epoch());
    FinalTranslationContext ctx{in.outlets,     in.role,
                                in.llm,         in.target_lang,
                                in.source_lang, in.context_pack_prompt,
                                stats,          dispatcher.reading_captions};

    ListenTranslationStage stage;
    stage.reading_captions = dispatcher.reading_captions;
    auto worker = guard_task_panic(listen_final_translation_worker(ctx, dispatcher, in.stop_tx.subscribe()), events,
                                   direction, "llm", "listen_final_translation_worker");
    stage.tasks.push_back(rt->spawn_abortable(std::move(worker), "listen_final_translation_worker"));

    TranslateTaskInputs task_inputs{.outlets = in.outlets,
                                    .role = in.role,
                                    .source_lang = in.source_lang,
                                    .llm = in.llm,
                                    .results = std::move(in.results),
                                    .stop = in.stop_tx.subscribe(),
                                    .target_lang = in.target_lang,
                                    .gate = in.gate,
                                    .vad_speech = in.vad_speech,
                                    .context_pack = in.context_pack_prompt,
                                    .stats = stats,
                                    .dispatcher = dispatcher,
                                    .timing = std::move(timing)};
    // task_inputs is moved from here on; the results channel in it was itself moved out of the
    // caller's inputs, so one stage consumes it.
    auto caption = guard_task_panic(translate_task(std::move(task_inputs)), events, direction, "llm", "translate_task");
    stage.tasks.push_back(rt->spawn_abortable(std::move(caption), "translate_task"));
    return stage;
}

ListenTranslationStage start_listen_translation_stage(ListenTranslationInputs inputs) {
    return start_listen_translation(std::move(inputs));
}

}  // namespace parlanto::realtime
